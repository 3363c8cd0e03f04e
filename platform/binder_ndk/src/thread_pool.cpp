// The thread pool: serves this process's services to other processes once started.
//
// The pool's threads take turns at the looper's role. The thread that holds it (the
// leader) accepts connections on every published socket, checks who connects, and reads
// request frames without blocking, so that a slow, silent or idle client holds no serving
// thread. When it finds a complete request and another pool thread is idle, it hands the
// role to that thread and serves the request itself: the request is served by the thread
// that woke for it, and the follower's wake-up is off the call's path. With no idle
// thread it queues the request for the next free thread, starts one within the pool's
// maximum, and keeps polling. A thread that served runs the transaction, writes the reply
// on the same connection, lingers there for the caller's next request, and then gives the
// connection back to the leader and itself back to the pool.
//
// Fair share: each peer (a process, by uid and pid) may hold kMaxConnectionsPerPeer
// connections; all together kMaxConnections. When all are taken, a newcomer takes the
// place of a waiting connection of the peer that holds the most, if that peer holds
// more than the newcomer. A new connection must bring its first whole request within
// kFirstRequestDeadline, a request once begun must be whole within kRequestDeadline, and
// a kept connection may stay idle between requests for kIdleTimeout. A request carries
// at most kMaxRequestData bytes, so that the requests held stay below kMaxConnections x
// kMaxRequestData. Refused and dropped connections are reported at most once per peer
// per kReportInterval: the first with its reason, the rest summed up.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <android/binder_process.h>
#include <kesu/binder_host.h>
#include <kesu/device_dir.h>

#include "remote.h"
#include "transport.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kesu::binder {

namespace {

// Connections open at once, all peers together, and per peer.
constexpr size_t kMaxConnections = 256;
constexpr size_t kMaxConnectionsPerPeer = 16;
// A new connection's first request must arrive whole within this time; a later request,
// within this time of its first byte.
constexpr std::chrono::seconds kFirstRequestDeadline{3};
constexpr std::chrono::seconds kRequestDeadline{3};
// A kept connection with no request for this long is closed (its client reconnects).
constexpr std::chrono::seconds kIdleTimeout{60};
// A reply that the caller does not take within this time is dropped.
constexpr std::chrono::seconds kReplyDeadline{10};
// How long a thread that answered waits on the same connection for the caller's next
// request before it hands the connection back to the leader. Callers often make calls
// in pairs (a lookup and its call, a hand-back and the next request): a request within
// this time is served at once, without the hand-over to the leader and back.
constexpr long kLingerNs = 500'000;
// The first part of that wait, spent reading again without sleeping: the second call of
// a pair follows within a few microseconds, and then costs no wake-up on either side.
constexpr std::chrono::microseconds kLingerSpin{30};
// At most one line per peer per this time about refused or dropped connections.
constexpr std::chrono::seconds kReportInterval{5};
constexpr uint32_t kDefaultMaxThreads = 15;
constexpr int kListenBacklog = 128;

// A random, non-zero token that names one publication of a service.
uint64_t newToken() {
    uint64_t token = 0;
    while (token == 0) {
        if (getrandom(&token, sizeof(token), 0) != static_cast<ssize_t>(sizeof(token))) {
            token = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                    (static_cast<uint64_t>(getpid()) << 32);
        }
    }
    return token;
}

// One service published on its socket. The descriptors close with the object, which
// lives while the leader polls it or a connection to it is served.
struct Publication {
    ~Publication() {
        if (listenFd >= 0) close(listenFd);
        if (lockFd >= 0) close(lockFd);
    }

    std::string instance;
    std::string dir;
    std::string file;
    int listenFd = -1;
    // Held with flock while published, so that one process at a time serves the name and
    // a socket whose lock is free belongs to a server that is gone.
    int lockFd = -1;
    // Guarded by Server::mMutex.
    uint64_t token = 0;
    ndk::SpAIBinder binder;
    bool removed = false;

