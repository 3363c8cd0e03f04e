// A connection to a service socket of the binder stand-in that sends bytes as given, for
// frames that no client of the stand-in sends.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kesu::test {

class RawConnection {
  public:
    explicit RawConnection(const std::string& path) {
        mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path)) return;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        connected = connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { close(mFd); }

    bool send(const void* data, size_t size, const std::vector<int>& fds = {}) {
        iovec iov{const_cast<void*>(data), size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
        if (!fds.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        return sendmsg(mFd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }
    void endWriting() { shutdown(mFd, SHUT_WR); }

    // Bytes of the answer: up to the end of one whole reply frame (the server keeps the
    // connection for the next request), or until the server closes. -1 when neither comes
    // in time. The bytes themselves go to *bytes when given.
    ssize_t answerLength(std::string* bytes = nullptr) {
        timeval timeout{10, 0};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::string got;
        char buffer[256];
        for (;;) {
            // A frame's data length sits at offset 20 of its 40-byte header.
            if (got.size() >= 40) {
                uint32_t dataLength = 0;
                memcpy(&dataLength, got.data() + 20, sizeof(dataLength));
                if (got.size() >= 40 + static_cast<size_t>(dataLength)) break;
            }
            const ssize_t n = recv(mFd, buffer, sizeof(buffer), 0);
            // A server that closes with the request unread resets the connection.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            got.append(buffer, static_cast<size_t>(n));
        }
        if (bytes != nullptr) *bytes = got;
        return static_cast<ssize_t>(got.size());
    }

    // Whether the server closed the connection within `ms` milliseconds, with nothing
    // more to read.
    bool closedWithin(int ms) {
        timeval timeout{ms / 1000, (ms % 1000) * 1000};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char byte;
        const ssize_t n = recv(mFd, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    bool connected = false;

  private:
    int mFd = -1;
};

}  // namespace kesu::test
