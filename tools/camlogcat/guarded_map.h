// A read-only mapping of a file that may get shorter while it is read (cameralogd cuts a
// piece back after a short write and at its start). A read past the file's new end raises
// SIGBUS; the handler puts zero pages over the rest of the mapping and records where the
// file's bytes ended, so that the reader stops there instead of dying.
#pragma once

#include <atomic>
#include <cstddef>

namespace camlogcat {

class GuardedMap {
  public:
    // Maps `size` bytes of `fd` from its start; null when it cannot be mapped. The
    // descriptor may be closed afterwards.
    static GuardedMap* map(int fd, size_t size);
    GuardedMap(const GuardedMap&) = delete;
    GuardedMap& operator=(const GuardedMap&) = delete;
    ~GuardedMap();

    const char* data() const { return mData; }
    size_t size() const { return mSize; }
    // How many bytes from the start are the file's: size() until a read faulted, then the
    // start of the first page that was gone. Set from the signal handler.
    const std::atomic<size_t>& valid() const { return *mValid; }
    bool cut() const { return mValid->load(std::memory_order_relaxed) < mSize; }

  private:
    GuardedMap(const char* data, size_t size, struct GuardSlot* slot);

    const char* mData;
    size_t mSize;
    GuardSlot* mSlot;
    std::atomic<size_t>* mValid;
};

}  // namespace camlogcat