    // The server's ends of the connections open to this publication, so that a new
    // object behind the name ends them at once: a client trusts a lookup that it made on
    // a connection for as long as that connection stays open.
    void addConnection(int fd) {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connectionFds.push_back(fd);
    }
    void removeConnection(int fd) {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connectionFds.erase(std::remove(connectionFds.begin(), connectionFds.end(), fd),
                            connectionFds.end());
    }
    // Ends every connection for both sides; each is closed by whoever holds it.
    void shutDownConnections() {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (int fd : connectionFds)
            shutdown(fd, SHUT_RDWR);
    }

    // Taken after Server::mMutex, never before it.
    std::mutex connectionsMutex;
    std::vector<int> connectionFds;  // guarded by connectionsMutex
};

// A client process as the server counts it.
struct Peer {
    uid_t uid;
    pid_t pid;
    bool operator<(const Peer& other) const {
        return uid != other.uid ? uid < other.uid : pid < other.pid;
    }
};

// What the leader has not yet said about one peer's refused and dropped connections.
struct PeerReport {
    Clock::time_point windowEnd;
    std::string instance;
    uint64_t refused = 0;
    uint64_t dropped = 0;
};

struct Connection {
    Connection(int socket, const ucred& credentials, std::shared_ptr<Publication> to)
        : fd(socket), peer(credentials), publication(std::move(to)) {
        publication->addConnection(fd);
    }
    ~Connection() {
        publication->removeConnection(fd);
        close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Peer key() const { return Peer{peer.uid, peer.pid}; }

    int fd;
    ucred peer;
    std::shared_ptr<Publication> publication;
    FrameReader request{kRequest};
    // Between two requests of a kept connection: no byte of the next one read yet.
    bool idle = false;
    Clock::time_point deadline = Clock::now() + kFirstRequestDeadline;
    // Set by the serving thread: the reply could not be sent, or the peer closed the
    // connection; the connection is done.
    bool broken = false;
    // Set by the serving thread: the next request was a bad frame, to be reported and
    // dropped.
    bool bad = false;
};

// The transaction that the current thread serves.
struct CallContext {
    pid_t pid;
    uid_t uid;
    int fd;
};
thread_local const CallContext* tCall = nullptr;

class Server {
  public:
    static Server& get() {
        static Server* server = new Server;  // lives until the process ends
        return *server;
    }

    bool setMaxThreads(uint32_t count) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStarted) return false;
        mMaxThreads = count > 0 ? count : 1;
        return true;
    }

