#include "buffer_book.h"

#include <algorithm>
#include <string>

#include "event_log.h"

namespace cameralogd {

namespace {

// Buffers of earlier instances one process may hand back in its life.
constexpr size_t kMostAdopted = 16;

}  // namespace

Refusal BufferBook::adoptLocked(const Caller& caller, const CameraLogBuffer& record,
                                std::string* why) {
    if (record.fds.empty()) {
        *why = "no such buffer";
        return Refusal::kNotHeld;
    }
    SharedBuffer::Origin origin = SharedBuffer::Origin::kForeign;
    std::shared_ptr<SharedBuffer> buffer = SharedBuffer::adopt(record.fds[0].get(), &origin, why);
    if (buffer == nullptr) {
        if (origin == SharedBuffer::Origin::kOwn) *why = "no such buffer";
        return Refusal::kNotHeld;
    }
    Client* client = clientLocked(caller, true);
    if (client->adopted.count(buffer->key()) != 0) {
        *why = "that buffer was taken back already";
        return Refusal::kNotHeld;
    }
    if (client->adopted.size() >= kMostAdopted) {
        *why = "too many buffers of earlier runs";
        return Refusal::kNotHeld;
    }
    auto part = mEarlier.find(buffer->key());
    if (part != mEarlier.end()) {
        // The last run saved part of it for its holder: only that process may hand it back.
        if (part->second.pid != caller.pid || part->second.startTime != client->startTime) {
            *why = "another process holds it";
            return Refusal::kNotHolder;
        }
        buffer->saved = std::min(part->second.saved, buffer->size());
        mEarlier.erase(part);
    }
    client->adopted.insert(buffer->key());
    logEvent("pid %d handed back a buffer of an earlier run; saving it from byte %d",
             static_cast<int>(caller.pid), buffer->saved);
    Job job;
    job.pid = client->pid;
    job.serial = client->serial;
    job.startTime = client->startTime;
    job.buffer = std::move(buffer);
    job.resumed = true;
    queueLocked(std::move(job), false);
    return Refusal::kNone;
}

}  // namespace cameralogd
