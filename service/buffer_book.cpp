#include "buffer_book.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <string>

#include <kesu/camera_log_files.h>

#include "event_log.h"

namespace cameralogd {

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

void BufferBook::finishLocked(Client& client, size_t count, bool recycle, bool wake,
                              bool awaitLast) {
    for (size_t i = 0; i < count && !client.held.empty(); ++i) {
        HeldBuffer& held = client.held.front();
        Job job;
        job.pid = client.pid;
        job.serial = client.serial;
        job.startTime = client.startTime;
        job.id = held.id;
        job.buffer = std::move(held.buffer);
        job.recycle = recycle;
        job.awaited = awaitLast && (i + 1 == count || client.held.size() == 1);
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

void BufferBook::processEnded(pid_t pid, const Pidfd* pidfd) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return;
    endClientLocked(mClients.take(pid, pidfd), "ended");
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

}  // namespace cameralogd
