#include "buffer_book.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "event_log.h"

namespace cameralogd {

namespace {

// Fresh buffers kept ready for a process's first request.
constexpr size_t kFreshReady = 2;

}  // namespace

void BufferBook::queueLocked(Job job, bool wake) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    job.ticket = ++mLastTicket;
    if (job.kind == Job::Kind::kSave && !job.live) ++mFinalJobs;
    if (job.flush) ++mFlushJobs;
    mJobs.push_back(std::move(job));
    if (wake) mQueueCv.notify_one();
}

// ---- Saving: the writer thread, and serving threads that save their own hand-back ----

void BufferBook::writerLoop() {
    bool idleDue = true;
    for (;;) {
        std::unique_lock<std::mutex> queue(mQueueMutex);
        if (mStateDue) {
            // The record follows each live flush even when the writer is never idle, so
            // that a killed service leaves what its flushes saved.
            mStateDue = false;
            queue.unlock();
            std::lock_guard<std::mutex> store(mStoreMutex);
            writeStateStoreLocked();
            continue;
        }
        if (!mToZero.empty()) {
            queue.unlock();
            zeroRecycled();
            continue;
        }
        if (!mJobs.empty()) {
            queue.unlock();
            // One job per turn, so that a serving thread can take the store in between.
            std::lock_guard<std::mutex> store(mStoreMutex);
            if (runJobsStoreLocked(std::numeric_limits<uint64_t>::max(), true)) break;
            idleDue = true;
            continue;
        }
        if (mWake || idleDue) {
            mWake = false;
            idleDue = false;
            queue.unlock();
            idle();
            continue;
        }
        // Nothing to do: sleep until there is, waking for early flushes only while a
        // process is busy, so that an idle service stays asleep.
        const auto work = [this] {
            return !mJobs.empty() || mWake || mStateDue || !mToZero.empty();
        };
        if (mBusyUntil > Clock::now()) {
            if (!mQueueCv.wait_for(queue, kEarlyFlushPeriod, work)) {
                queue.unlock();
                earlyFlush();
            }
        } else {
            mQueueCv.wait(queue, [&] { return work() || mBusyUntil > Clock::now(); });
        }
    }
    idle();
}

bool BufferBook::runJobsStoreLocked(uint64_t upTo, bool one) {
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> queue(mQueueMutex);
            if (mJobs.empty() || mJobs.front().ticket > upTo) return false;
            job = std::move(mJobs.front());
            mJobs.pop_front();
        }
        if (job.kind == Job::Kind::kQuit) {
            markSaved(job.ticket);
            return true;
        }
        if (job.kind == Job::Kind::kNote) {
            logEvent("%s", job.note.c_str());
            markSaved(job.ticket);
        } else {
            saveStoreLocked(job);
            std::lock_guard<std::mutex> queue(mQueueMutex);
            if (!job.live) --mFinalJobs;
            if (job.flush && --mFlushJobs == 0) {
                mStateDue = true;
                mQueueCv.notify_one();
            }
            mRoomCv.notify_all();
        }
        if (one) return false;
    }
}

bool BufferBook::appendUnsavedStoreLocked(pid_t pid, SharedBuffer& buffer, bool live,
                                          bool resumed) {
    // Written from the mapping itself: no copy of up to a whole buffer per save.
    std::string_view text = buffer.textViewFrom(buffer.saved, live);
    const size_t unsaved = text.size();
    // A text cut short (the process ended mid-line) still ends its last line, so that the
    // next buffer's first line starts on a line of its own.
    std::string ended;
    if (!live && !text.empty() && text.back() != '\n') {
        ended.reserve(text.size() + 1);
        ended.append(text);
        ended += '\n';
        text = ended;
    }
    // Only what reached the file counts as saved (the store keeps whole lines): the rest is
    // tried again by the next save of this buffer, and duplicates nothing.
    size_t kept = 0;
    const bool whole = mStore->append(pid, text, resumed, &kept);
    buffer.saved += static_cast<int32_t>(std::min(kept, unsaved));
    return whole;
}

void BufferBook::holdAgainStoreLocked(Job& job) {
    std::lock_guard<std::mutex> lock(mMutex);
    Client* client = mStopped ? nullptr : mClients.findLife(job.pid, job.serial);
    if (client == nullptr) return;
    mIds.insert(job.id);
    client->held.push_front(HeldBuffer{job.id, job.buffer});
    if (!job.awaited) return;
    std::lock_guard<std::mutex> queue(mQueueMutex);
    mUnsaved.insert(job.ticket);
}

void BufferBook::saveStoreLocked(Job& job) {
    SharedBuffer& buffer = *job.buffer;
    const bool whole = appendUnsavedStoreLocked(job.pid, buffer, job.live, job.resumed);
    if (job.resumed) {
        // Its part in the record of the last run is done: the writer rewrites the record.
        std::lock_guard<std::mutex> queue(mQueueMutex);
        mWake = true;
        mQueueCv.notify_one();
    }

    if (job.live) {
        markSaved(job.ticket);
        if (buffer.saved > 0)
            mParts[buffer.key()] = SavedPart{job.pid, job.startTime, buffer.saved};
        return;
    }
    if (!whole && job.recycle) {
        // Never answered OK for text that is not in the file: its holder keeps it, and the
        // record says how much of it is saved, as for any held buffer.
        if (buffer.saved > 0)
            mParts[buffer.key()] = SavedPart{job.pid, job.startTime, buffer.saved};
        holdAgainStoreLocked(job);
        markSaved(job.ticket);
        return;
    }
    // A recycled buffer keeps its memory file: the record must not name it with this life's
    // offset once the next life can begin, so it is rewritten before the buffer is reused.
    if (mParts.erase(buffer.key()) != 0) writeStateStoreLocked();
    if (!whole) {
        logEvent("pid %d: %d bytes of a finished buffer could not be written and are lost",
                 static_cast<int>(job.pid),
                 static_cast<int>(buffer.textViewFrom(buffer.saved, false).size()));
    }
    if (job.recycle) {
        // Zeroed by the writer after the answer (a 256 KiB memset of memory that the holder
        // just wrote costs tens of microseconds); meanwhile the process's next request gets
        // its other ready buffer.
        buffer.saved = 0;
        std::lock_guard<std::mutex> queue(mQueueMutex);
        mToZero.push_back(Recycled{job.pid, job.serial, std::move(job.buffer)});
        mQueueCv.notify_one();
    }
    markSaved(job.ticket);
}

void BufferBook::writeStateStoreLocked() {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mKeepRecord) return;
    }
    SavedParts parts = mParts;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        parts.insert(mEarlier.begin(), mEarlier.end());
    }
    const std::string state = formatState(parts);
    if (mStateDirFd >= 0 && state != mLastState &&
        storeState(mStateDirFd, mStateName.c_str(), state)) {
        mLastState = state;
    }
}

void BufferBook::idle() {
    {
        std::lock_guard<std::mutex> store(mStoreMutex);
        writeStateStoreLocked();
    }
    bool stopped = false;
    size_t fresh = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        stopped = mStopped;
        fresh = mFresh.size();
    }
    // Large buffers are not kept idle: they would hold their size in memory for nothing.
    for (; !stopped && mOptions.bufferSize <= kPrefaultLimit && fresh < kFreshReady; ++fresh) {
        std::string error;
        std::shared_ptr<SharedBuffer> buffer = SharedBuffer::create(mOptions.bufferSize, &error);
        if (buffer == nullptr) break;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped || mFresh.size() >= kFreshReady) break;
        mFresh.push_back(std::move(buffer));
    }
}

}  // namespace cameralogd
