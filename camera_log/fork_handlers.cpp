// Fork without exec: the pthread_atfork handlers (see LogRedirect.h). Their locks span the
// fork, from the prepare handler to one of the others, which no scoped analysis can follow.
#include <atomic>
#include <mutex>
#include <new>

#include "LogRedirect.h"
#include "camera_log_internal.h"

using namespace camera_log;

namespace {
// Set by the prepare handler on the forking thread when it got mLock: the child's copy of
// the instance is then one that no other thread was changing.
thread_local bool tForkHoldsLock = false;
}  // namespace

void LogRedirect::prepareFork() NO_THREAD_SAFETY_ANALYSIS {
    LogRedirect* self = mpInstance;
    if (self == nullptr) return;
    // From here to the handler after the fork this thread may hold mLock: a message that a
    // signal handler logs meanwhile goes to the main log.
    ++callingThreadScratch().locking;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Never waits for mLock (its holder may be in a slow service call); mDumpLock is only
    // ever held for a copy or an unmap.
    tForkHoldsLock = self->mLock.try_lock();
    self->mDumpLock.lock();
}

void LogRedirect::afterForkInParent() NO_THREAD_SAFETY_ANALYSIS {
    LogRedirect* self = mpInstance;
    if (self == nullptr) return;
    self->mDumpLock.unlock();
    if (tForkHoldsLock) self->mLock.unlock();
    tForkHoldsLock = false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --callingThreadScratch().locking;
}

void LogRedirect::afterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
    forgetCachedIds();
    LogRedirect* self = mpInstance;
    if (self == nullptr) return;
    const bool consistent = tForkHoldsLock;
    tForkHoldsLock = false;
    // mDumpLock was taken by this thread in the prepare handler. mLock is replaced by a
    // fresh one (its storage reused without its destructor): another thread of the parent,
    // which does not exist here, may hold it, and one this thread took cannot be unlocked
    // here either (a recursive mutex knows its owner by the kernel's thread id, which the
    // child does not share). The unlock before only keeps ThreadSanitizer's view of the
    // lock in step; the C library refuses it.
    self->mDumpLock.unlock();
    if (consistent) self->mLock.unlock();
    new (&self->mLock) camera_log::RecursiveTimedMutex();
    self->mLockOwnerTid.store(0, std::memory_order_relaxed);
    // The buffer and the connection are the parent's. The mapping and the descriptors go
    // in the child alone (descriptors only when the record was not being changed); the
    // proxy is left alone, so none of its code runs here. The child's first message is a
    // re-check: its own connection, its own buffer.
    self->mHeld.forgetInChild();
    self->forgetBufferLocked(consistent);
    new (&self->mpCameraLogSystem) std::shared_ptr<ICameraLogSystem>();
    self->mFrameCount.store(0, std::memory_order_relaxed);
    self->mBufferRequestFailing = false;  // the child's requests are its own
    self->mProcessEnding = false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --callingThreadScratch().locking;
}
