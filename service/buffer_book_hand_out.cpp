// A buffer request: the buffer the caller held is finished, one is chosen (its own ready
// one, a fresh one, or a new one), recorded in the state record before the answer, and a
// request waits while too many saves are queued.
#include "buffer_book.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "event_log.h"
#include "events_file.h"

namespace cameralogd {

namespace {

// Queued saves of handed-back buffers beyond which a hand-back waits for the writer, so
// that a slow disk bounds the memory the queue holds.
constexpr size_t kMostFinalJobs = 16;

// The summary of hand-outs refused because the state file cannot be written.
constexpr char kUnrecordedHead[] = "no buffer: ";
constexpr char kUnrecordedTail[] = " request(s) refused as the state file cannot be written";

}  // namespace

int32_t BufferBook::newIdBookLocked() {
    // Unique among the buffers held; 0 and negative ids are never used.
    do {
        mLastId = mLastId == std::numeric_limits<int32_t>::max() ? 1 : mLastId + 1;
    } while (mIds.count(mLastId) != 0);
    return mLastId;
}

std::shared_ptr<SharedBuffer> BufferBook::bufferForBookLocked(Client& client, std::string* error) {
    // Its own zeroed buffer first: a buffer goes back only to the process that held it, so
    // a holder that kept a mapping after its hand-back can write into its own text alone.
    std::shared_ptr<SharedBuffer> buffer;
    if (!client.ready.empty()) {
        buffer = std::move(client.ready.back());
        client.ready.pop_back();
    } else if (!mFresh.empty()) {
        buffer = std::move(mFresh.back());
        mFresh.pop_back();
        kesu::MutexLock queue(mQueueMutex);
        mWake = true;
        mQueueCv.notify_one();
    } else {
        buffer = SharedBuffer::create(mOptions.bufferSize, error);
    }
    return buffer;
}

Refusal BufferBook::handOut(const Caller& caller, CameraLogBuffer* out) {
    std::shared_ptr<SharedBuffer> given;
    SavedPart holder;
    Refusal refusal = finishHeldAndHandOut(caller, out, &given, &holder);
    if (refusal == Refusal::kNone && !recordHandOut(*given, holder)) {
        undoHandOut(caller, out->bufferId);
        out->fds.clear();
        refusal = Refusal::kNoBuffer;
    }
    if (refusal == Refusal::kNone) mNoBuffer.end(caller.pid);
    waitForRoom();
    return refusal;
}

void BufferBook::undoHandOut(const Caller& caller, int32_t id) {
    kesu::MutexLock lock(mBookMutex);
    Client* client = clientBookLocked(caller, false);
    if (client == nullptr) return;
    for (auto it = client->held.begin(); it != client->held.end(); ++it) {
        if (it->id != id) continue;
        // Never seen by its process, so still zero: kept for its next request.
        client->ready.push_back(std::move(it->buffer));
        client->held.erase(it);
        mIds.erase(id);
        --client->handedOut;
        return;
    }
}

Refusal BufferBook::finishHeldAndHandOut(const Caller& caller, CameraLogBuffer* out,
                                         std::shared_ptr<SharedBuffer>* given, SavedPart* holder) {
    kesu::MutexLock lock(mBookMutex);
    if (mStopped) return Refusal::kStopped;
    Client* client = clientBookLocked(caller, true);
    const bool wasHolding = !client->held.empty();
    if (wasHolding) markBusyBookLocked(*client);
    finishBookLocked(*client, client->held.size(), true);

    std::string error;
    std::shared_ptr<SharedBuffer> buffer = bufferForBookLocked(*client, &error);
    const int fd = buffer != nullptr ? buffer->dupFd() : -1;
    if (fd < 0) {
        if (buffer != nullptr) error = std::string("dup: ") + strerror(errno);
        kesu::EventRecord noBuffer(kesu::event::kNoBuffer);
        noBuffer.add(kesu::event::kPid, static_cast<int64_t>(caller.pid))
                .add(kesu::event::kWhy, error);
        if (mNoBuffer.countIsFirst(caller.pid,
                                   "no buffer for pid " + std::to_string(caller.pid) + ": ",
                                   " request(s) refused", noBuffer)) {
            logEvent("no buffer for pid %d: %s", static_cast<int>(caller.pid), error.c_str());
            recordEvent(noBuffer.addNumber(kesu::event::kCount, 1));
        }
        return Refusal::kNoBuffer;
    }
    const int32_t id = newIdBookLocked();
    mIds.insert(id);
    out->bufferId = id;
    out->size = buffer->size();
    out->sequence = client->handedOut++;
    out->fds.clear();
    out->fds.emplace_back(fd);
    out->reserved.clear();
    *given = buffer;
    *holder = SavedPart{client->pid, client->startTime, 0, buffer->size()};
    client->held.push_back(HeldBuffer{id, std::move(buffer)});
    // The watch loop flushes only while a client holds a buffer: it is woken when this is
    // the only one, not at every exchange.
    if (!wasHolding) {
        bool others = false;
        mClients.forEach(
                [&](const Client& c) { others = others || (&c != client && !c.held.empty()); });
        if (!others) mChanges.wake();
    }
    return Refusal::kNone;
}

uint64_t BufferBook::takePendingStoreLocked() {
    kesu::MutexLock pending(mRecordMutex);
    for (const PendingRecord& record : mPendingRecords) {
        auto entry = mHandedOut.find(record.key);
        if (entry != mHandedOut.end() && entry->second.pid == record.holder.pid &&
            entry->second.startTime == record.holder.startTime) {
            continue;
        }
        mHandedOut[record.key] = record.holder;
    }
    mPendingRecords.clear();
    return mRecordGeneration;
}

bool BufferBook::recordHandOut(const SharedBuffer& buffer, const SavedPart& holder) {
    uint64_t generation = 0;
    {
        kesu::MutexLock pending(mRecordMutex);
        generation = ++mRecordGeneration;
        mPendingRecords.push_back(PendingRecord{buffer.key(), holder});
    }
    kesu::MutexLock store(mStoreMutex);
    // Written meanwhile by another hand-out that took this one along.
    if (mRecordedGeneration >= generation) return true;
    // A recycled buffer is in the record already, with its holder and nothing saved; a
    // live save may have counted some of its text since.
    auto entry = mHandedOut.find(buffer.key());
    if (entry != mHandedOut.end() && entry->second.pid == holder.pid &&
        entry->second.startTime == holder.startTime) {
        return true;
    }
    const bool had = entry != mHandedOut.end();
    const SavedPart before = had ? entry->second : SavedPart{};
    const uint64_t taken = takePendingStoreLocked();
    if (writeStateStoreLocked()) {
        mRecordedGeneration = std::max(mRecordedGeneration, taken);
        return true;
    }
    // Only this hand-out's entry is taken back: the others' threads find their own not
    // recorded and try themselves.
    if (had) {
        mHandedOut[buffer.key()] = before;
    } else {
        mHandedOut.erase(buffer.key());
    }
    if (mUnrecordedHandOuts.countIsFirst(0, kUnrecordedHead, kUnrecordedTail)) {
        logEvent(
                "no buffer for pid %d: the state file cannot be written, and a later run "
                "would refuse an unrecorded buffer; buffers are refused until it can be "
                "(the library logs to the main log meanwhile)",
                static_cast<int>(holder.pid));
    }
    return false;
}

void BufferBook::waitForRoom() {
    // A buffer request may be answered while the saves it queued wait for the writer, but
    // not so far ahead that the queue grows without bound: at most kMostFinalJobs plus one
    // per serving thread.
    kesu::MutexLock queue(mQueueMutex);
    while (mFinalJobs > kMostFinalJobs)
        queue.wait(mRoomCv);
}

}  // namespace cameralogd
