// Saves while a buffer is held: the live flush of every held buffer's whole lines, the
// follower's flush of the buffers with new text, and the writer's early flushes of busy
// processes' buffers between their exchanges.
#include "buffer_book.h"

#include <algorithm>
#include <limits>
#include <vector>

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
    // The saved counts are the store's.
    kesu::MutexLock store(mStoreMutex);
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
            if (!held.buffer->writtenAt(held.buffer->saved)) continue;
            queueBookLocked(Job::save(*client, held.buffer, Job::Save::kLiveFlush));
            queued = true;
        }
    }
    return queued;
}

size_t BufferBook::earlyFlush(bool* pending) {
    *pending = false;
    constexpr size_t kNotLooked = std::numeric_limits<size_t>::max();
    kesu::MutexLock store(mStoreMutex);
    struct Live {
        pid_t pid;
        std::shared_ptr<SharedBuffer> buffer;
    };
    std::vector<Live> live;
    {
        // Held buffers and the queue are both changed under mBookMutex: with an empty queue,
        // every earlier buffer of these holders is saved, and no later one can be saved
        // before this pass ends, since saves need mStoreMutex.
        kesu::MutexLock lock(mBookMutex);
        if (mStopped) return kNotLooked;
        {
            kesu::MutexLock queue(mQueueMutex);
            if (!mJobs.empty()) return kNotLooked;
        }
        const Clock::time_point now = Clock::now();
        mClients.forEach([&](Client& client) {
            if (client.busyUntil <= now) return;
            for (const HeldBuffer& held : client.held)
                live.push_back(Live{client.pid, held.buffer});
        });
    }
    // Live saves without a state record: the periodic flush writes that. A service killed
    // now leaves a file that holds more of a buffer than its record says; its next run
    // then skips the lines the file already ends with.
    size_t saved = 0;
    for (Live& each : live) {
        const SharedBuffer& buffer = *each.buffer;
        const int32_t before = buffer.saved;
        if (!buffer.writtenAt(before)) continue;
        *pending = true;
        // The text runs from the buffer's start without a gap: when the byte `enough` past
        // the saved part is not written yet, less than that waits. Two reads per buffer,
        // however much waits; what is left near the buffer's end goes with its hand-back.
        const int32_t enough = static_cast<int32_t>(
                std::min<size_t>(kEarlyFlushBytes, static_cast<size_t>(buffer.size()) / 16));
        if (before > buffer.size() - enough || !buffer.writtenAt(before + enough - 1)) continue;
        appendUnsavedStoreLocked(each.pid, *each.buffer, true, false);
        saved += static_cast<size_t>(each.buffer->saved - before);
    }
    return saved;
}

}  // namespace cameralogd
