// Lock rules that clang checks (-Wthread-safety) for the host programs (cameralogd, the
// tools, the tests): a mutex type the analysis knows, a scoped lock of it, and the
// attributes that say which mutex guards a member and which a function needs held or free.
// Other compilers see plain std::mutex code.
//
// The product keeps a copy of the attributes of its own (camera_log/thread_annotations.h):
// it builds for the device, where this host folder does not exist, and includes only
// platform headers and its own. Both define the same macros under one guard, so a file
// that sees both gets one set.
#pragma once

#include <condition_variable>
#include <mutex>

#ifndef KESU_THREAD_ANNOTATION
#if defined(__clang__)
#define KESU_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESU_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) KESU_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY KESU_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) KESU_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) KESU_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define ACQUIRED_BEFORE(...) KESU_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) KESU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KESU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KESU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESU_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KESU_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESU_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace kesu {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mMutex.lock(); }
    void unlock() RELEASE() { mMutex.unlock(); }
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
    void wait(std::condition_variable& cv) { cv.wait(mLock); }
    template <class TimePoint>
    void waitUntil(std::condition_variable& cv, TimePoint deadline) {
        cv.wait_until(mLock, deadline);
    }

  private:
    std::unique_lock<std::mutex> mLock;
};

}  // namespace kesu
