// One shared buffer of camera log text: a zero-filled memfd sealed at its size, which the
// service maps read-only to collect what the client wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace cameralogd {

class SharedBuffer {
  public:
    // A new buffer of `size` bytes. *fd receives the descriptor to hand out, owned by the
    // caller; the buffer keeps only its own mapping. Null, with the reason in *error, on
    // failure.
    static std::unique_ptr<SharedBuffer> create(int32_t size, int* fd, std::string* error);

    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;
    ~SharedBuffer();

    // The text: the bytes up to the first NUL, or all of them.
    std::string text() const;
    int32_t size() const { return mSize; }

  private:
    SharedBuffer(const char* data, int32_t size) : mData(data), mSize(size) {}

    const char* mData;
    int32_t mSize;
};

}  // namespace cameralogd
