#include "buffer_book.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <kesu/camera_log_files.h>

#include "event_log.h"

namespace cameralogd {

namespace {

// Fresh buffers kept ready for a process's first request.
constexpr size_t kFreshReady = 2;
// Zeroed buffers kept for each process that handed one back: up to kSmallRecycled bytes,
// two, so that one is ready while the last one handed back is being zeroed; larger ones
// are exchanged too seldom for that to matter.
constexpr int32_t kSmallRecycled = 1 << 20;
size_t readyPerClient(int32_t bufferSize) {
    return bufferSize <= kSmallRecycled ? 2 : 1;
}
// Queued saves of handed-back buffers beyond which a hand-back waits for the writer, so
// that a slow disk bounds the memory the queue holds.
constexpr size_t kMostFinalJobs = 16;
// Buffers of earlier instances one process may hand back in its life.
constexpr size_t kMostAdopted = 16;
// A process that exchanged a buffer this recently is busy: its held buffer fills fast.
constexpr std::chrono::seconds kBusyFor(1);
// How often the writer, when it has nothing else to do, appends the new whole lines of busy
// processes' held buffers. Short enough that a hand-back (a 256 KiB buffer fills in a few
// milliseconds) finds little left to write; each pass costs a few system calls per buffer.
constexpr std::chrono::microseconds kEarlyFlushPeriod(500);

}  // namespace

BufferBook::BufferBook(const Options& options, LogStore* store, int stateDirFd,
                       std::string stateName)
    : mOptions(options),
      mStore(store),
      mStateDirFd(stateDirFd),
      mStateName(std::move(stateName)),
      mChangeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BufferBook::~BufferBook() {
    stop();
    if (mChangeFd >= 0) close(mChangeFd);
}

void BufferBook::keepRecord() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mKeepRecord = true;
    mWake = true;
    mQueueCv.notify_one();
}

void BufferBook::start() {
    SavedParts earlier;
    if (mStateDirFd >= 0) earlier = loadState(mStateDirFd, mStateName.c_str());
    // Parts of holders that are gone cannot come back.
    for (auto it = earlier.begin(); it != earlier.end();) {
        if (processStartTime(it->second.pid) != it->second.startTime) {
            it = earlier.erase(it);
        } else {
            ++it;
        }
    }
    if (!earlier.empty()) {
        logEvent(
                "the last run saved part of %zu buffer(s) still held; their hand-backs save "
                "the rest",
                earlier.size());
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEarlier = std::move(earlier);
    }
    // The record as loaded is rewritten once keepRecord() lets the writer: that drops what
    // was invalid or is gone.
    mLastState = "\n";
    std::thread writer([this] { writerLoop(); });
    mWriter = std::move(writer);
}

int32_t BufferBook::newIdLocked() {
    // Unique among the buffers held; 0 and negative ids are never used.
    do {
        mLastId = mLastId == std::numeric_limits<int32_t>::max() ? 1 : mLastId + 1;
    } while (mIds.count(mLastId) != 0);
    return mLastId;
}

void BufferBook::queueLocked(Job job, bool wake) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    job.ticket = ++mLastTicket;
    if (job.kind == Job::Kind::kSave && !job.live) ++mFinalJobs;
    if (job.flush) ++mFlushJobs;
    mJobs.push_back(std::move(job));
    if (wake) mQueueCv.notify_one();
}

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

void BufferBook::finishLocked(Client& client, size_t count, bool recycle, bool wake) {
    for (size_t i = 0; i < count && !client.held.empty(); ++i) {
        HeldBuffer& held = client.held.front();
        Job job;
        job.pid = client.pid;
        job.serial = client.serial;
        job.startTime = client.startTime;
        job.buffer = std::move(held.buffer);
        job.recycle = recycle;
        queueLocked(std::move(job), wake);
        mIds.erase(held.id);
        client.held.pop_front();
    }
}

void BufferBook::endClientLocked(std::unique_ptr<Client> client, const char* why) {
    if (client == nullptr) return;
    const size_t held = client->held.size();
    finishLocked(*client, held, false);
    // Said once its text is on disk.
    Job note;
    note.kind = Job::Kind::kNote;
    note.note = "pid " + std::to_string(client->pid) + " " + why + "; saved " +
                std::to_string(held) + " held buffer(s), " + std::to_string(client->handedOut) +
                " handed out in all";
    queueLocked(std::move(note));
}

