// The server side of the road between processes: the thread pool that serves this
// process's services to other processes once started.
//
// Every socket the pool serves (the published services' listening sockets, each open
// connection, a timer for the deadlines) sits in one epoll set, each armed for one event at
// a time (EPOLLONESHOT). The pool's threads all wait in that set. The kernel wakes one of
// them for each event, the most recent waiter first: that thread accepts, or reads the
// connection's request without blocking, serves it, writes the reply and arms the
// connection again. So a request is served by the thread that woke for it, with no hand-over
// between threads, and an idle server sleeps in epoll_wait with no timer unless a deadline
// is due. A slow, silent or idle client holds no thread: a request that is not yet whole
// leaves its connection armed for the rest.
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
//
// Locking: Server::mMutex guards the connection table, the publications, the counts and
// the reports. A connection's reader and deadline belong to the thread that took its event
// (`busy`), and to mMutex holders only while it is not busy; the flag changes under mMutex
// together with the arming of its descriptor, which orders the two owners.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <android/binder_auto_utils.h>

#include <kesu/thread_annotations.h>

#include "transport.h"

namespace kesu::binder {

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
// At most one line per peer per this time about refused or dropped connections.
constexpr std::chrono::seconds kReportInterval{5};
constexpr uint32_t kDefaultMaxThreads = 15;
constexpr int kListenBacklog = 128;
// While accepting fails for want of descriptors, the listener is retried after this
// pause, doubled on every failure up to the longest.
constexpr std::chrono::milliseconds kAcceptRetryFirst{10};
constexpr std::chrono::milliseconds kAcceptRetryLongest{250};

// One service published on its socket. The descriptors close with the object, which
// lives while it is published or a connection to it is open.
struct Publication {
    ~Publication();

    std::string instance;
    std::string dir;
    std::string file;
    int listenFd = -1;
    // Held with flock while published, so that one process at a time serves the name and
    // a socket whose lock is free belongs to a server that is gone.
    int lockFd = -1;
    uint64_t id = 0;  // the listening socket's key in the epoll set
    // Guarded by Server::mMutex.
    uint64_t token = 0;
    ndk::SpAIBinder binder;
    bool removed = false;
    // An episode of accepts failing for want of descriptors: reported when it begins and
    // when it ends, kReportInterval after the last accept that worked with no failure
    // since (so that a server at its limit, failing and accepting in turns, says it twice,
    // not on every turn). Meanwhile the listener waits for retryAt (backing off) or for one
    // of the server's connections to close, whichever comes first.
    uint64_t acceptFailures = 0;
    Clock::time_point failingSince;
    Clock::time_point acceptedAt = Clock::time_point::max();  // max: failing now
    Clock::time_point retryAt = Clock::time_point::max();
    std::chrono::milliseconds backoff{0};
};

// A client process as the server counts it.
struct Peer {
    uid_t uid;
    pid_t pid;
    bool operator<(const Peer& other) const {
        return uid != other.uid ? uid < other.uid : pid < other.pid;
    }
};

// What the server has not yet said about one peer's refused and dropped connections.
struct PeerReport {
    Clock::time_point windowEnd;
    std::string instance;
    uint64_t refused = 0;
    uint64_t dropped = 0;
};

struct Connection {
    Connection(int socket, std::shared_ptr<Publication> to)
        : fd(socket), publication(std::move(to)) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Peer key() const { return Peer{peer.uid, peer.pid}; }

    const int fd;
    ucred peer{};
    const std::shared_ptr<Publication> publication;
    uint64_t id = 0;  // its key in the epoll set and the connection table
    // A thread has its event and reads or serves it; guarded by Server::mMutex.
    bool busy = false;
    FrameReader request{kRequest};
    // Between two requests of a kept connection: no byte of the next one read yet.
    bool idle = false;
    Clock::time_point deadline = Clock::now() + kFirstRequestDeadline;
    // The reply could not be sent, or the peer closed the connection: it is done.
    bool broken = false;
};

class Server {
  public:
    static Server& get();

    bool setMaxThreads(uint32_t count);
    // Makes the epoll set and starts the first two pool threads; false when already
    // started (or when nothing can be made, after a line on stderr).
    bool start();
    bool publish(const std::string& instance, const ndk::SpAIBinder& binder);
    void unpublish(const std::string& instance);
    [[noreturn]] void joinAsWorker();

