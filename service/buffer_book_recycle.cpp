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
        std::lock_guard<std::mutex> queue(mQueueMutex);
        recycled.swap(mToZero);
    }
    for (Recycled& each : recycled) {
        if (!each.buffer->zero()) continue;
        std::lock_guard<std::mutex> lock(mMutex);
        Client* client = mStopped ? nullptr : mClients.findLife(each.pid, each.serial);
        if (client != nullptr && client->ready.size() < readyPerClient(each.buffer->size())) {
            client->ready.push_back(std::move(each.buffer));
        }
    }
    // Those not kept are let go here, outside the locks.
}

}  // namespace cameralogd
