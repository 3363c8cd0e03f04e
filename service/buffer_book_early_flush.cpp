#include "buffer_book.h"

#include <vector>

namespace cameralogd {

namespace {

// A process that exchanged a buffer this recently is busy: its held buffer fills fast.
constexpr std::chrono::seconds kBusyFor(1);

}  // namespace

void BufferBook::markBusyLocked(Client& client) {
    // Without live flushes (--flush-ms 0) text is saved only when a buffer is finished.
    if (mOptions.flushMs == 0) return;
    const Clock::time_point now = Clock::now();
    client.busyUntil = now + kBusyFor;
    std::lock_guard<std::mutex> lock(mQueueMutex);
    // A writer asleep without a deadline wakes to start its early flushes.
    if (mBusyUntil <= now) mQueueCv.notify_one();
    if (client.busyUntil > mBusyUntil) mBusyUntil = client.busyUntil;
}

void BufferBook::flush() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return;
    {
        std::lock_guard<std::mutex> queue(mQueueMutex);
        if (mFlushJobs != 0) return;
    }
    mClients.forEach([this](Client& client) {
        for (const HeldBuffer& held : client.held) {
            Job job;
            job.pid = client.pid;
            job.serial = client.serial;
            job.startTime = client.startTime;
            job.buffer = held.buffer;
            job.live = true;
            job.flush = true;
            queueLocked(std::move(job));
        }
    });
}

void BufferBook::earlyFlush() {
    std::lock_guard<std::mutex> store(mStoreMutex);
    struct Live {
        pid_t pid;
        std::shared_ptr<SharedBuffer> buffer;
    };
    std::vector<Live> live;
    {
        // Held buffers and the queue are both changed under mMutex: with an empty queue,
        // every earlier buffer of these holders is saved, and no later one can be saved
        // before this pass ends, since saves need mStoreMutex.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped) return;
        {
            std::lock_guard<std::mutex> queue(mQueueMutex);
            if (!mJobs.empty()) return;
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
    for (Live& each : live)
        appendUnsavedStoreLocked(each.pid, *each.buffer, true, false);
}

}  // namespace cameralogd
