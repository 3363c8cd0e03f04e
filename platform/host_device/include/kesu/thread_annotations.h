// A mutex that clang's thread-safety analysis (-Wthread-safety) knows, and a scoped lock of
// it, for the host programs (the stand-ins, cameralogd, the tools, the tests). The
// attributes come from the one platform header that the product uses too. Other compilers
// see plain std::mutex code.
#pragma once

#include <condition_variable>
#include <mutex>

#include <android-base/thread_annotations.h>

namespace kesu {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mMutex.lock(); }
    void unlock() RELEASE() { mMutex.unlock(); }
    // Tells the analysis that this mutex is held where it cannot see it (the same mutex
    // reached by another name); checks nothing at run time.
    void assertHeld() const ASSERT_CAPABILITY(this) {}
    std::mutex& native() { return mMutex; }

  private:
    std::mutex mMutex;
};

// Holds a Mutex from construction to destruction, unless unlock() lets it go in between;
// wait() and waitUntil() sleep on a condition variable with it, as std::unique_lock does
// (the caller checks its condition again after each).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mLock(mutex.native()) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { mLock.unlock(); }
    void lock() ACQUIRE() { mLock.lock(); }
    void wait(std::condition_variable& cv) { cv.wait(mLock); }
    template <class TimePoint>
    std::cv_status waitUntil(std::condition_variable& cv, TimePoint deadline) {
        return cv.wait_until(mLock, deadline);
    }

  private:
    std::unique_lock<std::mutex> mLock;
};

}  // namespace kesu