    // Starts the first two pool threads, a leader and a follower to hand the first
    // request over to; false when already started (or when no thread can be made, after
    // a line on stderr).
    bool start() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStarted) return false;
        mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (mWakeFd < 0 || !spawnLocked()) {
            fprintf(stderr, "binder: cannot start the thread pool: %s\n", strerror(errno));
            if (mWakeFd >= 0) close(mWakeFd);
            mWakeFd = -1;
            return false;
        }
        mStarted = true;
        if (!spawnLocked()) {
            fprintf(stderr, "binder: cannot start a second serving thread: %s\n", strerror(errno));
        }
        return true;
    }

    bool publish(const std::string& instance, const ndk::SpAIBinder& binder) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mStarted) return true;
        auto it = mPublications.find(instance);
        if (it != mPublications.end()) {
            // A new object behind the same name: binders found before are of the old one,
            // and so are the connections that found them.
            it->second->binder = binder;
            it->second->token = newToken();
            it->second->shutDownConnections();
            return true;
        }
        std::string error;
        std::shared_ptr<Publication> publication = openPublication(instance, &error);
        if (publication == nullptr) {
            fprintf(stderr, "binder: cannot serve %s to other processes: %s\n", instance.c_str(),
                    error.c_str());
            return false;
        }
        publication->binder = binder;
        publication->token = newToken();
        mPublications[instance] = std::move(publication);
        wakeLocked();
        return true;
    }

    void unpublish(const std::string& instance) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPublications.find(instance);
        if (it == mPublications.end()) return;
        Publication& publication = *it->second;
        publication.removed = true;
        unlink((publication.dir + "/" + publication.file).c_str());
        close(publication.lockFd);  // only after the name is gone
        publication.lockFd = -1;
        mPublications.erase(it);
        wakeLocked();
    }

    [[noreturn]] void joinAsWorker() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mJoined;
        }
        poolLoop();
    }

  private:
    using ThreadMain = void (Server::*)();

    struct ThreadStart {
        Server* server;
        ThreadMain main;
    };

    static void* threadEntry(void* arg) {
        std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
        (start->server->*(start->main))();
        return nullptr;
    }

    // A detached thread running `main`; false with errno set when none can be made.
    bool spawn(ThreadMain main) {
        auto* start = new (std::nothrow) ThreadStart{this, main};
        if (start == nullptr) {
            errno = ENOMEM;
            return false;
        }
        pthread_t thread;
        const int rc = pthread_create(&thread, nullptr, threadEntry, start);
        if (rc != 0) {
            delete start;
            errno = rc;
            return false;
        }
        pthread_detach(thread);
        return true;
    }

    // Starts a pool thread, within the maximum: mMaxThreads serving at once and one more
    // for the looper's role (threads that joined the pool come on top). False when none
    // was started.
    bool spawnLocked() {
        if (mThreads >= mMaxThreads + 1) return false;
        if (!spawn(&Server::poolThread)) return false;
        ++mThreads;
        ++mStarting;
        return true;
    }

    // Starts threads for the work that no idle or starting thread will take: the queued
    // requests and a vacant looper's role.
    void spawnForDemandLocked() {
        const size_t demand = mQueue.size() + (mLeading ? 0 : 1);
        while (demand > mIdle + mStarting) {
            if (!spawnLocked()) return;
        }
    }

    void wakeLocked() {
        const uint64_t one = 1;
        if (mWakeFd >= 0 && write(mWakeFd, &one, sizeof(one)) < 0) {
            // The counter is non-zero already: the leader wakes anyway.
        }
    }

    // Takes the name's lock, removes a stale socket of a server that is gone, and binds
    // and listens on a fresh one. Null, with the reason in *error, on failure.
    std::shared_ptr<Publication> openPublication(const std::string& instance, std::string* error) {
        auto publication = std::make_shared<Publication>();
        publication->instance = instance;
        if (!socketFileName(instance.c_str(), &publication->file)) {
            *error = "the name cannot be a socket name";
            return nullptr;
        }
        publication->dir = kesu::deviceSubdir("binder");
        if (publication->dir.empty()) {
            *error = "no private socket folder in " + kesu::deviceDir() + ": " + strerror(errno);
            return nullptr;
        }
        const std::string path = publication->dir + "/" + publication->file;
        const std::string lockPath = publication->dir + "/." + publication->file + ".lock";
        publication->lockFd =
                ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (publication->lockFd < 0) {
            *error = lockPath + ": " + strerror(errno);
            return nullptr;
        }
        if (flock(publication->lockFd, LOCK_EX | LOCK_NB) != 0) {
            *error = errno == EWOULDBLOCK ? "another process serves it"
                                          : std::string("lock: ") + strerror(errno);
            return nullptr;
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                *error = path + " is in the way and is not a socket";
                return nullptr;
            }
            // Its server is gone (the lock was free): nobody can answer on it.
            if (unlink(path.c_str()) != 0) {
                *error = path + ": " + strerror(errno);
                return nullptr;
            }
        }
        SocketAddress address;
        if (!address.set(publication->dir, publication->file)) {
            *error = path + ": " + strerror(errno);
            return nullptr;
        }
        publication->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (publication->listenFd < 0 ||
            bind(publication->listenFd, address.get(), address.length()) != 0 ||
            chmod(path.c_str(), 0600) != 0 || listen(publication->listenFd, kListenBacklog) != 0) {
            *error = path + ": " + strerror(errno);
            unlink(path.c_str());
            return nullptr;
        }
        return publication;
    }

    // ---- Looper ----

    // Looper state: touched only by the thread that holds the looper's role (mLeading).
    // The role is taken and given up under mMutex, which orders all that one leader did
    // before all that the next one does.
    struct LooperState {
        std::vector<std::unique_ptr<Connection>> waiting;  // not with a serving thread
        std::map<Peer, size_t> perPeer;                    // all open, being served too
        size_t open = 0;
        std::map<Peer, PeerReport> reports;
        // Scratch of one round of polling, kept for their memory.
        std::vector<std::shared_ptr<Publication>> publications;
        std::vector<pollfd> fds;
        std::vector<std::unique_ptr<Connection>> ready;  // whole requests found
    };

    // Runs the looper's role, which the caller has taken, until it finds a whole request
    // and hands the role over; returns that request's connection, to serve.
    std::unique_ptr<Connection> lead() {
        LooperState& state = mLooper;
        std::vector<std::shared_ptr<Publication>>& publications = state.publications;
        std::vector<pollfd>& fds = state.fds;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                publications.clear();
                for (const auto& entry : mPublications)
                    publications.push_back(entry.second);
                takeBackLocked(&state);
            }

            fds.clear();
            fds.push_back({mWakeFd, POLLIN, 0});
            for (const auto& p : publications)
                fds.push_back({p->listenFd, POLLIN, 0});
            for (const auto& c : state.waiting)
                fds.push_back({c->fd, POLLIN, 0});

            Clock::time_point next = Clock::time_point::max();
            for (const auto& c : state.waiting)
                next = std::min(next, c->deadline);
            for (const auto& r : state.reports)
                next = std::min(next, r.second.windowEnd);
            const int timeout = next == Clock::time_point::max() ? -1 : msUntil(next);
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
                fprintf(stderr, "binder: poll: %s\n", strerror(errno));
                sleep(1);
                continue;
            }

            if ((fds[0].revents & POLLIN) != 0) {
                uint64_t count = 0;
                if (read(mWakeFd, &count, sizeof(count)) < 0) {
                    // Nothing to drain.
                }
            }
            // Connections first: accepting appends to the list that fds describes.
            const size_t first = 1 + publications.size();
            const size_t polled = state.waiting.size();
            for (size_t i = 0; i < polled; ++i) {
                Connection& c = *state.waiting[i];
                if (fds[first + i].revents == 0) continue;
                switch (advance(c)) {
                    case Next::kWait:
                        break;
                    case Next::kDrop:
                        forget(&state, &state.waiting[i]);
                        break;
                    case Next::kBad:
                        report(&state, c, Report::kDropped,
                               "dropped a request from pid " + std::to_string(c.peer.pid) + ": " +
                                       c.request.error());
                        forget(&state, &state.waiting[i]);
                        break;
                    case Next::kServe:
                        state.ready.push_back(std::move(state.waiting[i]));
                        break;
                }
            }
            const Clock::time_point now = Clock::now();
            for (auto& c : state.waiting) {
                if (c == nullptr || now < c->deadline) continue;
                // An idle kept connection simply ends; its client connects again.
                if (!c->idle) {
                    report(&state, *c, Report::kDropped,
                           "dropped a request from pid " + std::to_string(c->peer.pid) +
                                   ": request not complete in time");
                }
                forget(&state, &c);
            }
            compact(&state.waiting);
            for (size_t i = 0; i < publications.size(); ++i) {
                if ((fds[1 + i].revents & POLLIN) != 0) acceptAll(publications[i], &state);
            }
            flushReports(&state, now);
            if (!state.ready.empty()) {
                std::unique_ptr<Connection> mine = handOver(&state);
                if (mine != nullptr) return mine;
            }
        }
    }

    // With whole requests found, all queued in the order found: when a pool thread is
    // idle, gives the looper's role to it and returns the first request to serve here;
    // otherwise starts threads for them within the maximum and returns null to go on
    // polling. A thread alone in its pool that can start no other serves too, and takes
    // the role again afterwards.
    std::unique_ptr<Connection> handOver(LooperState* state) {
        std::unique_ptr<Connection> mine;
        bool many = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (auto& c : state->ready)
                mQueue.push_back(std::move(c));
            state->ready.clear();
            if (mIdle == 0) spawnForDemandLocked();
            if (mIdle > 0 || mThreads + mJoined == 1) {
                mine = std::move(mQueue.front());
                mQueue.pop_front();
                mLeading = false;  // from here on the state is the next leader's
                spawnForDemandLocked();
            }
            many = !mQueue.empty();
        }
        if (many) {
            mPoolReady.notify_all();
        } else if (mine != nullptr) {
            mPoolReady.notify_one();
        }
        return mine;
    }

    static void compact(std::vector<std::unique_ptr<Connection>>* connections) {
        connections->erase(std::remove(connections->begin(), connections->end(), nullptr),
                           connections->end());
    }

    // Connections back from the serving threads: ready for the next request, or closed.
    // By the leader, with mMutex held, for mReturned and Publication::removed.
    void takeBackLocked(LooperState* state) {
        // The serving thread has made each one ready for its next request (nextRequestSoon).
        for (auto& c : mReturned) {
            if (c->bad) {
                report(state, *c, Report::kDropped,
                       "dropped a request from pid " + std::to_string(c->peer.pid) + ": " +
                               c->request.error());
            }
            if (c->broken || c->bad || c->publication->removed) {
                forget(state, &c);
                continue;
            }
            state->waiting.push_back(std::move(c));
        }
        mReturned.clear();
        // Connections to a service that is no longer published end too.
        for (auto& c : state->waiting) {
            if (c->publication->removed) forget(state, &c);
        }
        compact(&state->waiting);
    }

    // Closes a connection that the leader holds and counts it out.
    static void forget(LooperState* state, std::unique_ptr<Connection>* connection) {
        auto it = state->perPeer.find((*connection)->key());
        if (it != state->perPeer.end() && --it->second == 0) state->perPeer.erase(it);
        --state->open;
        connection->reset();
    }

    void acceptAll(const std::shared_ptr<Publication>& publication, LooperState* state) {
        for (;;) {
            const int fd =
                    accept4(publication->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    fprintf(stderr, "binder: %s: accept: %s\n", publication->instance.c_str(),
                            strerror(errno));
                    usleep(10000);  // out of descriptors: let the others finish first
                }
                return;
            }
            auto connection = std::make_unique<Connection>(fd, ucred{}, publication);
            if (!peerCredentials(fd, &connection->peer)) continue;
            const ucred& peer = connection->peer;
            const Peer key = connection->key();
            if (!trustedUid(peer.uid)) {
                report(state, *connection, Report::kRefused,
                       "refused a connection from uid " + std::to_string(peer.uid) + " (pid " +
                               std::to_string(peer.pid) + ")");
                continue;
            }
            const size_t held = state->perPeer.count(key) != 0 ? state->perPeer[key] : 0;
            if (held >= kMaxConnectionsPerPeer) {
                report(state, *connection, Report::kRefused,
                       "refused a connection from pid " + std::to_string(peer.pid) + ": it has " +
                               std::to_string(held) + " open, the most one process may");
                continue;
            }
            if (state->open >= kMaxConnections && !makeRoom(state, held)) {
                report(state, *connection, Report::kRefused,
                       "too many connections, refused pid " + std::to_string(peer.pid));
                continue;
            }
            ++state->perPeer[key];
            ++state->open;
            state->waiting.push_back(std::move(connection));
        }
    }

    // With every connection taken: closes a waiting connection of the peer that holds the
    // most, if it holds more than `held` + 1, preferring one idle between requests and
    // then the one that has waited longest. False when no peer holds more.
    static bool makeRoom(LooperState* state, size_t held) {
        const Peer* richest = nullptr;
        size_t most = 0;
        for (const auto& entry : state->perPeer) {
            if (entry.second > most) {
                most = entry.second;
                richest = &entry.first;
            }
        }
        if (richest == nullptr || most <= held + 1) return false;
        const Peer victim = *richest;
        std::unique_ptr<Connection>* chosen = nullptr;
        for (auto& c : state->waiting) {
            const Peer key = c->key();
            if (key.uid != victim.uid || key.pid != victim.pid) continue;
            if (chosen == nullptr || (c->idle && !(*chosen)->idle) ||
                (c->idle == (*chosen)->idle && c->deadline < (*chosen)->deadline)) {
                chosen = &c;
            }
        }
        if (chosen == nullptr) return false;  // all of them are being served
        report(state, **chosen, Report::kDropped,
               "closed a connection of pid " + std::to_string(victim.pid) +
                       " to make room for another process");
        forget(state, chosen);
        compact(&state->waiting);
        return true;
    }

    enum class Next { kWait, kDrop, kBad, kServe };

    // Reads what the connection has: wait for more, drop it (closed by the peer, or a bad
    // frame), or serve its request.
    static Next advance(Connection& connection) {
        for (;;) {
            const size_t before = connection.request.received();
            const FrameReader::Step step = connection.request.step(connection.fd);
            if (connection.idle && connection.request.received() > before) {
                // The next request began: it must be whole in time.
                connection.idle = false;
                connection.deadline = Clock::now() + kRequestDeadline;
            }
            switch (step) {
                case FrameReader::Step::kProgress:
                    continue;
                case FrameReader::Step::kBlocked:
                    return Next::kWait;
                case FrameReader::Step::kClosed:
                    return Next::kDrop;
                case FrameReader::Step::kError:
                case FrameReader::Step::kTimedOut:
                    return Next::kBad;
                case FrameReader::Step::kDone:
                    return Next::kServe;
            }
        }
    }

    enum class Report { kRefused, kDropped };

    // Reports a refused or dropped connection: the first of a peer's at once, with its
    // reason; the ones after it within kReportInterval summed up by flushReports().
    static void report(LooperState* state, const Connection& connection, Report kind,
                       const std::string& line) {
        const Clock::time_point now = Clock::now();
        auto it = state->reports.find(connection.key());
        if (it == state->reports.end()) {
            fprintf(stderr, "binder: %s: %s\n", connection.publication->instance.c_str(),
                    line.c_str());
            PeerReport fresh;
            fresh.windowEnd = now + kReportInterval;
            state->reports.emplace(connection.key(), fresh);
            return;
        }
        PeerReport& r = it->second;
        r.instance = connection.publication->instance;
        ++(kind == Report::kRefused ? r.refused : r.dropped);
    }

    // Writes the sums of the windows that have ended, and keeps a window open while its
    // peer keeps being refused.
    static void flushReports(LooperState* state, Clock::time_point now) {
        for (auto it = state->reports.begin(); it != state->reports.end();) {
            PeerReport& r = it->second;
            if (now < r.windowEnd) {
                ++it;
                continue;
            }
            if (r.refused == 0 && r.dropped == 0) {
                it = state->reports.erase(it);
                continue;
            }
            const long seconds = static_cast<long>(kReportInterval.count());
            if (r.refused != 0) {
                fprintf(stderr, "binder: %s: refused %s more connection%s from pid %d in %ld s\n",
                        r.instance.c_str(), withCommas(r.refused).c_str(),
                        r.refused == 1 ? "" : "s", static_cast<int>(it->first.pid), seconds);
            }
            if (r.dropped != 0) {
                fprintf(stderr, "binder: %s: dropped %s more connection%s from pid %d in %ld s\n",
                        r.instance.c_str(), withCommas(r.dropped).c_str(),
                        r.dropped == 1 ? "" : "s", static_cast<int>(it->first.pid), seconds);
            }
            r.refused = 0;
            r.dropped = 0;
            r.windowEnd = now + kReportInterval;
            ++it;
        }
    }

    static std::string withCommas(uint64_t n) {
        std::string digits = std::to_string(n);
        for (size_t i = digits.size(); i > 3; i -= 3)
            digits.insert(i - 3, ",");
        return digits;
    }

    // ---- Pool threads ----

    void poolThread() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            --mStarting;
        }
        poolLoop();
    }

    // Takes the looper's role when it is vacant (polling goes on before queued requests
    // are served, as a thread that serves may linger), else a queued request; serves it
    // and the requests that follow soon on its connection; gives the connection back.
    [[noreturn]] void poolLoop() {
        for (;;) {
            std::unique_ptr<Connection> connection;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                ++mIdle;
                mPoolReady.wait(lock, [this] { return !mLeading || !mQueue.empty(); });
                --mIdle;
                if (!mLeading) {
                    mLeading = true;
                    lock.unlock();
                    connection = lead();
                } else {
                    connection = std::move(mQueue.front());
                    mQueue.pop_front();
                }
            }
            serve(*connection);
            while (!connection->broken && nextRequestSoon(*connection))
                serve(*connection);
            std::lock_guard<std::mutex> lock(mMutex);
            mReturned.push_back(std::move(connection));
            // A vacant role is taken by a thread that takes mReturned back first thing.
            if (mLeading) wakeLocked();
        }
    }

    // After a request was served: the connection waits for its next one, and this thread
    // reads it when it comes within kLingerNs. True: a whole request is there to serve.
    // False: the leader takes the connection over as it stands (nothing or part of a
    // request read, closed by the peer, or a bad frame to report).
    static bool nextRequestSoon(Connection& connection) {
        connection.request.reset();
        connection.idle = true;
        const Clock::time_point start = Clock::now();
        connection.deadline = start + kIdleTimeout;
        // First without sleeping: a request that follows at once is served without a
        // wake-up. A request begun but not yet whole goes to the leader, as below.
        const Clock::time_point spinEnd = start + kLingerSpin;
        for (;;) {
            const Next next = advance(connection);
            if (next != Next::kWait) return nextServed(connection, next);
            if (connection.request.received() != 0 || Clock::now() >= spinEnd) break;
            spinPause();
        }
        if (connection.request.received() != 0) return false;
        pollfd fd{connection.fd, POLLIN, 0};
        const auto left = start + std::chrono::nanoseconds(kLingerNs) - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        const timespec linger{
                0, static_cast<long>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())};
        if (ppoll(&fd, 1, &linger, nullptr) != 1) return false;
        return nextServed(connection, advance(connection));
    }

    // What nextRequestSoon() makes of what it read.
    static bool nextServed(Connection& connection, Next next) {
        switch (next) {
            case Next::kServe:
                return true;
            case Next::kDrop:
                connection.broken = true;
                return false;
            case Next::kBad:
                connection.bad = true;
                return false;
            case Next::kWait:
                return false;
        }
        return false;
    }

    void serve(Connection& connection) {
        const FrameHeader& request = connection.request.header();
        bool removed = false;
        uint64_t token = 0;
        ndk::SpAIBinder binder;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            removed = connection.publication->removed;
            token = connection.publication->token;
            binder = connection.publication->binder;
        }

        AParcel reply;
        binder_status_t status = STATUS_OK;
        if (removed || binder.get() == nullptr) {
            status = STATUS_DEAD_OBJECT;
            // The connection ends after this answer, so that the caller's next request
            // reaches whatever serves the name now rather than this lingering thread.
            connection.broken = removed;
        } else if (request.code == kInterfaceTransaction) {
            if (request.token != 0 && request.token != token) {
                status = STATUS_DEAD_OBJECT;
            } else {
                const std::string descriptor = binder.get()->interfaceDescriptor();
                reply.data.assign(descriptor.begin(), descriptor.end());
            }
        } else if (request.token != token) {
            status = STATUS_DEAD_OBJECT;  // meant for an earlier instance of the service
        } else if (request.code < FIRST_CALL_TRANSACTION || request.code > LAST_CALL_TRANSACTION) {
            status = STATUS_UNKNOWN_TRANSACTION;
        } else {
            const CallContext context{connection.peer.pid, connection.peer.uid, connection.fd};
            tCall = &context;
            status = binder.get()->transact(request.code, connection.request.parcel(), &reply,
                                            request.flags);
            tCall = nullptr;
        }
        if ((request.flags & FLAG_ONEWAY) != 0) return;

        AParcel empty;
        AParcel* sent = &reply;
        if (status == STATUS_OK &&
            (reply.data.size() > kMaxFrameData || reply.fds.size() > kMaxFrameFds)) {
            status = STATUS_FAILED_TRANSACTION;
        }
        if (status != STATUS_OK) sent = &empty;
        FrameHeader header = makeHeader(kReply, *sent);
        header.status = status;
        header.token = token;
        const int error = sendFrame(connection.fd, header, *sent, Clock::now() + kReplyDeadline);
        if (error != 0) {
            connection.broken = true;
            fprintf(stderr, "binder: %s: reply to pid %d lost: %s\n",
                    connection.publication->instance.c_str(), static_cast<int>(connection.peer.pid),
                    strerror(error));
        }
    }

    std::mutex mMutex;  // guards everything below but mLooper
    bool mStarted = false;
    uint32_t mMaxThreads = kDefaultMaxThreads;
    uint32_t mThreads = 0;   // threads the pool started
    uint32_t mStarting = 0;  // of those, the ones not yet in poolLoop()
    uint32_t mJoined = 0;    // threads that joined it
    uint32_t mIdle = 0;      // threads waiting on mPoolReady
    bool mLeading = false;   // a thread holds the looper's role
    int mWakeFd = -1;        // wakes the leader from its poll
    std::map<std::string, std::shared_ptr<Publication>> mPublications;
    std::deque<std::unique_ptr<Connection>> mQueue;      // requests for the next free thread
    std::condition_variable mPoolReady;                  // the role vacant, or mQueue not empty
    std::vector<std::unique_ptr<Connection>> mReturned;  // served, for the leader
    // Guarded by the looper's role (mLeading), not by mMutex.
    LooperState mLooper;
};

}  // namespace

