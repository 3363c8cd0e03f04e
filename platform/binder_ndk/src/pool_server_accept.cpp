// Who may connect and for how long: publishing a socket, accepting and checking
// connections, the fair share between peers, deadlines, and the reports of refusals.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <kesu/device_dir.h>

#include "pool_server.h"

namespace kesu::binder {

namespace {

std::string withCommas(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t i = digits.size(); i > 3; i -= 3)
        digits.insert(i - 3, ",");
    return digits;
}

}  // namespace

Publication::~Publication() {
    if (listenFd >= 0) close(listenFd);
    if (lockFd >= 0) close(lockFd);
}

Connection::~Connection() {
    close(fd);
}

// Takes the name's lock, removes a stale socket of a server that is gone, and binds and
// listens on a fresh one. Null, with the reason in *error, on failure.
std::shared_ptr<Publication> Server::openPublication(const std::string& instance,
                                                     std::string* error) {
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
    publication->lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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

bool Server::acceptAllLocked(const std::shared_ptr<Publication>& publication) {
    for (;;) {
        const int fd =
                accept4(publication->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Publication& p = *publication;
                const Clock::time_point now = Clock::now();
                if (p.acceptFailures++ == 0) {
                    fprintf(stderr,
                            "binder: %s: accept: %s; retrying as connections close, "
                            "reported again when it accepts\n",
                            p.instance.c_str(), strerror(errno));
                    p.failingSince = now;
                }
                p.acceptedAt = Clock::time_point::max();
                p.backoff =
                        std::min(std::max(p.backoff * 2, kAcceptRetryFirst), kAcceptRetryLongest);
                p.retryAt = now + p.backoff;
                armTimerLocked(p.retryAt);
                return false;
            }
        }
        if (publication->acceptFailures != 0 &&
            publication->acceptedAt == Clock::time_point::max()) {
            Publication& p = *publication;
            p.acceptedAt = Clock::now();
            p.backoff = std::chrono::milliseconds(0);
            armTimerLocked(p.acceptedAt + kReportInterval);
        }
        if (fd < 0) return true;
        auto connection = std::make_unique<Connection>(fd, publication);
        if (!peerCredentials(fd, &connection->peer)) continue;
        const ucred& peer = connection->peer;
        const Peer key = connection->key();
        if (!trustedUid(peer.uid)) {
            reportLocked(*connection, Report::kRefused,
                         "refused a connection from uid " + std::to_string(peer.uid) + " (pid " +
                                 std::to_string(peer.pid) + ")");
            continue;
        }
        const auto counted = mPerPeer.find(key);
        const size_t held = counted != mPerPeer.end() ? counted->second : 0;
        if (held >= kMaxConnectionsPerPeer) {
            reportLocked(*connection, Report::kRefused,
                         "refused a connection from pid " + std::to_string(peer.pid) + ": it has " +
                                 std::to_string(held) + " open, the most one process may");
            continue;
        }
        if (mConnections.size() >= kMaxConnections && !makeRoomLocked(held)) {
            reportLocked(*connection, Report::kRefused,
                         "too many connections, refused pid " + std::to_string(peer.pid));
            continue;
        }
        connection->id = mNextId++;
        if (!watchLocked(fd, connection->id)) {
            fprintf(stderr, "binder: %s: epoll_ctl: %s\n", publication->instance.c_str(),
                    strerror(errno));
            continue;
        }
        ++mPerPeer[key];
        armTimerLocked(connection->deadline);
        const uint64_t id = connection->id;
        mConnections.emplace(id, std::move(connection));
    }
}

// With every connection taken: closes a waiting connection of the peer that holds the
// most, if it holds more than `held` + 1, preferring one idle between requests and then
// the one that has waited longest. False when no peer holds more.
bool Server::makeRoomLocked(size_t held) {
    const Peer* richest = nullptr;
    size_t most = 0;
    for (const auto& entry : mPerPeer) {
        if (entry.second > most) {
            most = entry.second;
            richest = &entry.first;
        }
    }
    if (richest == nullptr || most <= held + 1) return false;
    const Peer victim = *richest;
    Connection* chosen = nullptr;
    for (const auto& entry : mConnections) {
        Connection* c = entry.second.get();
        const Peer key = c->key();
        if (c->busy || key.uid != victim.uid || key.pid != victim.pid) continue;
        if (chosen == nullptr || (c->idle && !chosen->idle) ||
            (c->idle == chosen->idle && c->deadline < chosen->deadline)) {
            chosen = c;
        }
    }
    if (chosen == nullptr) return false;  // all of them are being served
    reportLocked(*chosen, Report::kDropped,
                 "closed a connection of pid " + std::to_string(victim.pid) +
                         " to make room for another process");
    closeConnectionLocked(chosen->id);
    return true;
}

