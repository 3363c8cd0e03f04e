// Descriptor plumbing shared by the stand-ins, the service and the tools: writing a whole
// buffer, and an event descriptor that wakes a poll loop.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kesu {

// Writes all `size` bytes of `data` to `fd`, again after EINTR and short writes. False, with
// errno set, when a write fails or writes nothing; some of the bytes may have been written.
bool writeAll(int fd, const void* data, size_t size);

// The same at `offset` with pwrite: the file position is not used or moved.
bool pwriteAll(int fd, const void* data, size_t size, off_t offset);

// Raises the soft limit of open descriptors to the hard one, for a program that holds a
// descriptor per client or per file; a failure leaves the limit as it was.
void raiseDescriptorLimit();

// A non-blocking, close-on-exec eventfd. wake() makes it readable until drain() reads it.
class EventFd {
  public:
    EventFd();
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    // False when no eventfd could be made (errno says why); wake and drain then do nothing.
    bool valid() const { return mFd >= 0; }
    int fd() const { return mFd; }
    void wake() const;
    void drain() const;

  private:
    int mFd;
};

}  // namespace kesu
