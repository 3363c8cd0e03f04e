// Taking back a buffer that an earlier run handed out: its memory file, the record's entry,
// the holder (pid and start time) and the size are checked before it joins the book.
#include "buffer_book.h"

#include <algorithm>
#include <string>

#include "event_log.h"
#include "events_file.h"

namespace cameralogd {

namespace {

// Buffers of earlier instances one process may hand back in its life.
constexpr size_t kMostAdopted = 16;

}  // namespace

Refusal BufferBook::adoptBookLocked(const Caller& caller, const CameraLogBuffer& record,
                                    SharedBuffer::Origin* origin, std::string* why) {
    *origin = SharedBuffer::Origin::kForeign;
    if (record.fds.empty()) {
        *why = "no such buffer";
        return Refusal::kNotHeld;
    }
    std::shared_ptr<SharedBuffer> buffer = SharedBuffer::adopt(record.fds[0].get(), origin, why);
    if (buffer == nullptr) {
        if (*origin == SharedBuffer::Origin::kOwn) *why = "no such buffer";
        return Refusal::kNotHeld;
    }
    Client* client = clientBookLocked(caller, true);
    if (client->adopted.count(buffer->key()) != 0) {
        *why = "that buffer was taken back already";
        return Refusal::kNotHeld;
    }
    if (client->adopted.size() >= kMostAdopted) {
        *why = "too many buffers of earlier runs";
        return Refusal::kNotHeld;
    }
    // Only what the last run recorded as handed out, to that holder, at that size: a memory
    // file merely named like a buffer, or one taken from its holder, saves nothing.
    auto part = mLastRun.find(buffer->key());
    if (part == mLastRun.end()) {
        *why = "no earlier run handed out that buffer";
        return Refusal::kNotHeld;
    }
    if (part->second.pid != caller.pid || part->second.startTime != client->startTime) {
        *why = "another process holds it";
        return Refusal::kNotHolder;
    }
    if (part->second.size != 0 && part->second.size != buffer->size()) {
        *why = "it was handed out at " + std::to_string(part->second.size) + " bytes, not " +
               std::to_string(buffer->size());
        return Refusal::kNotHeld;
    }
    buffer->saved = std::min(part->second.saved, buffer->size());
    mLastRun.erase(part);
    client->adopted.insert(buffer->key());
    logEvent("pid %d handed back a buffer of an earlier run; saving it from byte %d",
             static_cast<int>(caller.pid), buffer->saved);
    recordEvent(kesu::EventRecord(kesu::event::kAdopted)
                        .add(kesu::event::kPid, static_cast<int64_t>(caller.pid))
                        .add(kesu::event::kBuffer, static_cast<int64_t>(record.bufferId))
                        .add(kesu::event::kFrom, static_cast<int64_t>(buffer->saved)));
    queueBookLocked(Job::save(*client, std::move(buffer), Job::Save::kResumed), false);
    return Refusal::kNone;
}

}  // namespace cameralogd