Client* BufferBook::clientLocked(const Caller& caller, bool create) {
    std::unique_ptr<Client> ended;
    Client* client = mClients.find(caller.pid, &ended);
    endClientLocked(std::move(ended), "ended (its pid is in use again)");
    if (client != nullptr || !create) return client;

    const int fd = caller.openPidfd ? caller.openPidfd() : -1;
    std::shared_ptr<Pidfd> pidfd;
    if (fd >= 0) {
        pidfd = std::make_shared<Pidfd>(fd);
    } else {
        logEvent("no pidfd for pid %d: its end will be seen at its next call or at stop",
                 static_cast<int>(caller.pid));
    }
    client = mClients.add(caller.pid, std::move(pidfd));
    client->serial = ++mLastSerial;
    client->startTime = processStartTime(caller.pid);
    logEvent("pid %d is a new client, writing to %s", static_cast<int>(caller.pid),
             kesu::cameraLogFileName(caller.pid).c_str());
    const uint64_t one = 1;
    if (mChangeFd >= 0 && write(mChangeFd, &one, sizeof(one)) < 0) {
        // The counter is non-zero already: the watcher wakes anyway.
    }
    return client;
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
            finishLocked(*client, position + 1, true, false);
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
    return Refusal::kNone;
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

void BufferBook::waitForRoom() {
    // A buffer request may be answered while the saves it queued wait for the writer, but
    // not so far ahead that the queue grows without bound: at most kMostFinalJobs plus one
    // per serving thread.
    std::unique_lock<std::mutex> queue(mQueueMutex);
    mRoomCv.wait(queue, [this] { return mFinalJobs <= kMostFinalJobs; });
}

void BufferBook::processEnded(pid_t pid, const Pidfd* pidfd) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return;
    endClientLocked(mClients.take(pid, pidfd), "ended");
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

size_t BufferBook::stop() {
    size_t saved = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped) return 0;
        mStopped = true;
        for (std::unique_ptr<Client>& client : mClients.takeAll()) {
            // A holder that is gone cannot write any more: all of its text is final.
            const bool live = client->pidfd == nullptr || !client->pidfd->exited();
            for (HeldBuffer& held : client->held) {
                Job job;
                job.pid = client->pid;
                job.serial = client->serial;
                job.startTime = client->startTime;
                job.buffer = std::move(held.buffer);
                job.live = live;
                queueLocked(std::move(job));
                ++saved;
            }
        }
        mFresh.clear();
        Job quit;
        quit.kind = Job::Kind::kQuit;
        queueLocked(std::move(quit));
    }
    if (mWriter.joinable()) mWriter.join();
    return saved;
}

std::vector<Watch> BufferBook::watches() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClients.watches();
}

// ---- Saving: the writer thread, and serving threads that save their own hand-back ----

void BufferBook::writerLoop() {
    bool idleDue = true;
    for (;;) {
        std::unique_lock<std::mutex> queue(mQueueMutex);
        if (mStateDue) {
            // The record follows each live flush even when the writer is never idle, so
            // that a killed service leaves what its flushes saved.
            mStateDue = false;
            queue.unlock();
            std::lock_guard<std::mutex> store(mStoreMutex);
            writeStateStoreLocked();
            continue;
        }
        if (!mToZero.empty()) {
            queue.unlock();
            zeroRecycled();
            continue;
        }
        if (!mJobs.empty()) {
            queue.unlock();
            // One job per turn, so that a serving thread can take the store in between.
            std::lock_guard<std::mutex> store(mStoreMutex);
            if (runJobsStoreLocked(std::numeric_limits<uint64_t>::max(), true)) break;
            idleDue = true;
            continue;
        }
        if (mWake || idleDue) {
            mWake = false;
            idleDue = false;
            queue.unlock();
            idle();
            continue;
        }
        // Nothing to do: sleep until there is, waking for early flushes only while a
        // process is busy, so that an idle service stays asleep.
        const auto work = [this] {
            return !mJobs.empty() || mWake || mStateDue || !mToZero.empty();
        };
        if (mBusyUntil > Clock::now()) {
            if (!mQueueCv.wait_for(queue, kEarlyFlushPeriod, work)) {
                queue.unlock();
                earlyFlush();
            }
        } else {
            mQueueCv.wait(queue, [&] { return work() || mBusyUntil > Clock::now(); });
        }
    }
    idle();
}

