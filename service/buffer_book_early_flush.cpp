// Saves while a buffer is held: the live flush of every held buffer's whole lines, the
// follower's flush of the buffers with new text, and the writer's early flushes of busy
// processes' buffers between their exchanges.
#include "buffer_book.h"

#include <algorithm>
#include <limits>
#include <new>
#include <set>
#include <vector>

#include "event_log.h"

namespace cameralogd {

namespace {

// A process that exchanged a buffer this recently is busy: its held buffer fills fast.
constexpr std::chrono::seconds kBusyFor(1);

}  // namespace

void BufferBook::markBusyBookLocked(Client& client) {
    // Without live flushes (--flush-ms 0) text is saved only when a buffer is finished.
    if (mOptions.flushMs == 0) return;
    const Clock::time_point now = Clock::now();
    client.busyUntil = now + kBusyFor;
    kesu::MutexLock queue(mQueueMutex);
    ++mBusyMarks;
    // A writer asleep without a deadline wakes to start its early flushes.
    if (mBusyUntil <= now) mQueueCv.notify_one();
    if (client.busyUntil > mBusyUntil) mBusyUntil = client.busyUntil;
}

void BufferBook::flush() {
    kesu::MutexLock lock(mBookMutex);
    if (mStopped) return;
    {
        kesu::MutexLock queue(mQueueMutex);
        if (mFlushJobs != 0) return;
    }
    std::vector<Client*> clients;
    mClients.forEach([&clients](Client& client) { clients.push_back(&client); });
    for (Client* client : clients) {
        for (const HeldBuffer& held : client->held)
            queueBookLocked(Job::save(*client, held.buffer, Job::Save::kLiveFlush));
    }
}

bool BufferBook::flushUnsaved() {
    kesu::MutexLock lock(mBookMutex);
    if (mStopped) return false;
    {
        kesu::MutexLock queue(mQueueMutex);
        if (mFlushJobs != 0) return false;
    }
    std::vector<Client*> clients;
    mClients.forEach([&clients](Client& client) { clients.push_back(&client); });
    bool queued = false;
    for (Client* client : clients) {
        for (const HeldBuffer& held : client->held) {
            {
                // The saved count is its process's save's while one runs: queued anyway.
                kesu::MutexLock queue(mQueueMutex);
                if (mSaving.count(client->pid) == 0 && !held.buffer->writtenAt(held.buffer->saved))
                    continue;
            }
            queueBookLocked(Job::save(*client, held.buffer, Job::Save::kLiveFlush));
            queued = true;
        }
    }
    return queued;
}

size_t BufferBook::earlyFlush(bool* pending) {
    *pending = false;
    constexpr size_t kNotLooked = std::numeric_limits<size_t>::max();
    struct Live {
        pid_t pid;
        std::vector<std::shared_ptr<SharedBuffer>> buffers;
    };
    std::vector<Live> live;
    {
        // A process with a save queued or running is left alone: its text goes in the
        // queue's order. The others are claimed (mSaving) while their held buffers are
        // looked at and written, so that no later save of theirs runs before this one.
        // Held buffers and the queue are both changed under mBookMutex.
        kesu::MutexLock lock(mBookMutex);
        if (mStopped) return kNotLooked;
        std::vector<Client*> busy;
        const Clock::time_point now = Clock::now();
        mClients.forEach([&](Client& client) {
            if (client.busyUntil > now && !client.held.empty()) busy.push_back(&client);
        });
        kesu::MutexLock queue(mQueueMutex);
        std::set<pid_t> queued;
        for (const Job& job : mJobs)
            queued.insert(job.pid);
        for (Client* client : busy) {
            const pid_t pid = client->pid;
            if (queued.count(pid) != 0 || mSaving.count(pid) != 0 || mWanted.count(pid) != 0) {
                *pending = true;
                continue;
            }
            Live each{pid, {}};
            for (const HeldBuffer& held : client->held) {
                const SharedBuffer& buffer = *held.buffer;
                const int32_t before = buffer.saved;
                if (!buffer.writtenAt(before)) continue;
                *pending = true;
                // The text runs from the buffer's start without a gap: when the byte
                // `enough` past the saved part is not written yet, less than that waits.
                // Two reads per buffer, however much waits; what is left near the buffer's
                // end goes with its hand-back.
                const int32_t enough = static_cast<int32_t>(std::min<size_t>(
                        kEarlyFlushBytes, static_cast<size_t>(buffer.size()) / 16));
                if (before > buffer.size() - enough || !buffer.writtenAt(before + enough - 1))
                    continue;
                each.buffers.push_back(held.buffer);
            }
            if (each.buffers.empty()) continue;
            mSaving.insert(pid);
            live.push_back(std::move(each));
        }
    }
    // Live saves without a state record: the periodic flush writes that. A service killed
    // now leaves a file that holds more of a buffer than its record says; its next run
    // then skips the lines the file already ends with.
    size_t saved = 0;
    for (Live& each : live) {
        for (const std::shared_ptr<SharedBuffer>& buffer : each.buffers) {
            const int32_t before = buffer->saved;
            try {
                appendUnsaved(each.pid, *buffer, true, false);
            } catch (const std::bad_alloc&) {
                // Held still: its hand-back saves it.
                logEvent("pid %d: memory ran short while saving a buffer early",
                         static_cast<int>(each.pid));
            }
            saved += static_cast<size_t>(buffer->saved - before);
        }
        releaseSaving(each.pid);
    }
    return saved;
}

}  // namespace cameralogd
