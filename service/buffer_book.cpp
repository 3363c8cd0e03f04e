#include "buffer_book.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <limits>

#include "event_log.h"

namespace cameralogd {

BufferBook::BufferBook(const Options& options, LogStore* store)
    : mOptions(options), mStore(store), mChangeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BufferBook::~BufferBook() {
    if (mChangeFd >= 0) close(mChangeFd);
}

int32_t BufferBook::newIdLocked() {
    // Unique among the buffers held; 0 and negative ids are never used.
    do {
        mLastId = mLastId == std::numeric_limits<int32_t>::max() ? 1 : mLastId + 1;
    } while (mIds.count(mLastId) != 0);
    return mLastId;
}

void BufferBook::finishLocked(Client& client, size_t count) {
    for (size_t i = 0; i < count && !client.held.empty(); ++i) {
        HeldBuffer& held = client.held.front();
        std::string text = held.buffer->text();
        // A text cut short (the process ended mid-line) still ends its last line, so that
        // the next buffer's first line starts on a line of its own.
        if (!text.empty() && text.back() != '\n') text += '\n';
        mStore->append(client.pid, text);
        mIds.erase(held.id);
        client.held.pop_front();
    }
}

void BufferBook::endClientLocked(std::unique_ptr<Client> client, const char* why) {
    if (client == nullptr) return;
    const size_t held = client->held.size();
    finishLocked(*client, held);
    logEvent("pid %d %s; saved %zu held buffer(s), %d handed out in all",
             static_cast<int>(client->pid), why, held, client->handedOut);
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
    logEvent("pid %d is a new client, writing to %s", static_cast<int>(caller.pid),
             LogStore::fileName(caller.pid).c_str());
    const uint64_t one = 1;
    if (mChangeFd >= 0 && write(mChangeFd, &one, sizeof(one)) < 0) {
        // The counter is non-zero already: the watcher wakes anyway.
    }
    return client;
}

Refusal BufferBook::handOut(const Caller& caller, CameraLogBuffer* out) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return Refusal::kStopped;
    Client* client = clientLocked(caller, true);
    finishLocked(*client, client->held.size());
    if (client->held.size() >= mOptions.maxBuffers) return Refusal::kAtLimit;

    int fd = -1;
    std::string error;
    std::unique_ptr<SharedBuffer> buffer = SharedBuffer::create(mOptions.bufferSize, &fd, &error);
    if (buffer == nullptr) {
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

Refusal BufferBook::takeBack(const Caller& caller, int32_t bufferId) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return Refusal::kStopped;
    Client* client = clientLocked(caller, false);
    const bool known = mIds.count(bufferId) != 0;
    size_t position = 0;
    if (client != nullptr) {
        while (position < client->held.size() && client->held[position].id != bufferId) {
            ++position;
        }
    }
    if (client == nullptr || position == client->held.size()) {
        logEvent("refused a hand-back of buffer %d from pid %d: %s", bufferId,
                 static_cast<int>(caller.pid),
                 known ? "another process holds it" : "no such buffer");
        return known ? Refusal::kNotHolder : Refusal::kNotHeld;
    }
    finishLocked(*client, position + 1);
    return Refusal::kNone;
}

void BufferBook::processEnded(pid_t pid, const Pidfd* pidfd) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return;
    endClientLocked(mClients.take(pid, pidfd), "ended");
}

size_t BufferBook::stop() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return 0;
    mStopped = true;
    size_t saved = 0;
    for (std::unique_ptr<Client>& client : mClients.takeAll()) {
        saved += client->held.size();
        finishLocked(*client, client->held.size());
    }
    return saved;
}

std::vector<Watch> BufferBook::watches() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClients.watches();
}

}  // namespace cameralogd