bool BufferBook::runJobsStoreLocked(uint64_t upTo, bool one) {
    for (;;) {
        Job job;
        {
            std::lock_guard<std::mutex> queue(mQueueMutex);
            if (mJobs.empty() || mJobs.front().ticket > upTo) return false;
            job = std::move(mJobs.front());
            mJobs.pop_front();
        }
        if (job.kind == Job::Kind::kQuit) {
            markSaved(job.ticket);
            return true;
        }
        if (job.kind == Job::Kind::kNote) {
            logEvent("%s", job.note.c_str());
            markSaved(job.ticket);
        } else {
            saveStoreLocked(job);
            std::lock_guard<std::mutex> queue(mQueueMutex);
            if (!job.live) --mFinalJobs;
            if (job.flush && --mFlushJobs == 0) {
                mStateDue = true;
                mQueueCv.notify_one();
            }
            mRoomCv.notify_all();
        }
        if (one) return false;
    }
}

void BufferBook::appendUnsavedStoreLocked(pid_t pid, SharedBuffer& buffer, bool live,
                                          bool resumed) {
    // Written from the mapping itself: no copy of up to a whole buffer per save.
    std::string_view text = buffer.textViewFrom(buffer.saved, live);
    buffer.saved += static_cast<int32_t>(text.size());
    // A text cut short (the process ended mid-line) still ends its last line, so that the
    // next buffer's first line starts on a line of its own.
    std::string ended;
    if (!live && !text.empty() && text.back() != '\n') {
        ended.reserve(text.size() + 1);
        ended.append(text);
        ended += '\n';
        text = ended;
    }
    // Saved once whatever the outcome: a failed write is reported by the store, and the
    // text is not tried again, which could duplicate what did reach the file.
    mStore->append(pid, text, resumed);
}

void BufferBook::saveStoreLocked(Job& job) {
    SharedBuffer& buffer = *job.buffer;
    appendUnsavedStoreLocked(job.pid, buffer, job.live, job.resumed);
    if (job.resumed) {
        // Its part in the record of the last run is done: the writer rewrites the record.
        std::lock_guard<std::mutex> queue(mQueueMutex);
        mWake = true;
        mQueueCv.notify_one();
    }

    if (job.live) {
        markSaved(job.ticket);
        if (buffer.saved > 0)
            mParts[buffer.key()] = SavedPart{job.pid, job.startTime, buffer.saved};
        return;
    }
    // A recycled buffer keeps its memory file: the record must not name it with this life's
    // offset once the next life can begin, so it is rewritten before the buffer is reused.
    if (mParts.erase(buffer.key()) != 0) writeStateStoreLocked();
    if (job.recycle) {
        // Zeroed by the writer after the answer (a 256 KiB memset of memory that the holder
        // just wrote costs tens of microseconds); meanwhile the process's next request gets
        // its other ready buffer.
        buffer.saved = 0;
        std::lock_guard<std::mutex> queue(mQueueMutex);
        mToZero.push_back(Recycled{job.pid, job.serial, std::move(job.buffer)});
        mQueueCv.notify_one();
    }
    markSaved(job.ticket);
}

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

void BufferBook::writeStateStoreLocked() {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mKeepRecord) return;
    }
    SavedParts parts = mParts;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        parts.insert(mEarlier.begin(), mEarlier.end());
    }
    const std::string state = formatState(parts);
    if (mStateDirFd >= 0 && state != mLastState &&
        storeState(mStateDirFd, mStateName.c_str(), state)) {
        mLastState = state;
    }
}

void BufferBook::idle() {
    {
        std::lock_guard<std::mutex> store(mStoreMutex);
        writeStateStoreLocked();
    }
    bool stopped = false;
    size_t fresh = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        stopped = mStopped;
        fresh = mFresh.size();
    }
    // Large buffers are not kept idle: they would hold their size in memory for nothing.
    for (; !stopped && mOptions.bufferSize <= kPrefaultLimit && fresh < kFreshReady; ++fresh) {
        std::string error;
        std::shared_ptr<SharedBuffer> buffer = SharedBuffer::create(mOptions.bufferSize, &error);
        if (buffer == nullptr) break;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped || mFresh.size() >= kFreshReady) break;
        mFresh.push_back(std::move(buffer));
    }
}

}  // namespace cameralogd
