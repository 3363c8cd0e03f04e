// One shared buffer of camera log text: a memfd sealed at its size. The service keeps the
// memfd and a mapping of its own, hands out duplicates of the descriptor, reads the text
// the holder wrote, and zeroes the buffer before it is handed out again. What holder and
// service may rely on (zeroed at hand-out, each byte written once, where the text ends,
// when it may be read) is the buffer contract in
// platform/cameralog_aidl/aidl/vendor/kesu/hardware/camera/cameralog/CameraLogBuffer.aidl.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cameralogd {

// A buffer's memory file, the same in every process that holds a descriptor of it.
struct FileKey {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};

// The memory file behind descriptor `fd`; false when it cannot be told.
bool fileKeyOf(int fd, FileKey* key);

// Buffers up to this size get their pages allocated before they are handed out, and keep
// them when zeroed; larger ones are allocated as the holder writes.
constexpr int32_t kPrefaultLimit = 16 << 20;

class SharedBuffer {
  public:
    // Names the memfds of this instance of the service "cameralog-<pid>-<ns>", so that a
    // buffer of an earlier instance is told from one of its own even after its own was
    // finished and closed here. Called once before any buffer is made.
    static void setInstance(const std::string& instance);

    // A new zero-filled buffer of `size` bytes, its pages already allocated up to
    // kPrefaultLimit. Null, with the reason in *error, on failure.
    static std::unique_ptr<SharedBuffer> create(int32_t size, std::string* error);

    enum class Origin { kEarlier, kOwn, kForeign };
    // Takes a buffer that an earlier instance of the service made, by a descriptor that
    // its holder sent: a memfd named as that service names them, sealed against shrinking
    // and growing, of a size a buffer may have. The descriptor stays the caller's. Null,
    // with *origin kOwn (one of this instance's) or kForeign and the reason in *error,
    // when it is not such a buffer.
    static std::unique_ptr<SharedBuffer> adopt(int fd, Origin* origin, std::string* error);

    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;
    ~SharedBuffer();

    // A new close-on-exec descriptor of the memfd to hand out; -1 on failure.
    int dupFd() const;
    int32_t size() const { return mSize; }
    const FileKey& key() const { return mKey; }

    // The text from `from` on that is finished: up to the first NUL (or the end), and,
    // when the holder may still write (`wholeLines`), only up to the last line feed
    // before it (sound while the holder writes, by the buffer contract).
    std::string textFrom(int32_t from, bool wholeLines) const;
    // The same text in place, in the mapping: no copy. Untrusted: the holder's process can
    // still write these bytes while they are read; the view's length is fixed when it is
    // made, its bytes are not.
    std::string_view untrustedTextViewFrom(int32_t from, bool wholeLines) const;
    // Whether the holder wrote the byte at `at` (a buffer is zero where nothing was
    // written): one read tells whether there is text past what was saved.
    bool writtenAt(int32_t at) const {
        return at >= 0 && at < mSize && __atomic_load_n(mData + at, __ATOMIC_RELAXED) != '\0';
    }
    // Zero-fills the buffer again; false when it cannot be (it must not be reused).
    bool zero();

    // Bytes of the text from the start that are in the holder's file already. Once the
    // buffer is held or queued, only a save of its holder's process touches it (they run
    // one at a time), or a reader that holds the service's queue lock while none runs.
    int32_t saved = 0;

  private:
    SharedBuffer(int fd, char* data, int32_t size, FileKey key, bool writable)
        : mFd(fd), mData(data), mSize(size), mKey(key), mWritable(writable) {}

    int mFd;
    char* mData;
    int32_t mSize;
    FileKey mKey;
    bool mWritable;
};

}  // namespace cameralogd
