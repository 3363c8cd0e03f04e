/*
 * Retries system calls until they are done or have really failed, and wraps an eventfd as a
 * wake-up signal. The two write loops differ only in who tracks the position: the descriptor
 * itself in writeAll, the caller's offset in pwriteAll.
 */
#include "kesu/fd_io.h"

#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kesu {

void raiseDescriptorLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 does not set errno, so the caller would otherwise see a stale
            // value.
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool pwriteAll(int fd, const void* data, size_t size, off_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        // The offset moves along with the data: after 30 of 100 bytes at offset 500, the next call
        // writes 70 at 530.
        offset += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

EventFd::EventFd() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() {
    if (mFd >= 0) close(mFd);
}

void EventFd::wake() const {
    if (mFd < 0) return;
    const uint64_t one = 1;
    // Only a counter at its maximum refuses, and that one is readable already.
    while (write(mFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read resets the counter to zero, so several wakes before it count as one. With no wake
// pending, the non-blocking read fails with EAGAIN and the loop ends.
void EventFd::drain() const {
    if (mFd < 0) return;
    uint64_t count;
    while (read(mFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace kesu
