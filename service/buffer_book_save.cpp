// Saving: the queue that the writer thread runs, each process's saves in its own order, and
// the serving threads that run their process's saves up to their own hand-back; buffers
// whose text cannot be written yet; the state record; fresh buffers made ready.
#include "buffer_book.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "event_log.h"
#include "events_file.h"
#include "memory_reserve.h"

namespace cameralogd {

namespace {

// Fresh buffers kept ready for a process's first request.
constexpr size_t kFreshReady = 2;
// Finished buffers kept while their text cannot be written, and how often they are tried.
constexpr size_t kMostUnwritten = 8;
constexpr uint64_t kMostUnwrittenBytes = 8 << 20;
constexpr auto kUnwrittenRetry = std::chrono::seconds(1);

}  // namespace

BufferBook::Job BufferBook::Job::save(const Client& client, std::shared_ptr<SharedBuffer> buffer,
                                      Save how) {
    Job job;
    job.pid = client.pid;
    job.serial = client.serial;
    job.startTime = client.startTime;
    job.buffer = std::move(buffer);
    job.live = how == Save::kLive || how == Save::kLiveFlush;
    job.flush = how == Save::kLiveFlush;
    job.recycle = how == Save::kRecycle;
    job.resumed = how == Save::kResumed;
    return job;
}

BufferBook::Job BufferBook::Job::forget(std::shared_ptr<SharedBuffer> buffer) {
    Job job;
    job.kind = Kind::kForget;
    job.buffer = std::move(buffer);
    return job;
}

BufferBook::Job BufferBook::Job::note(std::string line, pid_t ended) {
    Job job;
    job.kind = Kind::kNote;
    job.pid = ended;
    job.line = std::move(line);
    return job;
}

BufferBook::Job BufferBook::Job::quit() {
    Job job;
    job.kind = Kind::kQuit;
    return job;
}

void BufferBook::queueBookLocked(Job job, bool wake) {
    kesu::MutexLock queue(mQueueMutex);
    job.ticket = ++mLastTicket;
    mPendingTickets.insert(job.ticket);
    if (job.kind == Job::Kind::kSave && !job.live) ++mFinalJobs;
    if (job.flush) ++mFlushJobs;
    mJobs.push_back(std::move(job));
    if (wake) mQueueCv.notify_one();
}

void BufferBook::writerLoop() {
    bool idleDue = true;
    auto period = std::chrono::duration_cast<Clock::duration>(kEarlyFlushPeriod);
    // Since when the passes in a row found no new whole line (the epoch: the last one did).
    Clock::time_point idleSince{};
    for (;;) {
        kesu::MutexLock queue(mQueueMutex);
        if (mStateDue) {
            // The record follows each live flush even when the writer is never idle, so
            // that a killed service leaves what its flushes saved.
            mStateDue = false;
            queue.unlock();
            kesu::MutexLock store(mStoreMutex);
            writeStateStoreLocked();
            continue;
        }
        if (!mToZero.empty()) {
            queue.unlock();
            zeroRecycled();
            continue;
        }
        // The saves of a process whose serving thread waits for its own are left to it.
        const auto next = findJobQueueLocked(0, kAnyTicket);
        if (next != mJobs.end()) {
            Job job = takeJobQueueLocked(next);
            queue.unlock();
            if (runJob(job)) break;
            idleDue = true;
            continue;
        }
        if (mWake || idleDue) {
            mWake = false;
            idleDue = false;
            queue.unlock();
            {
                kesu::MutexLock store(mStoreMutex);
                writeStateStoreLocked();
            }
            makeFreshBuffers();
            continue;
        }
        // Nothing to do: sleep until there is, waking for early flushes only while a
        // process is busy, so that an idle service stays asleep.
        const auto work = [&]() REQUIRES(mQueueMutex) {
            return findJobQueueLocked(0, kAnyTicket) != mJobs.end() || mWake || mStateDue ||
                   !mToZero.empty();
        };
        if (mBusyUntil > Clock::now()) {
            const Clock::time_point deadline = Clock::now() + period;
            while (!work() && Clock::now() < deadline)
                queue.waitUntil(mQueueCv, deadline);
            if (!work()) {
                const uint64_t marks = mBusyMarks;
                queue.unlock();
                bool pending = false;
                const size_t saved = earlyFlush(&pending);
                const bool looked = saved != std::numeric_limits<size_t>::max();
                const Clock::time_point now = Clock::now();
                if (looked && saved != 0) {
                    period = std::chrono::duration_cast<Clock::duration>(kEarlyFlushPeriod);
                } else {
                    period = std::min(period * 2, std::chrono::duration_cast<Clock::duration>(
                                                          kEarlyFlushLongest));
                }
                if (!looked || pending) {
                    idleSince = Clock::time_point();
                } else if (idleSince == Clock::time_point()) {
                    idleSince = now;
                } else if (now - idleSince >= kIdleFor) {
                    idleSince = Clock::time_point();
                    kesu::MutexLock again(mQueueMutex);
                    // Asleep until the next exchange, unless one came during this pass.
                    if (mBusyMarks == marks) mBusyUntil = Clock::time_point();
                }
            }
        } else if (mUnwrittenKept) {
            // Finished texts wait for writing to work again: tried on a period.
            const Clock::time_point deadline = Clock::now() + kUnwrittenRetry;
            while (!work() && mBusyUntil <= Clock::now() && Clock::now() < deadline)
                queue.waitUntil(mQueueCv, deadline);
            if (!work() && Clock::now() >= deadline) {
                queue.unlock();
                saveAllKept();
            }
        } else {
            while (!work() && mBusyUntil <= Clock::now())
                queue.wait(mQueueCv);
        }
    }
    saveAllKept();
    {
        kesu::MutexLock store(mStoreMutex);
        for (const Unwritten& kept : mUnwritten)
            reportLost(kept.pid, *kept.buffer);
        mUnwritten.clear();
        writeStateStoreLocked();
    }
}

std::deque<BufferBook::Job>::iterator BufferBook::findJobQueueLocked(pid_t only, uint64_t upTo) {
    // Processes whose first job waits: their later jobs wait behind it.
    std::vector<pid_t> blocked;
    for (auto it = mJobs.begin(); it != mJobs.end() && it->ticket <= upTo; ++it) {
        if (it->kind == Job::Kind::kQuit) {
            // After everything else.
            if (only == 0 && it == mJobs.begin() && mSaving.empty()) return it;
            break;
        }
        if (it->kind == Job::Kind::kForget) {
            // Only the record's entry of a buffer nobody holds: in no process's order.
            if (only == 0) return it;
            continue;
        }
        const pid_t pid = it->pid;
        if (only != 0 && pid != only) continue;
        const bool waits = mSaving.count(pid) != 0 ||
                           std::find(blocked.begin(), blocked.end(), pid) != blocked.end() ||
                           (only == 0 && mWanted.count(pid) != 0);
        if (!waits) return it;
        if (only != 0) break;
        blocked.push_back(pid);
    }
    return mJobs.end();
}

BufferBook::Job BufferBook::takeJobQueueLocked(std::deque<Job>::iterator it) {
    Job job = std::move(*it);
    mJobs.erase(it);
    if (job.kind == Job::Kind::kSave || job.kind == Job::Kind::kNote) mSaving.insert(job.pid);
    return job;
}

bool BufferBook::claimSaving(pid_t pid, bool wait) {
    kesu::MutexLock queue(mQueueMutex);
    while (mSaving.count(pid) != 0) {
        if (!wait) return false;
        queue.wait(mRoomCv);
    }
    mSaving.insert(pid);
    return true;
}

void BufferBook::releaseSaving(pid_t pid) {
    kesu::MutexLock queue(mQueueMutex);
    mSaving.erase(pid);
    // Jobs of the process queued meanwhile, and a serving thread of it, may go on.
    mRoomCv.notify_all();
    if (!mJobs.empty()) mQueueCv.notify_one();
}

bool BufferBook::runJob(Job& job) {
    switch (job.kind) {
        case Job::Kind::kQuit:
            break;
        case Job::Kind::kNote:
            // Its file closes and its pieces count as finished once its text is saved.
            if (job.pid != 0) mStore->processEnded(job.pid);
            logEvent("%s", job.line.c_str());
            break;
        case Job::Kind::kForget: {
            kesu::MutexLock store(mStoreMutex);
            mHandedOut.erase(job.buffer->key());
            break;
        }
        case Job::Kind::kSave:
            try {
                saveJob(job);
            } catch (const std::bad_alloc&) {
                // Nothing of it counted as saved that is not in the file: its holder keeps
                // it (a hand-back is answered unsaved), or it is kept like any finished
                // buffer that cannot be written yet.
                logEvent("pid %d: memory ran short while saving a buffer",
                         static_cast<int>(job.pid));
                if (!job.live) {
                    kesu::MutexLock store(mStoreMutex);
                    try {
                        holdAgainStoreLocked(job);
                    } catch (const std::bad_alloc&) {
                        reportLost(job.pid, *job.buffer);
                    }
                }
            }
            break;
    }
    kesu::MutexLock queue(mQueueMutex);
    if (job.kind == Job::Kind::kSave) {
        if (!job.live) --mFinalJobs;
        if (job.flush && --mFlushJobs == 0) mStateDue = true;
    }
    if (job.kind == Job::Kind::kSave || job.kind == Job::Kind::kNote) mSaving.erase(job.pid);
    mPendingTickets.erase(job.ticket);
    mRoomCv.notify_all();
    // The writer: the record after a live flush, or the process's next job.
    if (mStateDue || !mJobs.empty()) mQueueCv.notify_one();
    return job.kind == Job::Kind::kQuit;
}

bool BufferBook::appendUnsaved(pid_t pid, SharedBuffer& buffer, bool live, bool resumed) {
    // Written from the mapping itself: no copy of up to a whole buffer per save.
    std::string_view text = buffer.untrustedTextViewFrom(buffer.saved, live);
    const size_t unsaved = text.size();
    // A text cut short (the process ended mid-line) still ends its last line, so that the
    // next buffer's first line starts on a line of its own.
    const bool endLine = !live && !text.empty() && text.back() != '\n';
    // Only what reached the file counts as saved (the store keeps whole lines): the rest is
    // tried again by the next save of this buffer, and duplicates nothing.
    size_t kept = 0;
    const bool whole = mStore->append(pid, text, resumed, &kept, endLine);
    buffer.saved += static_cast<int32_t>(std::min(kept, unsaved));
    return whole;
}

void BufferBook::holdAgainStoreLocked(const Job& job) {
    {
        kesu::MutexLock lock(mBookMutex);
        Client* client = mStopped ? nullptr : mClients.findLife(job.pid, job.serial);
        if (client != nullptr) {
            mIds.insert(job.id);
            if (client->held.empty()) mChanges.wake();
            client->held.push_front(HeldBuffer{job.id, job.buffer});
        }
        // Its caller keeps the buffer: never answered OK for unwritten text.
        if (client != nullptr || job.awaited) {
            if (job.awaited) {
                kesu::MutexLock queue(mQueueMutex);
                mUnsaved.insert(job.ticket);
            }
            return;
        }
    }
    // Nobody holds it any more: kept like any finished buffer.
    keepUnwrittenStoreLocked(job.pid, job.buffer);
}

void BufferBook::reportLost(pid_t pid, const SharedBuffer& buffer) {
    const std::string_view text = buffer.untrustedTextViewFrom(buffer.saved, false);
    logEvent("pid %d: %d bytes of a finished buffer could not be written and are lost",
             static_cast<int>(pid), static_cast<int>(text.size()));
    kesu::EventRecord lost(kesu::event::kLost);
    lost.add(kesu::event::kPid, static_cast<int64_t>(pid))
            .addNumber(kesu::event::kBytes, text.size())
            .add(kesu::event::kWhy, "the folder could not be written");
    addLineSpan(&lost, text);
    recordEvent(lost);
}

void BufferBook::keepUnwrittenStoreLocked(pid_t pid, std::shared_ptr<SharedBuffer> buffer) {
    logEvent(
            "pid %d: %d bytes of a finished buffer could not be written yet; kept to be saved "
            "once writing works again",
            static_cast<int>(pid),
            static_cast<int>(buffer->untrustedTextViewFrom(buffer->saved, false).size()));
    mUnwritten.push_back(Unwritten{pid, std::move(buffer)});
    uint64_t bytes = 0;
    for (const Unwritten& kept : mUnwritten)
        bytes += static_cast<uint64_t>(kept.buffer->size());
    while (mUnwritten.size() > 1 &&
           (mUnwritten.size() > kMostUnwritten || bytes > kMostUnwrittenBytes)) {
        bytes -= static_cast<uint64_t>(mUnwritten.front().buffer->size());
        reportLost(mUnwritten.front().pid, *mUnwritten.front().buffer);
        mUnwritten.pop_front();
    }
    kesu::MutexLock queue(mQueueMutex);
    mUnwrittenKept = true;
}

void BufferBook::saveKept(pid_t pid) {
    // The process's kept texts, taken out while they are written (oldest first), so that
    // the list stays the store's while other processes save.
    std::vector<Unwritten> mine;
    {
        kesu::MutexLock store(mStoreMutex);
        if (mUnwritten.empty()) return;
        for (auto it = mUnwritten.begin(); it != mUnwritten.end();) {
            if (it->pid != pid) {
                ++it;
                continue;
            }
            mine.push_back(std::move(*it));
            it = mUnwritten.erase(it);
        }
    }
    size_t done = 0;
    try {
        while (done < mine.size() && appendUnsaved(pid, *mine[done].buffer, false, false))
            ++done;
    } catch (const std::bad_alloc&) {
        // Kept again, tried later.
    }
    kesu::MutexLock store(mStoreMutex);
    for (size_t i = mine.size(); i-- > done;)
        mUnwritten.push_front(std::move(mine[i]));
    if (!mUnwritten.empty()) return;
    kesu::MutexLock queue(mQueueMutex);
    mUnwrittenKept = false;
}

void BufferBook::saveAllKept() {
    std::set<pid_t> pids;
    {
        kesu::MutexLock store(mStoreMutex);
        for (const Unwritten& kept : mUnwritten)
            pids.insert(kept.pid);
    }
    // A process saving now saves its own kept texts first itself.
    for (pid_t pid : pids) {
        if (!claimSaving(pid, false)) continue;
        saveKept(pid);
        releaseSaving(pid);
    }
}

void BufferBook::saveJob(Job& job) {
    // Kept texts of this process are older than this one: they go first.
    saveKept(job.pid);
    SharedBuffer& buffer = *job.buffer;
    const bool whole = appendUnsaved(job.pid, buffer, job.live, job.resumed);
    if (job.resumed) {
        // Its entry in the record of the last run is done: the writer rewrites the record.
        kesu::MutexLock queue(mQueueMutex);
        mWake = true;
        mQueueCv.notify_one();
    }

    kesu::MutexLock store(mStoreMutex);
    if (job.live) {
        if (buffer.saved > 0) {
            mHandedOut[buffer.key()] =
                    SavedPart{job.pid, job.startTime, buffer.saved, buffer.size()};
        }
        return;
    }
    if (!whole && job.recycle) {
        // Never answered OK for text that is not in the file: its holder keeps it, and the
        // record says how much of it is saved, as for any held buffer.
        if (buffer.saved > 0) {
            mHandedOut[buffer.key()] =
                    SavedPart{job.pid, job.startTime, buffer.saved, buffer.size()};
        }
        holdAgainStoreLocked(job);
        return;
    }
    if (!whole) {
        keepUnwrittenStoreLocked(job.pid, job.buffer);
        if (mHandedOut.erase(buffer.key()) != 0) writeStateStoreLocked();
        return;
    }
    if (job.recycle) {
        // A recycled buffer keeps its memory file and its holder: before its next life can
        // begin, the record says that none of that life is saved, or a later run would skip
        // that many bytes of its new text.
        const SavedPart next{job.pid, job.startTime, 0, buffer.size()};
        auto entry = mHandedOut.find(buffer.key());
        if (entry == mHandedOut.end() || entry->second.saved != 0) {
            mHandedOut[buffer.key()] = next;
            if (!writeStateStoreLocked()) {
                // The record on disk may still count its last life as saved: let it go.
                mHandedOut.erase(buffer.key());
                return;
            }
        }
        // Zeroed by the writer after the answer (a memset of a whole buffer that the holder
        // just wrote costs tens of microseconds); meanwhile the process's next request gets
        // its other ready buffer.
        buffer.saved = 0;
        kesu::MutexLock queue(mQueueMutex);
        mToZero.push_back(Recycled{job.pid, job.serial, std::move(job.buffer)});
        mQueueCv.notify_one();
    } else if (mHandedOut.erase(buffer.key()) != 0) {
        writeStateStoreLocked();
    }
}

bool BufferBook::writeStateStoreLocked() {
    {
        kesu::MutexLock queue(mQueueMutex);
        if (!mKeepRecord) return true;
    }
    SavedParts parts = mHandedOut;
    {
        kesu::MutexLock lock(mBookMutex);
        parts.insert(mLastRun.begin(), mLastRun.end());
    }
    const std::string state = formatState(parts);
    if (mStateDirFd < 0 || state == mLastState) return true;
    std::string error;
    if (!storeState(mStateDirFd, mStateName.c_str(), state, &error)) {
        // Said once per episode, however often the record is due meanwhile.
        if (mStateFailures.countIsFirst(0, "cannot write the state file " + mStateName + ": ",
                                        " failed write(s)"))
            logEvent("%s", error.c_str());
        return false;
    }
    mLastState = state;
    const int64_t failed = mStateFailures.close(0);
    if (failed >= 0) {
        logEvent("the state file %s is written again, after %lld failed write(s)",
                 mStateName.c_str(), static_cast<long long>(failed + 1));
    }
    const int64_t refused = mUnrecordedHandOuts.close(0);
    if (refused >= 0) {
        logEvent(
                "buffers are handed out again, after %lld refused while the state file could "
                "not be written",
                static_cast<long long>(refused + 1));
    }
    return true;
}

void BufferBook::makeFreshBuffers() {
    restoreMemoryReserve();
    bool stopped = false;
    size_t fresh = 0;
    {
        kesu::MutexLock lock(mBookMutex);
        stopped = mStopped;
        fresh = mFresh.size();
    }
    // Large buffers are not kept idle: they would hold their size in memory for nothing.
    for (; !stopped && mOptions.bufferSize <= kPrefaultLimit && fresh < kFreshReady; ++fresh) {
        std::string error;
        std::shared_ptr<SharedBuffer> buffer = SharedBuffer::create(mOptions.bufferSize, &error);
        if (buffer == nullptr) break;
        kesu::MutexLock lock(mBookMutex);
        if (mStopped || mFresh.size() >= kFreshReady) break;
        mFresh.push_back(std::move(buffer));
    }
}

}  // namespace cameralogd
