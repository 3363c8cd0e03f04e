// The camera processes that hold buffers, each known by its pid and a pidfd, so that the
// end of a process is seen even if it never calls again, and a later process with the
// same pid is never taken for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "shared_buffer.h"

namespace cameralogd {

// Owns a pidfd.
class Pidfd {
  public:
    explicit Pidfd(int fd) : mFd(fd) {}
    Pidfd(const Pidfd&) = delete;
    Pidfd& operator=(const Pidfd&) = delete;
    ~Pidfd();

    int get() const { return mFd; }
    // The process has ended (the pidfd is readable).
    bool exited() const;

  private:
    int mFd;
};

struct HeldBuffer {
    int32_t id;
    std::shared_ptr<SharedBuffer> buffer;
};

// One life of one camera process.
struct Client {
    pid_t pid = 0;
    uint64_t serial = 0;           // unique among the lives of all clients
    uint64_t startTime = 0;        // of the process, as its state record names it
    std::shared_ptr<Pidfd> pidfd;  // null when none could be had
    int32_t handedOut = 0;         // buffers handed to it so far
    // Until then its held buffer is flushed early: it exchanged one within the last second.
    std::chrono::steady_clock::time_point busyUntil{};
    std::deque<HeldBuffer> held;  // in the order they were handed out
    // Buffers it handed back, zeroed, to be handed to it again (and to no other process).
    std::vector<std::shared_ptr<SharedBuffer>> ready;
    // Buffers of earlier instances of the service that it handed back.
    std::set<FileKey> adopted;
    // Its last hand-back answered as saved, by memory file and id: offered again (that
    // answer was lost), it is refused as saved already.
    bool answered = false;
    FileKey answeredKey;
    int32_t answeredId = 0;
};

// A pidfd to watch and the pid it belongs to.
struct Watch {
    pid_t pid;
    std::shared_ptr<Pidfd> pidfd;
};

class ClientTracker {
  public:
    // The record of pid, which is that process while its pidfd shows it running. A record
    // whose process has ended is taken out and given to the caller in *ended instead, and
    // null returned.
    Client* find(pid_t pid, std::unique_ptr<Client>* ended);
    Client* add(pid_t pid, std::shared_ptr<Pidfd> pidfd);
    // The record of pid if it is the life `serial`.
    Client* findLife(pid_t pid, uint64_t serial);
    template <class F>
    void forEach(F f) {
        for (auto& entry : mClients)
            f(*entry.second);
    }
    template <class F>
    void forEach(F f) const {
        for (const auto& entry : mClients)
            f(static_cast<const Client&>(*entry.second));
    }
    // Takes out the record of pid if it is the one watched through `pidfd`.
    std::unique_ptr<Client> take(pid_t pid, const Pidfd* pidfd);
    std::vector<std::unique_ptr<Client>> takeAll();
    std::vector<Watch> watches() const;
    size_t size() const { return mClients.size(); }

  private:
    std::map<pid_t, std::unique_ptr<Client>> mClients;
};

}  // namespace cameralogd
