// Binders of other processes: found by name on their socket, bound to the server
// instance that answered the lookup, reached over connections that this process keeps
// per service socket and reuses for call after call.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <kesu/thread_annotations.h>

#include "remote.h"
#include "transport.h"

namespace kesu::binder {

namespace {

// Connections one process holds to one service socket at most; more callers at once wait
// for one to come free. Below the server's cap per peer, so that an honest process is
// never refused.
constexpr size_t kMaxConnectionsPerSocket = 8;
// A kept connection idle for longer is closed rather than reused: well before the
// server's idle timeout, so that the server does not close it while a request is on the
// way.
constexpr auto kMaxReuseIdle = std::chrono::seconds(20);

// The kept connections to one service socket, shared by every binder found there. A
// connection is lent to one exchange at a time. After fork() the child closes its copies
// of all of them without sending anything (the parent's connections stay as they were),
// so that a child never speaks on its parent's connection.
class ConnectionPool {
  public:
    ConnectionPool(std::string dir, std::string file)
        : mDir(std::move(dir)), mFile(std::move(file)), mPath(mDir + "/" + mFile) {}

    const std::string& dir() const { return mDir; }
    const std::string& file() const { return mFile; }

    // The socket file a connection was made to: its inode, which no other file can have
    // while the server's end of that connection is open (the socket holds it).
    // The change time tells a new file from an old one whose inode number it reuses.
    struct SocketId {
        dev_t dev = 0;
        ino_t ino = 0;
        struct timespec changed {};
        bool known = false;
        bool operator==(const SocketId& o) const {
            return known && o.known && dev == o.dev && ino == o.ino &&
                   changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
        }
    };

    struct Lease {
        int fd = -1;
        bool reused = false;  // kept from an earlier exchange
        SocketId socket;
        uint64_t token = 0;  // of the server instance that last answered on it; 0: none yet
    };

    // A connection for one exchange: the most recently used kept one that the server has
    // not closed, or a new one whose server is checked. STATUS_DEAD_OBJECT when nobody
    // answers by the deadline, STATUS_PERMISSION_DENIED when the server runs as a user
    // not to be trusted.
    binder_status_t acquire(Deadline deadline, Lease* lease) {
        {
            kesu::MutexLock lock(mMutex);
            for (;;) {
                while (!mIdle.empty()) {
                    const Idle idle = mIdle.back();
                    mIdle.pop_back();
                    const bool fresh = Clock::now() - idle.since < kMaxReuseIdle;
                    if (fresh && stillOpen(idle.fd)) {
                        *lease = Lease{idle.fd, true, idle.socket, idle.token};
                        return STATUS_OK;
                    }
                    if (fresh && closedByServer(idle.fd)) noteGoneLocked(idle.token);
                    closeLocked(idle.fd);
                }
                if (mOpen.size() + mConnecting < kMaxConnectionsPerSocket) break;
                if (lock.waitUntil(mFree, deadline) == std::cv_status::timeout && mIdle.empty() &&
                    mOpen.size() + mConnecting >= kMaxConnectionsPerSocket) {
                    return STATUS_DEAD_OBJECT;
                }
            }
            ++mConnecting;
        }
        // Connect outside the lock: a full backlog may hold it up until the deadline. The
        // socket file is the one connected to when it is the same before and after.
        const SocketId before = socketId();
        const int fd = connectSocket(mDir, mFile, deadline);
        binder_status_t status = fd >= 0 ? checkServer(fd) : STATUS_DEAD_OBJECT;
        const SocketId after = status == STATUS_OK ? socketId() : SocketId{};
        kesu::MutexLock lock(mMutex);
        --mConnecting;
        if (status != STATUS_OK) {
            if (fd >= 0) close(fd);
            mFree.notify_one();
            return status;
        }
        mOpen.push_back(fd);
        *lease = Lease{fd, false, before == after ? after : SocketId{}, 0};
        return STATUS_OK;
    }

    // Gives a lent connection back: kept for the next exchange when `keep`, else closed.
    void release(const Lease& lease, bool keep) {
        kesu::MutexLock lock(mMutex);
        if (lease.token != 0 && lease.socket.known) mSockets[lease.token] = lease.socket;
        if (keep) {
            mIdle.push_back(Idle{lease.fd, Clock::now(), lease.socket, lease.token});
        } else {
            closeLocked(lease.fd);
        }
        mFree.notify_one();
    }

    // Remembers what a lookup found: the instance that answered with `token` serves an
    // object with that interface.
    void rememberLookup(uint64_t token, const std::string& descriptor) {
        kesu::MutexLock lock(mMutex);
        mLookupToken = token;
        mLookupDescriptor = descriptor;
    }

