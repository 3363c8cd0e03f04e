#include "buffer_book.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "event_log.h"

namespace cameralogd {

namespace {

// Queued saves of handed-back buffers beyond which a hand-back waits for the writer, so
// that a slow disk bounds the memory the queue holds.
constexpr size_t kMostFinalJobs = 16;

}  // namespace

int32_t BufferBook::newIdLocked() {
    // Unique among the buffers held; 0 and negative ids are never used.
    do {
        mLastId = mLastId == std::numeric_limits<int32_t>::max() ? 1 : mLastId + 1;
    } while (mIds.count(mLastId) != 0);
    return mLastId;
}

std::shared_ptr<SharedBuffer> BufferBook::bufferForLocked(Client& client, std::string* error) {
    // Its own zeroed buffer first: a buffer goes back only to the process that held it, so
    // a holder that kept a mapping after its hand-back can write into its own text alone.
    std::shared_ptr<SharedBuffer> buffer;
    if (!client.ready.empty()) {
        buffer = std::move(client.ready.back());
        client.ready.pop_back();
    } else if (!mFresh.empty()) {
        buffer = std::move(mFresh.back());
        mFresh.pop_back();
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mWake = true;
        mQueueCv.notify_one();
    } else {
        buffer = SharedBuffer::create(mOptions.bufferSize, error);
    }
    return buffer;
}

Refusal BufferBook::handOut(const Caller& caller, CameraLogBuffer* out) {
    const Refusal refusal = handOutNow(caller, out);
    waitForRoom();
    return refusal;
}

Refusal BufferBook::handOutNow(const Caller& caller, CameraLogBuffer* out) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return Refusal::kStopped;
    Client* client = clientLocked(caller, true);
    if (!client->held.empty()) markBusyLocked(*client);
    finishLocked(*client, client->held.size(), true);

    std::string error;
    std::shared_ptr<SharedBuffer> buffer = bufferForLocked(*client, &error);
    const int fd = buffer != nullptr ? buffer->dupFd() : -1;
    if (fd < 0) {
        if (buffer != nullptr) error = std::string("dup: ") + strerror(errno);
        logEvent("no buffer for pid %d: %s", static_cast<int>(caller.pid), error.c_str());
        return Refusal::kNoBuffer;
    }
    const int32_t id = newIdLocked();
    mIds.insert(id);
    out->bufferId = id;
    out->size = buffer->size();
    out->sequence = client->handedOut++;
    out->fds.clear();
    out->fds.emplace_back(fd);
    out->reserved.clear();
    client->held.push_back(HeldBuffer{id, std::move(buffer)});
    return Refusal::kNone;
}

void BufferBook::waitForRoom() {
    // A buffer request may be answered while the saves it queued wait for the writer, but
    // not so far ahead that the queue grows without bound: at most kMostFinalJobs plus one
    // per serving thread.
    std::unique_lock<std::mutex> queue(mQueueMutex);
    mRoomCv.wait(queue, [this] { return mFinalJobs <= kMostFinalJobs; });
}

}  // namespace cameralogd
