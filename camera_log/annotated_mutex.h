// Standard mutexes as capabilities that clang's thread-safety analysis can follow, and a
// scoped lock for them. Each is its standard type too, so code outside the analysis (tests,
// benchmarks) can keep locking it through std::lock_guard and friends.
#pragma once

#include <chrono>
#include <mutex>

#include <android-base/thread_annotations.h>

namespace camera_log {

template <class Base>
class CAPABILITY("mutex") AnnotatedMutex : public Base {
  public:
    void lock() ACQUIRE() { Base::lock(); }
    void unlock() RELEASE() { Base::unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return Base::try_lock(); }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline)
            TRY_ACQUIRE(true) {
        return Base::try_lock_until(deadline);
    }
};

using Mutex = AnnotatedMutex<std::mutex>;
using RecursiveTimedMutex = AnnotatedMutex<std::recursive_timed_mutex>;

// Holds `mutex` from construction to destruction.
template <class M>
class SCOPED_CAPABILITY ScopedLock {
  public:
    explicit ScopedLock(M& mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
    ~ScopedLock() RELEASE() { mMutex.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    M& mMutex;
};

}  // namespace camera_log