bool publishIfServing(const std::string& instance, const ndk::SpAIBinder& binder) {
    return Server::get().publish(instance, binder);
}

void unpublish(const std::string& instance) {
    Server::get().unpublish(instance);
}

}  // namespace kesu::binder

using kesu::binder::Server;
using kesu::binder::tCall;

extern "C" {

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return Server::get().setMaxThreads(numThreads);
}

void ABinderProcess_startThreadPool(void) {
    kesu::binder::withRegistry([](const kesu::binder::Registry& registry) {
        Server& server = Server::get();
        if (!server.start()) return;
        for (const auto& entry : registry)
            server.publish(entry.first, entry.second);
    });
}

void ABinderProcess_joinThreadPool(void) {
    ABinderProcess_startThreadPool();
    Server::get().joinAsWorker();
}

pid_t AIBinder_getCallingPid(void) {
    return tCall != nullptr ? tCall->pid : getpid();
}

uid_t AIBinder_getCallingUid(void) {
    return tCall != nullptr ? tCall->uid : getuid();
}

int kesu_binder_getCallingPidfd(void) {
    if (tCall == nullptr) return static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    int pidfd = -1;
    socklen_t length = sizeof(pidfd);
    if (getsockopt(tCall->fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        return pidfd;
    }
    // Without SO_PEERPIDFD: a pidfd by pid, which is the caller's only while the caller
    // still holds its end of the connection (it waits there for the reply).
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, tCall->pid, 0));
    if (pidfd < 0) return -1;
    pollfd connection{tCall->fd, POLLRDHUP, 0};
    if (poll(&connection, 1, 0) != 0 &&
        (connection.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
        close(pidfd);
        return -1;
    }
    return pidfd;
}

}  // extern "C"
