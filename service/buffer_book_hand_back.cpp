// A hand-back: whose buffer it is, the refusals and their summaries per kind, a hand-back
// during the stop, and the caller's wait until its text is in the file.
#include "buffer_book.h"

#include <string>

#include "event_log.h"
#include "events_file.h"

namespace cameralogd {

namespace {

// The kind of a refusal: its reason without the numbers in it.
std::string refusalKind(const std::string& why) {
    const size_t digit = why.find_first_of("0123456789");
    std::string kind = why.substr(0, digit);
    while (!kind.empty() && (kind.back() == ' ' || kind.back() == ','))
        kind.pop_back();
    return kind;
}

// The caller's last hand-back answered as saved, offered again by the same id and memory
// file while it holds that file under no other id: the answer was lost on the way.
bool answeredAlready(const Client* client, int32_t id, const FileKey& key) {
    if (client == nullptr || !client->answered || client->answeredId != id ||
        !(client->answeredKey == key)) {
        return false;
    }
    for (const HeldBuffer& held : client->held) {
        if (held.buffer->key() == key) return false;
    }
    return true;
}

}  // namespace

int64_t BufferBook::refusalKey(pid_t pid, const std::string& why) {
    return (static_cast<int64_t>(pid) << 16) |
           static_cast<int64_t>(std::hash<std::string>{}(refusalKind(why)) & 0xffff);
}

Refusal BufferBook::takeBack(const Caller& caller, const CameraLogBuffer& record,
                             std::string* why) {
    // The memory file the record names, if it names one: an earlier run's buffer may carry
    // an id that this run has given to a buffer of its own.
    FileKey handed;
    const bool named = !record.fds.empty() && fileKeyOf(record.fds[0].get(), &handed);
    Refusal result = Refusal::kNone;
    bool savedAlready = false;
    // A hand-back of the memory file the record names: remembered once answered as saved.
    bool remember = false;
    uint64_t ticket = 0;
    bool wanted = false;
    uint64_t serial = 0;
    {
        kesu::MutexLock lock(mBookMutex);
        if (mStopped) {
            lock.unlock();
            return takeBackStopping(caller, record, named, handed, why);
        }
        Client* client = clientBookLocked(caller, false);
        size_t position = 0;
        if (client != nullptr) {
            while (position < client->held.size() && client->held[position].id != record.bufferId)
                ++position;
        }
        const bool heldId = client != nullptr && position < client->held.size();
        if (heldId && (!named || client->held[position].buffer->key() == handed)) {
            // The common case: this run's buffer, by its id and its memory file.
            remember = named;
            markBusyBookLocked(*client);
            finishBookLocked(*client, position + 1, true, false, true);
        } else if (named && answeredAlready(client, record.bufferId, handed)) {
            // Its text is in the file; the caller may still copy what the buffer holds.
            *why = "that buffer was taken back already; its text is saved";
            result = Refusal::kNotHeld;
            savedAlready = true;
        } else if (!named && mIds.count(record.bufferId) != 0) {
            *why = "another process holds it";
            result = Refusal::kNotHolder;
        } else {
            // An earlier run's buffer is taken back by its memory file, whatever its id. Any
            // other descriptor is not believed: a buffer of this run counts by its id alone.
            SharedBuffer::Origin origin = SharedBuffer::Origin::kForeign;
            result = adoptBookLocked(caller, record, &origin, why);
            remember = result == Refusal::kNone && origin == SharedBuffer::Origin::kEarlier;
            if (origin != SharedBuffer::Origin::kEarlier && heldId) {
                result = Refusal::kNone;
                markBusyBookLocked(*client);
                finishBookLocked(*client, position + 1, true, false);
            } else if (origin != SharedBuffer::Origin::kEarlier &&
                       mIds.count(record.bufferId) != 0) {
                *why = "another process holds it";
                result = Refusal::kNotHolder;
            }
        }
        if (remember) {
            Client* holder = clientBookLocked(caller, false);
            if (holder != nullptr) serial = holder->serial;
        }
        // Every save is queued with mBookMutex held, so the last ticket is this hand-back's.
        // From now on the writer leaves this process's saves to this thread (see saveUpTo).
        kesu::MutexLock queue(mQueueMutex);
        ticket = mLastTicket;
        // The table holds more marks than there are serving threads; unmarked, the writer
        // saves the process's jobs and this thread waits for them.
        if (result == Refusal::kNone) wanted = mWanted.insert(caller.pid);
    }
    const std::string pid = std::to_string(caller.pid);
    if (result != Refusal::kNone) {
        // A process that keeps offering refused buffers gets one line per kind of refusal,
        // then a summary.
        kesu::EventRecord refused(kesu::event::kRefused);
        refused.add(kesu::event::kPid, static_cast<int64_t>(caller.pid))
                .add(kesu::event::kBuffer, static_cast<int64_t>(record.bufferId));
        if (savedAlready) refused.add(kesu::event::kSaved, int64_t{1});
        kesu::EventRecord summary = refused;
        summary.add(kesu::event::kWhy, refusalKind(*why));
        if (mRefusedHandBacks.countIsFirst(
                    refusalKey(caller.pid, *why), "refused ",
                    " hand-back(s) from pid " + pid + " (" + refusalKind(*why) + ")", summary)) {
            logEvent("refused a hand-back of buffer %d from pid %d: %s", record.bufferId,
                     static_cast<int>(caller.pid), why->c_str());
            recordEvent(refused.add(kesu::event::kWhy, *why).addNumber(kesu::event::kCount, 1));
        }
        return result;
    }
    // The caller forgets the buffer once answered: answer only when its text is in the file.
    saveUpTo(caller.pid, ticket, wanted);
    {
        kesu::MutexLock queue(mQueueMutex);
        if (mUnsaved.erase(ticket) == 0) {
            queue.unlock();
            mUnsavedHandBacks.end(caller.pid);
            if (serial != 0) {
                kesu::MutexLock lock(mBookMutex);
                Client* client = mClients.findLife(caller.pid, serial);
                if (client != nullptr) {
                    client->answered = true;
                    client->answeredKey = handed;
                    client->answeredId = record.bufferId;
                }
            }
            return Refusal::kNone;
        }
    }
    *why = "its text could not be written yet";
    kesu::EventRecord notSaved(kesu::event::kNotSaved);
    notSaved.add(kesu::event::kPid, static_cast<int64_t>(caller.pid))
            .add(kesu::event::kBuffer, static_cast<int64_t>(record.bufferId));
    if (mUnsavedHandBacks.countIsFirst(caller.pid, "pid " + pid + ": ",
                                       " offered buffer(s) could not be saved and were answered so "
                                       "that the process keeps them",
                                       notSaved)) {
        recordEvent(kesu::EventRecord(notSaved).addNumber(kesu::event::kCount, 1));
        logEvent(
                "pid %d: buffer %d could not be saved; answered so that the process keeps it "
                "and offers it again",
                static_cast<int>(caller.pid), record.bufferId);
    }
    return Refusal::kNotSaved;
}

Refusal BufferBook::takeBackStopping(const Caller& caller, const CameraLogBuffer& record,
                                     bool named, const FileKey& handed, std::string* why) {
    kesu::MutexLock lock(mBookMutex);
    auto held = mStopHeld.begin();
    while (held != mStopHeld.end() &&
           (held->pid != caller.pid || held->id != record.bufferId || held->buffer == nullptr ||
            (named && !(held->buffer->key() == handed))))
        ++held;
    if (held == mStopHeld.end()) {
        // An earlier run's buffer is the next run's to take back, by the record this stop
        // leaves: the holder keeps it meanwhile rather than copy text that run may have saved.
        auto last = named ? mLastRun.find(handed) : mLastRun.end();
        if (last != mLastRun.end() && last->second.pid == caller.pid) {
            *why = "the service is stopping; offer it to the next run";
            return Refusal::kNotSaved;
        }
        return Refusal::kStopped;
    }
    const std::shared_ptr<SharedBuffer> buffer = std::move(held->buffer);
    const uint64_t ticket = held->ticket;
    const uint64_t startTime = held->startTime;
    lock.unlock();
    // The stop saved its whole lines (and what came before it); then the rest, once, in
    // the process's turn.
    waitForSaved(ticket);
    claimSaving(caller.pid, true);
    bool whole = false;
    try {
        whole = appendUnsaved(caller.pid, *buffer, false, false);
    } catch (const std::bad_alloc&) {
        // Not saved: its holder keeps it.
    }
    {
        kesu::MutexLock store(mStoreMutex);
        if (whole) {
            mHandedOut.erase(buffer->key());
        } else {
            mHandedOut[buffer->key()] =
                    SavedPart{caller.pid, startTime, buffer->saved, buffer->size()};
        }
        writeStateStoreLocked();
    }
    releaseSaving(caller.pid);
    if (whole) return Refusal::kNone;
    *why = "its text could not be written yet";
    return Refusal::kNotSaved;
}

void BufferBook::saveUpTo(pid_t pid, uint64_t ticket, bool wanted) {
    // Saved on this thread, which spares the hand-overs to the writer and back: the
    // process's jobs up to this one, in order, while other processes save on their own
    // threads. One that runs elsewhere already (the writer took it before this thread
    // wanted them, or an early flush writes the process's held buffer) is waited for.
    kesu::MutexLock queue(mQueueMutex);
    while (ticketPendingQueueLocked(ticket)) {
        const auto next = findJobQueueLocked(pid, ticket);
        if (next == mJobs.end()) {
            queue.wait(mRoomCv);
            continue;
        }
        Job job = takeJobQueueLocked(next);
        queue.unlock();
        runJob(job);
        queue.lock();
    }
    // What was queued after this save is the writer's.
    if (wanted) mWanted.eraseOne(pid);
    if (!mJobs.empty()) mQueueCv.notify_one();
}

void BufferBook::waitForSaved(uint64_t ticket) {
    kesu::MutexLock queue(mQueueMutex);
    while (ticketPendingQueueLocked(ticket))
        queue.wait(mRoomCv);
}

}  // namespace cameralogd