    // The answer of the last lookup, when it is sure to be the answer still: a kept
    // connection on which that server instance answered is open, and the socket file is
    // the one that connection was made to. The server ends its connections when it exits
    // or puts another object behind the name, and a name it stops serving loses its
    // socket file at once; while the server's end is open no other file has its inode.
    // The file is looked at before the connection, so that the inode it shows is held.
    bool lastLookup(uint64_t* token, std::string* descriptor) {
        const SocketId now = socketId();
        if (!now.known) return false;
        kesu::MutexLock lock(mMutex);
        if (mLookupToken == 0) return false;
        const Clock::time_point time = Clock::now();
        for (auto it = mIdle.rbegin(); it != mIdle.rend(); ++it) {
            if (it->token != mLookupToken || !(it->socket == now) ||
                time - it->since >= kMaxReuseIdle) {
                continue;
            }
            if (!stillOpen(it->fd)) {
                if (closedByServer(it->fd)) noteGoneLocked(it->token);
                closeLocked(it->fd);
                mIdle.erase(std::next(it).base());
                return false;
            }
            *token = mLookupToken;
            *descriptor = mLookupDescriptor;
            return true;
        }
        return false;
    }

    // Whether the server instance that answered with `token` is known to be gone, from what
    // this process sees alone (no request): a kept connection on which it answered was
    // closed by the server, or the socket file is no longer the one that connection was
    // made to (the service stopped, or another instance serves the name). Connections
    // kept past kMaxReuseIdle tell nothing (the server may close them for idleness).
    bool instanceGone(uint64_t token) {
        const SocketId now = socketId();
        kesu::MutexLock lock(mMutex);
        // Once seen gone, gone for good: the connection that showed it may be closed since.
        if (token != 0 && mGone.count(token) != 0) return true;
        // The socket file that the instance answered on is no longer there, or is another's.
        if (const auto it = mSockets.find(token); it != mSockets.end() && !(it->second == now)) {
            return true;
        }
        const Clock::time_point time = Clock::now();
        bool told = false;
        for (const Idle& idle : mIdle) {
            if (idle.token != token || time - idle.since >= kMaxReuseIdle) continue;
            if (idle.socket.known && !(idle.socket == now)) return true;
            if (!stillOpen(idle.fd)) return true;
            told = true;
        }
        // No kept connection tells (a call that missed its deadline closed the last one):
        // a socket file that nobody listens on any more refuses a connection at once.
        if (!told && token != 0 && mSockets.count(token) != 0 && nobodyListens()) {
            mGone.insert(token);
            return true;
        }
        return false;
    }

    // pthread_atfork handlers, for every pool (see forkPrepare below).
    void lockForFork() ACQUIRE(mMutex) { mMutex.lock(); }
    void unlockAfterFork() RELEASE(mMutex) { mMutex.unlock(); }
    // In the child, with the lock held by this (the only) thread: closes the child's
    // copies of every connection, kept or lent to a thread that the child does not have.
    void forgetInChild() RELEASE(mMutex) {
        for (int fd : mOpen)
            close(fd);
        mOpen.clear();
        mIdle.clear();
        // A thread that was connecting has no copy in the child: its slot is free. Its
        // new descriptor, if any, stays open in the child unused.
        mConnecting = 0;
        mLookupToken = 0;
        // Waiters of the parent are not in the child: start with a condition that has none.
        new (&mFree) std::condition_variable;
        mMutex.unlock();
    }

  private:
    struct Idle {
        int fd;
        Clock::time_point since;
        SocketId socket;
        uint64_t token;
    };

