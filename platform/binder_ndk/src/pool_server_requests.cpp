// Serving one request: reading it without blocking, running the transaction, writing the
// reply; and who the caller is, for the service while it serves.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <kesu/binder_host.h>

#include "pool_server.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kesu::binder {

thread_local const CallContext* tCall = nullptr;

// Reads what the connection has: wait for more, drop it (closed by the peer, or a bad
// frame), or serve its request.
Server::Next Server::readRequest(Connection& connection) {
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

void Server::serve(Connection& connection) {
    const FrameHeader& request = connection.request.header();
    bool removed = false;
    uint64_t token = 0;
    ndk::SpAIBinder binder;
    {
        kesu::MutexLock lock(mMutex);
        removed = connection.publication->removed;
        token = connection.publication->token;
        binder = connection.publication->binder;
    }

    AParcel reply;
    binder_status_t status = STATUS_OK;
    if (removed || binder.get() == nullptr) {
        status = STATUS_DEAD_OBJECT;
        // The connection ends after this answer, so that the caller's next request
        // reaches whatever serves the name now.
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

}  // namespace kesu::binder

using kesu::binder::tCall;

extern "C" {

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