// Closes a connection and counts it out.
void Server::closeConnectionLocked(uint64_t id) {
    auto found = mConnections.find(id);
    if (found == mConnections.end()) return;
    Connection& connection = *found->second;
    epoll_ctl(mEpollFd, EPOLL_CTL_DEL, connection.fd, nullptr);
    auto counted = mPerPeer.find(connection.key());
    if (counted != mPerPeer.end() && --counted->second == 0) mPerPeer.erase(counted);
    mConnections.erase(found);
    // Its descriptors are free again: a listener waiting after failed accepts tries now.
    retryListenersLocked(Clock::now(), true);
    // With nothing left that has a deadline, a timer still armed for a closed connection
    // would only wake an idle server.
    if (mConnections.empty() && mReports.empty() &&
        endAcceptEpisodesLocked(Clock::now()) == Clock::time_point::max()) {
        disarmTimerLocked();
    }
}

Clock::time_point Server::endAcceptEpisodesLocked(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& entry : mListening) {
        Publication& p = *entry.second;
        if (p.acceptFailures == 0) continue;
        // Still failing: its retry keeps the timer armed.
        if (p.acceptedAt == Clock::time_point::max()) continue;
        if (now < p.acceptedAt + kReportInterval) {
            next = std::min(next, p.acceptedAt + kReportInterval);
            continue;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.acceptedAt -
                                                                              p.failingSince);
        fprintf(stderr, "binder: %s: accepting again after %llu failed accepts in %lld ms\n",
                p.instance.c_str(), static_cast<unsigned long long>(p.acceptFailures),
                static_cast<long long>(ms.count()));
        p.acceptFailures = 0;
        p.acceptedAt = Clock::time_point::max();
    }
    return next;
}

Clock::time_point Server::retryListenersLocked(Clock::time_point now, bool all) {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& entry : mListening) {
        Publication& p = *entry.second;
        if (p.retryAt == Clock::time_point::max()) continue;
        if (!all && now < p.retryAt) {
            next = std::min(next, p.retryAt);
            continue;
        }
        p.retryAt = Clock::time_point::max();
        rearmListenerLocked(p);
    }
    return next;
}

// Closes the connections to `publication` that no thread serves; the one that serves
// closes its own when done.
void Server::closeConnectionsToLocked(const Publication& publication) {
    std::vector<uint64_t> ids;
    for (const auto& entry : mConnections) {
        if (entry.second->publication.get() == &publication && !entry.second->busy)
            ids.push_back(entry.first);
    }
    for (uint64_t id : ids)
        closeConnectionLocked(id);
}

Clock::time_point Server::sweepLocked(Clock::time_point now) {
    std::vector<uint64_t> late;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& entry : mConnections) {
        const Connection& c = *entry.second;
        if (c.busy) continue;  // its thread arms the timer for it when done
        if (now < c.deadline) {
            next = std::min(next, c.deadline);
            continue;
        }
        // An idle kept connection simply ends; its client connects again.
        if (!c.idle) {
            reportLocked(c, Report::kDropped,
                         "dropped a request from pid " + std::to_string(c.peer.pid) +
                                 ": request not complete in time");
        }
        late.push_back(entry.first);
    }
    for (uint64_t id : late)
        closeConnectionLocked(id);
    return next;
}

// Reports a refused or dropped connection: the first of a peer's at once, with its
// reason; the ones after it within kReportInterval summed up by flushReportsLocked().
void Server::reportLocked(const Connection& connection, Report kind, const std::string& line) {
    const Clock::time_point now = Clock::now();
    auto it = mReports.find(connection.key());
    if (it == mReports.end()) {
        fprintf(stderr, "binder: %s: %s\n", connection.publication->instance.c_str(), line.c_str());
        PeerReport fresh;
        fresh.windowEnd = now + kReportInterval;
        mReports.emplace(connection.key(), fresh);
        armTimerLocked(fresh.windowEnd);
        return;
    }
    PeerReport& r = it->second;
    r.instance = connection.publication->instance;
    ++(kind == Report::kRefused ? r.refused : r.dropped);
}

// Writes the sums of the windows that have ended, and keeps a window open while its
// peer keeps being refused.
void Server::flushReportsLocked(Clock::time_point now) {
    for (auto it = mReports.begin(); it != mReports.end();) {
        PeerReport& r = it->second;
        if (now < r.windowEnd) {
            ++it;
            continue;
        }
        if (r.refused == 0 && r.dropped == 0) {
            it = mReports.erase(it);
            continue;
        }
        const long seconds = static_cast<long>(kReportInterval.count());
        if (r.refused != 0) {
            fprintf(stderr, "binder: %s: refused %s more connection%s from pid %d in %ld s\n",
                    r.instance.c_str(), withCommas(r.refused).c_str(), r.refused == 1 ? "" : "s",
                    static_cast<int>(it->first.pid), seconds);
        }
        if (r.dropped != 0) {
            fprintf(stderr, "binder: %s: dropped %s more connection%s from pid %d in %ld s\n",
                    r.instance.c_str(), withCommas(r.dropped).c_str(), r.dropped == 1 ? "" : "s",
                    static_cast<int>(it->first.pid), seconds);
        }
        r.refused = 0;
        r.dropped = 0;
        r.windowEnd = now + kReportInterval;
        ++it;
    }
}

}  // namespace kesu::binder
