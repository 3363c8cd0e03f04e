// The pool's threads and the events they wait for: one epoll set, one event per wake-up.
#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pool_server.h"

namespace kesu::binder {

namespace {

// Runs the pool threads, which all wait on one epoll set and handle whatever event wakes them. The
// event's 64-bit key picks the path: the timer key goes to onTimer(), a connection's key to
// readAndServe(), a listening socket's key to acceptAllLocked(). Each descriptor is armed for one
// event, so its handler has to arm it again or close it, or it stays silent. mMutex is held for
// the bookkeeping but not while a request is read or served.
struct ThreadStart {
    Server* server;
    void (Server::*main)();
};

// Waits for the next event; a descriptor is armed again by whoever handles its event.
constexpr uint32_t kArmed = EPOLLIN | EPOLLONESHOT;

}  // namespace

void* Server::threadEntry(void* arg) {
    // The new thread owns the heap-allocated start record from here; spawn() deletes it only when
    // pthread_create fails.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    (start->server->*(start->main))();
    return nullptr;
}

bool Server::spawn(ThreadMain main) {
    auto* start = new (std::nothrow) ThreadStart{this, main};
    if (start == nullptr) {
        errno = ENOMEM;
        return false;
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, threadEntry, start);
    if (rc != 0) {
        delete start;
        // pthread_create returns its error instead of setting errno, so it is copied there for the
        // caller.
        errno = rc;
        return false;
    }
    pthread_detach(thread);
    return true;
}

// Starts a pool thread within the maximum (threads that joined the pool come on top).
bool Server::spawnLocked() {
    if (mThreads >= mMaxThreads) return false;
    if (!spawn(&Server::poolThread)) return false;
    ++mThreads;
    // Counted before the thread runs, so that poolLoop() does not start another while this one is
    // still on its way to epoll_wait.
    ++mStarting;
    return true;
}

void Server::poolThread() {
    {
        kesu::MutexLock lock(mMutex);
        --mStarting;
    }
    poolLoop();
}

void Server::poolLoop() {
    for (;;) {
        mWaiting.fetch_add(1, std::memory_order_relaxed);
        epoll_event event{};
        const int n = epoll_wait(mEpollFd, &event, 1, -1);
        // fetch_sub returns the count before the subtraction, so 1 means that nobody is waiting
        // now. A failed or interrupted wait starts no thread, since this one soon waits again.
        if (mWaiting.fetch_sub(1, std::memory_order_relaxed) == 1 && n == 1) {
            // This thread was the last one waiting: start one for the next event.
            kesu::MutexLock lock(mMutex);
            // Checked again under the lock: another thread may have gone back to waiting, or have
            // been started, since the count fell to zero.
            if (mStarting == 0 && mWaiting.load(std::memory_order_relaxed) == 0) spawnLocked();
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "binder: epoll_wait: %s\n", strerror(errno));
            // Keeps a lasting failure from turning the loop into a busy spin.
            sleep(1);
            continue;
        }
        if (n == 0) continue;
        if (event.data.u64 == kTimerId) {
            onTimer();
        } else {
            onEvent(event.data.u64);
        }
    }
}

void Server::onEvent(uint64_t id) {
    Connection* connection = nullptr;
    {
        kesu::MutexLock lock(mMutex);
        auto found = mConnections.find(id);
        if (found == mConnections.end()) {
            auto listening = mListening.find(id);
            if (listening == mListening.end()) return;  // closed since its event came
            const std::shared_ptr<Publication> publication = listening->second;
            if (acceptAllLocked(publication)) {
                rearmListenerLocked(*publication);
                return;
            }
        } else {
            if (found->second->busy) return;
            connection = found->second.get();
            // sweepLocked(), makeRoomLocked() and closeConnectionsToLocked() pass over busy
            // connections, so the pointer stays valid after the lock is released.
            connection->busy = true;
        }
    }
    // Out of descriptors: the listener waits for its retry time or a closed connection.
    if (connection == nullptr) return;
    readAndServe(*connection);
}