  private:
    // ---- Threads and events (pool_server_looper.cpp) ----
    using ThreadMain = void (Server::*)();
    static void* threadEntry(void* arg);
    bool spawn(ThreadMain main);
    bool spawnLocked() REQUIRES(mMutex);
    void poolThread();
    [[noreturn]] void poolLoop();
    // A connection's or a listening socket's event.
    void onEvent(uint64_t id);
    // Reads what the connection has, serves a whole request, and arms it again.
    void readAndServe(Connection& connection);
    void onTimer();
    // Adds a descriptor to the epoll set, armed.
    bool watchLocked(int fd, uint64_t id) REQUIRES(mMutex);
    // Arms `connection`'s descriptor for its next event and ends its turn with this
    // thread; closes it when that fails.
    void rearmLocked(Connection& connection) REQUIRES(mMutex);
    void rearmListenerLocked(const Publication& publication) REQUIRES(mMutex);
    // Makes the timer fire no later than `when`.
    void armTimerLocked(Clock::time_point when) REQUIRES(mMutex);
    void disarmTimerLocked() REQUIRES(mMutex);

    // ---- Accepting and fair share (pool_server_accept.cpp) ----
    std::shared_ptr<Publication> openPublication(const std::string& instance, std::string* error);
    // False when accepting failed for want of descriptors: the listener then stays
    // unarmed until its retry time (armed on the timer) or until a connection closes.
    bool acceptAllLocked(const std::shared_ptr<Publication>& publication) REQUIRES(mMutex);
    // Arms again the listeners that wait after failed accepts: all of them, or those
    // whose retry time has come; returns the next retry time of those left waiting.
    Clock::time_point retryListenersLocked(Clock::time_point now, bool all) REQUIRES(mMutex);
    // Reports the ends of accept failure episodes that are due; returns when the next is.
    Clock::time_point endAcceptEpisodesLocked(Clock::time_point now) REQUIRES(mMutex);
    bool makeRoomLocked(size_t held) REQUIRES(mMutex);
    void closeConnectionLocked(uint64_t id) REQUIRES(mMutex);
    void closeConnectionsToLocked(const Publication& publication) REQUIRES(mMutex);
    enum class Report { kRefused, kDropped };
    void reportLocked(const Connection& connection, Report kind, const std::string& line)
            REQUIRES(mMutex);
    void flushReportsLocked(Clock::time_point now) REQUIRES(mMutex);
    // Closes the connections whose deadline passed; returns the next deadline to wake for.
    Clock::time_point sweepLocked(Clock::time_point now) REQUIRES(mMutex);

    // ---- Serving (pool_server_requests.cpp) ----
    enum class Next { kWait, kDrop, kBad, kServe };
    static Next readRequest(Connection& connection);
    void serve(Connection& connection);

    kesu::Mutex mMutex;  // guards everything below but the atomics and the fixed descriptors
    bool mStarted GUARDED_BY(mMutex) = false;
    uint32_t mMaxThreads GUARDED_BY(mMutex) = kDefaultMaxThreads;
    uint32_t mThreads GUARDED_BY(mMutex) = 0;   // threads the pool started
    uint32_t mStarting GUARDED_BY(mMutex) = 0;  // of those, the ones not yet waiting for events
    // Threads in or on their way to epoll_wait; when the last one takes an event, another
    // thread is started within the maximum, so that one waits for the next event.
    std::atomic<uint32_t> mWaiting{0};
    int mEpollFd = -1;  // set once by start()
    int mTimerFd = -1;  // set once by start(); fires at the earliest deadline
    Clock::time_point mTimerAt GUARDED_BY(mMutex) = Clock::time_point::max();
    uint64_t mNextId GUARDED_BY(mMutex) = kFirstId;
    std::map<std::string, std::shared_ptr<Publication>> mPublications GUARDED_BY(mMutex);
    // By id.
    std::unordered_map<uint64_t, std::shared_ptr<Publication>> mListening GUARDED_BY(mMutex);
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> mConnections GUARDED_BY(mMutex);
    std::map<Peer, size_t> mPerPeer GUARDED_BY(mMutex);  // connections open per peer
    std::map<Peer, PeerReport> mReports GUARDED_BY(mMutex);

    static constexpr uint64_t kTimerId = 1;
    static constexpr uint64_t kFirstId = 2;
};

// The transaction that the current thread serves, for AIBinder_getCalling*().
struct CallContext {
    pid_t pid;
    uid_t uid;
    int fd;
};
extern thread_local const CallContext* tCall;

}  // namespace kesu::binder