    SocketId socketId() const {
        struct stat st {};
        if (stat(mPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return SocketId{};
        return SocketId{st.st_dev, st.st_ino, st.st_ctim, true};
    }

    // Whether the server still keeps a connection open: an idle connection has nothing to
    // read, so anything pending (end of file, reset, stray bytes) makes it unusable. A poll
    // that a signal interrupted says nothing about the connection: it is asked again.
    static bool stillOpen(int fd) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        int rc;
        do {
            rc = poll(&p, 1, 0);
        } while (rc < 0 && errno == EINTR);
        return rc == 0;
    }

    binder_status_t checkServer(int fd) const {
        ucred peer{};
        if (!peerCredentials(fd, &peer)) return STATUS_DEAD_OBJECT;
        if (!trustedUid(peer.uid)) {
            fprintf(stderr, "binder: %s is served by uid %u (pid %d), not trusted\n", mFile.c_str(),
                    static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
            return STATUS_PERMISSION_DENIED;
        }
        return STATUS_OK;
    }

    // A connection to the socket file is refused: its server is gone (a frozen one still
    // has its connections queued). Nothing is sent; the connection, if made, is closed.
    bool nobodyListens() const {
        SocketAddress address;
        if (!address.set(mDir, mFile)) return false;
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        const bool refused = connect(fd, address.get(), address.length()) != 0 &&
                             (errno == ECONNREFUSED || errno == ENOENT);
        close(fd);
        return refused;
    }

    // The server closed its end of a kept connection (not a poll cut short by a signal).
    static bool closedByServer(int fd) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
    }

    // A kept connection of the instance `token` was found closed by its server.
    void noteGoneLocked(uint64_t token) REQUIRES(mMutex) {
        if (token != 0) mGone.insert(token);
    }

    void closeLocked(int fd) REQUIRES(mMutex) {
        mOpen.erase(std::remove(mOpen.begin(), mOpen.end(), fd), mOpen.end());
        close(fd);
    }

    const std::string mDir;
    const std::string mFile;
    const std::string mPath;
    kesu::Mutex mMutex;             // guards everything below
    std::condition_variable mFree;  // a connection came free, or room for a new one
    // Kept connections, most recently used last.
    std::vector<Idle> mIdle GUARDED_BY(mMutex);
    std::vector<int> mOpen GUARDED_BY(mMutex);     // every connection open: kept and lent
    size_t mConnecting GUARDED_BY(mMutex) = 0;     // connections being made outside the lock
    uint64_t mLookupToken GUARDED_BY(mMutex) = 0;  // the last lookup's answer; 0: none
    // Server instances whose kept connection they closed.
    std::set<uint64_t> mGone GUARDED_BY(mMutex);
    // The socket file each instance answered on.
    std::map<uint64_t, SocketId> mSockets GUARDED_BY(mMutex);
    std::string mLookupDescriptor GUARDED_BY(mMutex);
};

// Every pool, one per socket path, for the life of the process. The registry's lock is
// taken before any pool's lock, never while one is held.
kesu::Mutex& poolsLock() {
    static auto* lock = new kesu::Mutex;
    return *lock;
}

std::map<std::string, ConnectionPool*>& pools() REQUIRES(poolsLock()) {
    static auto* all = new std::map<std::string, ConnectionPool*>;
    return *all;
}

// The pools' locks are taken one by one across the fork, which no scoped analysis follows.
void forkPrepare() NO_THREAD_SAFETY_ANALYSIS {
    poolsLock().lock();
    for (auto& entry : pools())
        entry.second->lockForFork();
}

void forkParent() NO_THREAD_SAFETY_ANALYSIS {
    for (auto& entry : pools())
        entry.second->unlockAfterFork();
    poolsLock().unlock();
}

void forkChild() NO_THREAD_SAFETY_ANALYSIS {
    for (auto& entry : pools())
        entry.second->forgetInChild();
    poolsLock().unlock();
}

ConnectionPool* poolFor(const std::string& dir, const std::string& file) {
    static const bool handlers = pthread_atfork(forkPrepare, forkParent, forkChild) == 0;
    if (!handlers) return nullptr;
    kesu::MutexLock lock(poolsLock());
    ConnectionPool*& pool = pools()[dir + "/" + file];
    if (pool == nullptr) pool = new (std::nothrow) ConnectionPool(dir, file);
    return pool;
}

// One exchange with the server behind `pool`: send the request, read the reply (none for
// a one-way call), all by `deadline`. STATUS_DEAD_OBJECT when nobody listens, the server
// goes away or does not answer in time, STATUS_PERMISSION_DENIED when it runs as a user
// not to be trusted.
//
// A kept connection that the server closed unread is tried again once on a new one: a
// send that fails with EPIPE or ECONNRESET, or a reply that fails with ECONNRESET before
// its first byte, means that the server closed with the request not wholly read (a
// Unix socket closed with unread data resets its peer), so the request never ran. Any
// other failure may come after the server ran the request, and is never retried.
binder_status_t exchange(ConnectionPool& pool, const FrameHeader& request, const AParcel& data,
                         FrameReader* reply, Deadline deadline) {
    const bool oneway = (request.flags & FLAG_ONEWAY) != 0;
    for (int attempt = 0;; ++attempt) {
        ConnectionPool::Lease lease;
        binder_status_t status = pool.acquire(deadline, &lease);
        if (status != STATUS_OK) return status;
        bool unread = false;
        const int sendError = sendFrame(lease.fd, request, data, deadline);
        if (sendError != 0) {
            status = STATUS_DEAD_OBJECT;
            unread = sendError == EPIPE || sendError == ECONNRESET;
        } else if (!oneway) {
            const FrameReader::Step step = reply->readFrame(lease.fd, deadline, true);
            if (step != FrameReader::Step::kDone) status = STATUS_DEAD_OBJECT;
            if (step == FrameReader::Step::kDone) lease.token = reply->header().token;
            unread = step == FrameReader::Step::kError && reply->received() == 0 &&
                     reply->lastErrno() == ECONNRESET;
            if (step == FrameReader::Step::kError && !unread) {
                fprintf(stderr, "binder: bad reply from %s: %s\n", pool.file().c_str(),
                        reply->error().c_str());
            }
        }
        pool.release(lease, status == STATUS_OK && !reply->trailing());
        if (status == STATUS_OK || !unread || !lease.reused || attempt > 0) return status;
        reply->reset();
    }
}

class RemoteBinder : public AIBinder {
  public:
    RemoteBinder(ConnectionPool* pool, std::string descriptor, uint64_t token)
        : AIBinder(nullptr), mPool(pool), mDescriptor(std::move(descriptor)), mToken(token) {}

