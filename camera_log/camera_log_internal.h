// What the library's files share: the diagnostic tag, the level gate, the status's
// meaning, how a call's status is read, the service's name. Not part of the product's API.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <android/binder_auto_utils.h>

#include <android/binder_status.h>
#include "LogRedirect.h"

// The log level of the sibling camera3rd log library: nothing below it is written.
extern int gTEQCtrlLogLevel;

// What a thread keeps for its lines, in one thread-local reached once per message (each
// access to a shared object's thread-local is a call): its id, and its line scratch:
// " PPPPP TTTTT " of the ids it was formatted for, then the rest of the line being
// prepared. The ids are formatted again only when they change (a new thread, a forked
// child).
struct LogRedirect::ThreadScratch {
    pid_t tid = 0;  // 0 until asked
    pid_t idsPid = 0;
    pid_t idsTid = 0;
    size_t idsLength = 0;
    // Calls of the library on this thread's stack (the record path from its line's
    // preparation on, the entry points): a message logged meanwhile on this thread (by a
    // signal handler) leaves the scratch alone and never waits for mLock.
    uint32_t inside = 0;
    // Sections on this thread's stack from just before a call that takes mLock to just
    // after its unlock: the thread may hold mLock (the C library may have taken the lock
    // word and not yet its owner), so a nested message goes to the main log untried.
    uint32_t locking = 0;
    static constexpr size_t kSize = 4096;
    char text[kSize] = {};
};

namespace camera_log {

// The calling thread's scratch (its first use on a thread sets it up).
LogRedirect::ThreadScratch& callingThreadScratch();

// Marks the calling thread as inside the library, or as taking or holding mLock, for the
// mark's lifetime. The signal fences keep the marks around the code they guard, as a
// handler on this thread sees it.
class InsideMark {
  public:
    explicit InsideMark(uint32_t& depth) : mDepth(depth) {
        ++mDepth;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~InsideMark() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        --mDepth;
    }
    InsideMark(const InsideMark&) = delete;
    InsideMark& operator=(const InsideMark&) = delete;

  private:
    uint32_t& mDepth;
};

// errno as the caller left it, on every way out of an exported call.
class ErrnoRestorer {
  public:
    ErrnoRestorer() : mSaved(errno) {}
    ~ErrnoRestorer() { errno = mSaved; }
    ErrnoRestorer(const ErrnoRestorer&) = delete;
    ErrnoRestorer& operator=(const ErrnoRestorer&) = delete;

  private:
    const int mSaved;
};

// An entry point's hold of mLock: the thread is marked inside the library and taking mLock
// before it locks, and mLockOwnerTid names it once it holds the lock, until the unlock.
class SCOPED_CAPABILITY EntryLock {
  public:
    explicit EntryLock(LogRedirect& self) ACQUIRE(self.mLock);
    ~EntryLock() RELEASE();
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

  private:
    LogRedirect& mSelf;
    LogRedirect::ThreadScratch& mScratch;
    int32_t mPreviousOwner = 0;
};

constexpr const char* kDiagnosticTag = "QELCamLog";
constexpr const char* kControlProperty = "persist.vendor.log.ctrl";

// The level is read afresh at every use, so that a change takes effect at once.
inline int logLevel() {
    return __atomic_load_n(&gTEQCtrlLogLevel, __ATOMIC_RELAXED);
}

// A binder call succeeded only when it returned a status and that status is OK.
inline bool callSucceeded(const ndk::ScopedAStatus& status) {
    return status.get() != nullptr && AStatus_isOk(status.get());
}

// A property value matches a word only as a whole and case-sensitively.
inline bool propertyEquals(const char* value, const char* word) {
    return strcmp(value, word) == 0;
}

// A status that says the camera log is off by choice (0, or a negative value other than
// the "not available" -1), as opposed to on or not reachable.
inline bool statusIsOff(int32_t status) {
    return status == 0 || status < -1;
}

// The service answered a hand-back with "not saved yet" (ICameraLogSystem.aidl): it did not
// take the buffer, keeps its text while it lives, and takes the buffer when offered again.
inline bool notSavedYet(const ndk::ScopedAStatus& status) {
    return status.get() != nullptr &&
           AStatus_getExceptionCode(status.get()) == EX_SERVICE_SPECIFIC &&
           AStatus_getServiceSpecificError(status.get()) ==
                   LogRedirect::ICameraLogSystem::ERROR_NOT_SAVED_YET;
}

// A call whose request may never have reached the service, or whose answer was lost: no
// status came back, or the transport failed. Other failures are the service's own answers.
inline bool notDelivered(const ndk::ScopedAStatus& status) {
    return status.get() == nullptr ||
           AStatus_getExceptionCode(status.get()) == EX_TRANSACTION_FAILED;
}

// The name that lookups use: built once and never destroyed.
const char* serviceName();

// An error whose tag is mirrored to the main log before it is recorded.
bool isMirroredError(int priority, const char* tag);

// Forgets the process and thread ids cached for the lines (a forked child has its own).
void forgetCachedIds();

}  // namespace camera_log
