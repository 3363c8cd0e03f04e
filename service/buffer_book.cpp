// The book's life and its clients: the start from the last run's state record, a client
// found or made for a caller, a client's end (its held buffers finished, its summaries
// said), the stop that saves every live buffer, and what the watch loop asks of it.
#include "buffer_book.h"

#include <unistd.h>

#include <string>

#include <kesu/camera_log_files.h>

#include "event_log.h"
#include "events_file.h"

namespace cameralogd {

BufferBook::BufferBook(const Options& options, LogStore* store, int stateDirFd,
                       std::string stateName)
    : mOptions(options), mStore(store), mStateDirFd(stateDirFd), mStateName(std::move(stateName)) {}

BufferBook::~BufferBook() {
    stop();
}

void BufferBook::keepRecord() {
    kesu::MutexLock queue(mQueueMutex);
    mKeepRecord = true;
    mWake = true;
    mQueueCv.notify_one();
}

void BufferBook::start() {
    SavedParts lastRun;
    if (mStateDirFd >= 0) lastRun = loadState(mStateDirFd, mStateName.c_str());
    // Buffers of holders whose pid runs no process cannot come back. A pid in use again
    // stays: the hand-back tells its holder by the start time.
    for (auto it = lastRun.begin(); it != lastRun.end();) {
        if (processStartTime(it->second.pid) == 0) {
            // Whatever it wrote past the saved part went with it, unless its library copied it.
            recordEvent(kesu::EventRecord(kesu::event::kHolderGone)
                                .add(kesu::event::kPid, static_cast<int64_t>(it->second.pid))
                                .add(kesu::event::kFrom, static_cast<int64_t>(it->second.saved)));
            it = lastRun.erase(it);
        } else {
            ++it;
        }
    }
    if (!lastRun.empty()) {
        logEvent(
                "the last run handed out %zu buffer(s) still held; their hand-backs save the "
                "rest",
                lastRun.size());
        recordEvent(kesu::EventRecord(kesu::event::kHeldAtStart)
                            .addNumber(kesu::event::kCount, lastRun.size()));
    }
    {
        kesu::MutexLock lock(mBookMutex);
        mLastRun = std::move(lastRun);
    }
    {
        // The record as loaded is rewritten once keepRecord() lets the writer: that drops
        // what was invalid or is gone.
        kesu::MutexLock store(mStoreMutex);
        mLastState = "\n";
    }
    std::thread writer([this] { writerLoop(); });
    mWriter = std::move(writer);
}

void BufferBook::finishBookLocked(Client& client, size_t count, bool recycle, bool wake,
                                  bool awaitLast) {
    for (size_t i = 0; i < count && !client.held.empty(); ++i) {
        HeldBuffer& held = client.held.front();
        // The buffer leaves the client only once its save is queued: a queue that cannot
        // grow (memory ran short) leaves it held, its text unsaved, not lost.
        Job job = Job::save(client, held.buffer, recycle ? Job::Save::kRecycle : Job::Save::kFinal);
        job.id = held.id;
        job.awaited = awaitLast && (i + 1 == count || client.held.size() == 1);
        queueBookLocked(std::move(job), wake);
        mIds.erase(held.id);
        client.held.pop_front();
    }
}

void BufferBook::endClientBookLocked(std::unique_ptr<Client> client, const char* why) {
    if (client == nullptr) return;
    // What was not yet summed up of its repeated events is said now.
    mRefusedHandBacks.endRange(static_cast<int64_t>(client->pid) << 16,
                               (static_cast<int64_t>(client->pid) << 16) | 0xffff);
    mUnsavedHandBacks.end(client->pid);
    mNoBuffer.end(client->pid);
    const size_t held = client->held.size();
    finishBookLocked(*client, held, false);
    // Its zeroed buffers go with it: the state record forgets them.
    for (std::shared_ptr<SharedBuffer>& ready : client->ready)
        queueBookLocked(Job::forget(std::move(ready)));
    // Said once its text is on disk.
    queueBookLocked(Job::note("pid " + std::to_string(client->pid) + " " + why + "; saved " +
                                      std::to_string(held) + " held buffer(s), " +
                                      std::to_string(client->handedOut) + " handed out in all",
                              client->pid));
}

Client* BufferBook::clientBookLocked(const Caller& caller, bool create) {
    std::unique_ptr<Client> ended;
    Client* client = mClients.find(caller.pid, &ended);
    endClientBookLocked(std::move(ended), "ended (its pid is in use again)");
    if (client != nullptr || !create) return client;

    const int fd = caller.openPidfd ? caller.openPidfd() : -1;
    std::shared_ptr<Pidfd> pidfd;
    if (fd >= 0) {
        pidfd = std::make_shared<Pidfd>(fd);
    } else {
        logEvent("no pidfd for pid %d: its end will be seen at its next call or at stop",
                 static_cast<int>(caller.pid));
    }
    client = mClients.add(caller.pid, std::move(pidfd));
    client->serial = ++mLastSerial;
    client->startTime = processStartTime(caller.pid);
    logEvent("pid %d is a new client, writing to %s", static_cast<int>(caller.pid),
             kesu::cameraLogFileName(caller.pid).c_str());
    mChanges.wake();
    return client;
}

void BufferBook::processEnded(pid_t pid, const Pidfd* pidfd) {
    kesu::MutexLock lock(mBookMutex);
    if (mStopped) return;
    endClientBookLocked(mClients.take(pid, pidfd), "ended");
}

size_t BufferBook::stop() {
    size_t saved = 0;
    {
        kesu::MutexLock lock(mBookMutex);
        if (mStopped) return 0;
        mStopped = true;
        for (std::unique_ptr<Client>& client : mClients.takeAll()) {
            // A holder that is gone cannot write any more: all of its text is final.
            const bool live = client->pidfd == nullptr || !client->pidfd->exited();
            for (HeldBuffer& held : client->held) {
                if (live) {
                    uint64_t ticket = 0;
                    queueBookLocked(Job::save(*client, held.buffer, Job::Save::kLive));
                    {
                        kesu::MutexLock queue(mQueueMutex);
                        ticket = mLastTicket;
                    }
                    mStopHeld.push_back(StopHeld{client->pid, held.id, client->startTime, ticket,
                                                 std::move(held.buffer)});
                } else {
                    queueBookLocked(Job::save(*client, std::move(held.buffer), Job::Save::kFinal));
                }
                ++saved;
            }
            for (std::shared_ptr<SharedBuffer>& ready : client->ready)
                queueBookLocked(Job::forget(std::move(ready)));
        }
        mFresh.clear();
        queueBookLocked(Job::quit());
    }
    if (mWriter.joinable()) mWriter.join();
    mRefusedHandBacks.endAll();
    mUnsavedHandBacks.endAll();
    mNoBuffer.endAll();
    return saved;
}

bool BufferBook::holdsAny() const {
    kesu::MutexLock lock(mBookMutex);
    bool any = false;
    mClients.forEach([&](const Client& client) { any = any || !client.held.empty(); });
    return any;
}

std::vector<Watch> BufferBook::watches() const {
    kesu::MutexLock lock(mBookMutex);
    return mClients.watches();
}

}  // namespace cameralogd