    bool isRemote() const override { return true; }
    // Dead once a call found it so, or once the connections show that its server instance
    // is gone (a local check: no call is made).
    bool isAlive() const override { return !dead() && !mPool->instanceGone(mToken); }
    std::string interfaceDescriptor() override { return mDescriptor; }

    binder_status_t ping() override {
        if (dead()) return STATUS_DEAD_OBJECT;
        AParcel none;
        FrameHeader request = makeHeader(kRequest, none);
        request.code = kInterfaceTransaction;
        request.token = mToken;
        FrameReader reply(kReply);
        const Deadline deadline = Clock::now() + callTimeout();
        return finish(exchange(*mPool, request, none, &reply, deadline), reply);
    }

    binder_status_t transact(transaction_code_t code, const AParcel& in, AParcel* out,
                             binder_flags_t flags) override {
        if (code < FIRST_CALL_TRANSACTION || code > LAST_CALL_TRANSACTION) {
            return STATUS_UNKNOWN_TRANSACTION;
        }
        if ((flags & ~static_cast<binder_flags_t>(FLAG_ONEWAY)) != 0) return STATUS_BAD_VALUE;
        if (in.data.size() > kMaxRequestData || in.fds.size() > kMaxFrameFds) {
            return STATUS_FAILED_TRANSACTION;
        }
        if (dead()) return STATUS_DEAD_OBJECT;
        const Deadline deadline = Clock::now() + callTimeout();
        FrameHeader request = makeHeader(kRequest, in);
        request.code = code;
        request.flags = flags;
        request.token = mToken;
        FrameReader reply(kReply);
        binder_status_t status = exchange(*mPool, request, in, &reply, deadline);
        if ((flags & FLAG_ONEWAY) != 0) {
            if (status == STATUS_DEAD_OBJECT) markDead();
            return status;
        }
        status = finish(status, reply);
        if (status != STATUS_OK) return status;
        out->data = std::move(reply.parcel().data);
        out->fds = std::move(reply.parcel().fds);
        reply.parcel().fds.clear();
        out->readPos = 0;
        return STATUS_OK;
    }

  private:
    // The result of an exchange, as binder reports it: a reply from another server
    // instance (the service restarted) or no reply at all means the object is dead.
    binder_status_t finish(binder_status_t status, FrameReader& reply) {
        if (status == STATUS_OK && reply.header().token != mToken) status = STATUS_DEAD_OBJECT;
        if (status == STATUS_OK) status = reply.header().status;
        if (status == STATUS_DEAD_OBJECT) markDead();
        return status;
    }

    bool dead() const { return mDead.load(std::memory_order_relaxed); }
    void markDead() { mDead.store(true, std::memory_order_relaxed); }

    ConnectionPool* const mPool;  // lives as long as the process
    const std::string mDescriptor;
    const uint64_t mToken;
    std::atomic<bool> mDead{false};
};

}  // namespace

AIBinder* findRemoteService(const char* instance) {
    std::string file;
    if (!socketFileName(instance, &file)) return nullptr;
    const Deadline deadline = Clock::now() + callTimeout();
    ConnectionPool* pool = poolFor(socketDir(), file);
    if (pool == nullptr) return nullptr;
    uint64_t token = 0;
    std::string known;
    if (pool->lastLookup(&token, &known)) {
        return new (std::nothrow) RemoteBinder(pool, std::move(known), token);
    }
    AParcel none;
    FrameHeader request = makeHeader(kRequest, none);
    request.code = kInterfaceTransaction;
    FrameReader reply(kReply);
    if (exchange(*pool, request, none, &reply, deadline) != STATUS_OK) return nullptr;
    const FrameHeader& header = reply.header();
    if (header.status != STATUS_OK || header.token == 0 || reply.parcel().fds.size() != 0) {
        return nullptr;
    }
    const std::vector<uint8_t>& data = reply.parcel().data;
    std::string descriptor(data.begin(), data.end());
    if (descriptor.empty() || descriptor.find('\0') != std::string::npos) return nullptr;
    pool->rememberLookup(header.token, descriptor);
    return new (std::nothrow) RemoteBinder(pool, std::move(descriptor), header.token);
}

}  // namespace kesu::binder