void Server::readAndServe(Connection& connection) {
    const Next next = readRequest(connection);
    if (next == Next::kServe) {
        serve(connection);
        if (!connection.broken) {
            connection.request.reset();
            connection.idle = true;
            connection.deadline = Clock::now() + kIdleTimeout;
        }
    }
    kesu::MutexLock lock(mMutex);
    if (next == Next::kBad) {
        reportLocked(connection, Report::kDropped,
                     "dropped a request from pid " + std::to_string(connection.peer.pid) + ": " +
                             connection.request.error());
        closeConnectionLocked(connection.id);
        return;
    }
    // closeConnectionsToLocked() skipped this connection if its publication was removed while it
    // was busy, so it is closed here.
    if (next == Next::kDrop || connection.broken || connection.publication->removed) {
        closeConnectionLocked(connection.id);
        return;
    }
    // Comes before rearmLocked(), which may close and destroy the connection. A kWait result
    // arrives here with the deadline that readRequest() left.
    armTimerLocked(connection.deadline);
    rearmLocked(connection);
}

void Server::rearmLocked(Connection& connection) {
    // A thread woken by the arming below blocks on mMutex in onEvent() until this one lets go, so
    // it finds busy already false.
    connection.busy = false;
    epoll_event event{};
    event.events = kArmed;
    event.data.u64 = connection.id;
    if (epoll_ctl(mEpollFd, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
        fprintf(stderr, "binder: %s: epoll_ctl: %s\n", connection.publication->instance.c_str(),
                strerror(errno));
        closeConnectionLocked(connection.id);
    }
}

void Server::rearmListenerLocked(const Publication& publication) {
    epoll_event event{};
    event.events = kArmed;
    event.data.u64 = publication.id;
    if (epoll_ctl(mEpollFd, EPOLL_CTL_MOD, publication.listenFd, &event) != 0) {
        fprintf(stderr, "binder: %s: epoll_ctl: %s\n", publication.instance.c_str(),
                strerror(errno));
    }
}

bool Server::watchLocked(int fd, uint64_t id) {
    epoll_event event{};
    event.events = kArmed;
    event.data.u64 = id;
    return epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void Server::armTimerLocked(Clock::time_point when) {
    // The timer only moves earlier here. If it is due in 3 s and a deadline 60 s away comes in, it
    // stays; onTimer() then finds 57 s left and arms for that.
    if (when >= mTimerAt) return;
    // Raised to at least 1 ns because an all-zero it_value would disarm the timer. A time of 12.5
    // s becomes 12 s and 500,000,000 ns.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(when, Clock::time_point(std::chrono::nanoseconds(1))).time_since_epoch());
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(since.count() / 1'000'000'000);
    at.it_value.tv_nsec = static_cast<long>(since.count() % 1'000'000'000);
    if (timerfd_settime(mTimerFd, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
        fprintf(stderr, "binder: timerfd_settime: %s\n", strerror(errno));
        return;
    }
    mTimerAt = when;
}

void Server::disarmTimerLocked() {
    if (mTimerAt == Clock::time_point::max()) return;
    const itimerspec off{};
    if (timerfd_settime(mTimerFd, 0, &off, nullptr) != 0) {
        fprintf(stderr, "binder: timerfd_settime: %s\n", strerror(errno));
        return;
    }
    mTimerAt = Clock::time_point::max();
}

void Server::onTimer() {
    kesu::MutexLock lock(mMutex);
    uint64_t expirations = 0;
    if (read(mTimerFd, &expirations, sizeof(expirations)) < 0) {
        // Already drained, or re-armed to a later time since it fired.
    }
    // The timer fires once per setting, so nothing is pending now; with the old time left in
    // place, armTimerLocked() would turn down later deadlines.
    mTimerAt = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    Clock::time_point next = sweepLocked(now);
    next = std::min(next, retryListenersLocked(now, false));
    next = std::min(next, endAcceptEpisodesLocked(now));
    flushReportsLocked(now);
    // Runs after the flush, which has erased the quiet windows and extended the others, so the
    // ended ones do not wake the timer again.
    for (const auto& report : mReports)
        next = std::min(next, report.second.windowEnd);
    if (next != Clock::time_point::max()) armTimerLocked(next);
    epoll_event event{};
    event.events = kArmed;
    event.data.u64 = kTimerId;
    if (epoll_ctl(mEpollFd, EPOLL_CTL_MOD, mTimerFd, &event) != 0) {
        fprintf(stderr, "binder: epoll_ctl: %s\n", strerror(errno));
    }
}

}  // namespace kesu::binder
