// ThreadSanitizer builds only. This compiler's ThreadSanitizer runtime does not intercept
// pthread_mutex_clocklock, which the standard library's timed mutexes use for deadlines
// on the steady clock, so it would miss every lock taken that way and report false
// races. This wrapper tells it about the lock around the real call.
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* deadline) {
    using ClockLock = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
    static const auto real =
            reinterpret_cast<ClockLock>(dlvsym(RTLD_NEXT, "pthread_mutex_clocklock", "GLIBC_2.34"));
    const unsigned flags = __tsan_mutex_try_lock | __tsan_mutex_write_reentrant;
    __tsan_mutex_pre_lock(mutex, flags);
    const int rc = real(mutex, clock, deadline);
    __tsan_mutex_post_lock(mutex, rc == 0 ? flags : flags | __tsan_mutex_try_lock_failed, 0);
    return rc;
}
