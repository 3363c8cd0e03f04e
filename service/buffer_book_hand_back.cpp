#include "buffer_book.h"

#include <string>

#include "event_log.h"

namespace cameralogd {

Refusal BufferBook::takeBack(const Caller& caller, const CameraLogBuffer& record,
                             std::string* why) {
    Refusal result = Refusal::kNone;
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped) return Refusal::kStopped;
        Client* client = clientLocked(caller, false);
        size_t position = 0;
        if (client != nullptr) {
            while (position < client->held.size() && client->held[position].id != record.bufferId) {
                ++position;
            }
        }
        if (client != nullptr && position < client->held.size()) {
            markBusyLocked(*client);
            finishLocked(*client, position + 1, true, false, true);
        } else if (mIds.count(record.bufferId) != 0) {
            *why = "another process holds it";
            result = Refusal::kNotHolder;
        } else {
            result = adoptLocked(caller, record, why);
        }
        // Every save is queued with mMutex held, so the last ticket is this hand-back's.
        std::lock_guard<std::mutex> queue(mQueueMutex);
        ticket = mLastTicket;
    }
    if (result != Refusal::kNone) {
        logEvent("refused a hand-back of buffer %d from pid %d: %s", record.bufferId,
                 static_cast<int>(caller.pid), why->c_str());
        return result;
    }
    // The caller forgets the buffer once answered: answer only when its text is in the file.
    saveUpTo(ticket);
    {
        std::lock_guard<std::mutex> queue(mQueueMutex);
        if (mUnsaved.erase(ticket) == 0) return Refusal::kNone;
    }
    *why = "its text could not be written yet";
    logEvent(
            "pid %d: buffer %d could not be saved; answered so that the process keeps it "
            "and offers it again",
            static_cast<int>(caller.pid), record.bufferId);
    return Refusal::kNotSaved;
}

void BufferBook::saveUpTo(uint64_t ticket) {
    {
        // Saving here spares the hand-overs to the writer and back. When a save runs
        // already, its runner (the writer, or a serving thread that stops at its own
        // ticket and then wakes the writer) gets to this one in turn.
        std::unique_lock<std::mutex> store(mStoreMutex, std::try_to_lock);
        if (store.owns_lock()) runJobsStoreLocked(ticket, false);
    }
    {
        std::lock_guard<std::mutex> queue(mQueueMutex);
        if (!mJobs.empty()) mQueueCv.notify_one();
    }
    waitForSaved(ticket);
}

void BufferBook::waitForSaved(uint64_t ticket) {
    std::unique_lock<std::mutex> queue(mQueueMutex);
    mRoomCv.wait(queue, [this, ticket] { return mSavedTicket >= ticket; });
}

void BufferBook::markSaved(uint64_t ticket) {
    std::lock_guard<std::mutex> queue(mQueueMutex);
    if (ticket > mSavedTicket) mSavedTicket = ticket;
    mRoomCv.notify_all();
}

}  // namespace cameralogd
