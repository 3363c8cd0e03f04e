// Recycling: handed-back buffers zeroed on the writer thread and kept ready for the
// process that held them.
#include "buffer_book.h"

#include <vector>

namespace cameralogd {

namespace {

// Zeroed buffers kept for each process that handed one back: up to kSmallRecycled bytes,
// two, so that one is ready while the last one handed back is being zeroed; larger ones
// are exchanged too seldom for that to matter.
constexpr int32_t kSmallRecycled = 1 << 20;
size_t readyPerClient(int32_t bufferSize) {
    return bufferSize <= kSmallRecycled ? 2 : 1;
}

}  // namespace

void BufferBook::zeroRecycled() {
    std::vector<Recycled> recycled;
    {
        kesu::MutexLock queue(mQueueMutex);
        recycled.swap(mToZero);
    }
    std::vector<FileKey> dropped;
    for (Recycled& each : recycled) {
        if (!each.buffer->zero()) continue;
        kesu::MutexLock lock(mBookMutex);
        Client* client = mStopped ? nullptr : mClients.findLife(each.pid, each.serial);
        if (client != nullptr && client->ready.size() < readyPerClient(each.buffer->size())) {
            client->ready.push_back(std::move(each.buffer));
        } else {
            dropped.push_back(each.buffer->key());
        }
    }
    if (!dropped.empty()) {
        // Let go: the state record forgets them with its next change.
        kesu::MutexLock store(mStoreMutex);
        for (const FileKey& key : dropped)
            mHandedOut.erase(key);
    }
    // Those not kept are let go here, outside the locks.
}

}  // namespace cameralogd
