// Frames, socket names and addresses, and peer checks of the road between processes.
#include "transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kesu/binder_host.h>
#include <kesu/device_dir.h>

namespace kesu::binder {

namespace {

// Data is read in pieces of at most this many bytes, so that a peer that announces a
// large frame and sends little makes the reader hold little.
constexpr size_t kReadPiece = 64 * 1024;
// The data of a reply read together with its header, at most: the camera log
// interface's replies fit.
constexpr size_t kEarlyData = 256;

// '@' is not accepted, which lets socketFileName() use it for '/' without two different instance
// names ending in the same file name.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/';
}

constexpr long kDefaultCallTimeoutMs = 5000;
// One day. The value fits an int, the type in which poll() takes its timeout, and msUntil() has
// the same ceiling.
constexpr long kMaxCallTimeoutMs = 86'400'000;

// An unset or empty variable gives the default silently; a malformed or out-of-range one gives it
// with a message on stderr.
long readCallTimeoutMs() {
    const char* text = getenv("KESU_BINDER_TIMEOUT_MS");
    if (text == nullptr || text[0] == '\0') return kDefaultCallTimeoutMs;
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    // strtol() accepts leading blanks and a sign, so the first character must itself be a digit.
    // "5000" gives 5000, "5s" stops at the 's' and is refused, and a number too large for a long
    // is caught through ERANGE, which is why errno is cleared beforehand.
    if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9' || value < 1 ||
        value > kMaxCallTimeoutMs) {
        fprintf(stderr,
                "binder: KESU_BINDER_TIMEOUT_MS=\"%s\" is not a number of milliseconds from 1 to "
                "%ld; calls wait at most %ld ms\n",
                text, kMaxCallTimeoutMs, kDefaultCallTimeoutMs);
        return kDefaultCallTimeoutMs;
    }
    return value;
}

// Waits until `fd` is ready for `events` or the deadline passes: false on timeout.
bool waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, msUntil(deadline));
        if (rc > 0) return true;
        // Besides an early wake-up, this covers a deadline further away than msUntil()'s ceiling:
        // that poll() ends with time still left, so the wait does not count as a timeout.
        if (rc == 0) return Clock::now() < deadline;  // woke a little early: look again
        if (errno != EINTR) return true;              // let the next call report it
    }
}

}  // namespace

std::chrono::milliseconds callTimeout() {
    // The static is initialised once, even with several threads calling, so a malformed variable
    // is reported once and later changes to the environment have no effect.
    static const long ms = readCallTimeoutMs();
    return std::chrono::milliseconds(ms);
}

int msUntil(Deadline deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounding up keeps a remainder of 0.3 ms from becoming a poll() timeout of 0, which would
    // make waiting loops spin until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 86'400'000 ? 86'400'000 : static_cast<int>(ms);
}

// The fields not set here stay 0. That is what checkHeader() demands of the reserved field; code,
// status, flags and token are left for the caller to fill in as the kind of frame needs.
FrameHeader makeHeader(uint16_t kind, const AParcel& parcel) {
    FrameHeader header{};
    header.magic = kFrameMagic;
    header.version = kFrameVersion;
    header.kind = kind;
    header.dataLength = static_cast<uint32_t>(parcel.data.size());
    header.fdCount = static_cast<uint32_t>(parcel.fds.size());
    return header;
}

int sendFrame(int fd, const FrameHeader& header, const AParcel& parcel, Deadline deadline) {
    const uint32_t maxData = header.kind == kRequest ? kMaxRequestData : kMaxFrameData;
    // Checked before anything is sent, so an oversized frame leaves the connection untouched. The
    // descriptor limit also keeps the memcpy() below within `control`.
    if (parcel.data.size() > maxData || parcel.fds.size() > kMaxFrameFds) return EMSGSIZE;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameFds)] = {};
    const size_t headerSize = sizeof(header);
    const size_t total = headerSize + parcel.data.size();
    size_t sent = 0;
    // Each round rebuilds the vector from `sent`, since a stream socket may take any part of the
    // frame. With a 40-byte header and 100 bytes of data, 10 bytes sent leave 30 of header and all
    // 100 of data; 60 sent leave no header and the last 80 of data.
    while (sent < total) {
        iovec iov[2];
        int count = 0;
        if (sent < headerSize) {
            iov[count].iov_base = reinterpret_cast<char*>(const_cast<FrameHeader*>(&header)) + sent;
            iov[count].iov_len = headerSize - sent;
            ++count;
        }
        const size_t dataSent = sent > headerSize ? sent - headerSize : 0;
        if (dataSent < parcel.data.size()) {
            iov[count].iov_base = const_cast<uint8_t*>(parcel.data.data()) + dataSent;
            iov[count].iov_len = parcel.data.size() - dataSent;
            ++count;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // The descriptors go with the first byte, and only once.
        if (sent == 0 && !parcel.fds.empty()) {
            const size_t fdBytes = sizeof(int) * parcel.fds.size();
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(fdBytes);
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(fdBytes);
            memcpy(CMSG_DATA(cmsg), parcel.fds.data(), fdBytes);
        }
        // MSG_DONTWAIT makes even a blocking socket return at once when it is full, so the waiting
        // happens in waitFor(), where the deadline holds. If nothing has gone out yet, `sent` is
        // still 0 and the next round attaches the descriptors again.
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            if (!waitFor(fd, POLLOUT, deadline)) return ETIMEDOUT;
            continue;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

FrameReader::Step FrameReader::fail(const std::string& error) {
    mError = error;
    return Step::kError;
}

// Returns an empty string for an acceptable header, else the reason. It runs as soon as the header
// is complete and before `dataLength` sizes any buffer. The token is not examined here.
std::string FrameReader::checkHeader() const {
    const FrameHeader& h = mHeader;
    if (h.magic != kFrameMagic) return "bad magic";
    if (h.version != kFrameVersion) return "unknown version " + std::to_string(h.version);
    if (h.kind != mKind) return "unexpected frame kind " + std::to_string(h.kind);
    if (h.reserved != 0) return "reserved field set";
    const uint32_t maxData = mKind == kRequest ? kMaxRequestData : kMaxFrameData;
    if (h.dataLength > maxData) return "data too long (" + std::to_string(h.dataLength) + ")";
    if (h.fdCount > kMaxFrameFds) return "too many descriptors (" + std::to_string(h.fdCount) + ")";
    if (h.kind == kRequest) {
        if (h.status != 0) return "status in a request";
        if ((h.flags & ~static_cast<uint32_t>(FLAG_ONEWAY)) != 0) return "unknown flags";
    } else if (h.code != 0 || h.flags != 0) {
        return "code or flags in a reply";
    }
    return std::string();
}

// Makes one recvmsg() call and files what it brought: header bytes first, then data. `mReceived`
// counts both and so tells which part comes next. After kDone, reset() must come before the next
// frame, because the header and the parcel still hold the finished one.
FrameReader::Step FrameReader::step(int fd) {
    const size_t headerSize = sizeof(mHeader);
    uint8_t* into = nullptr;
    size_t want = 0;
    if (mReceived < headerSize) {
        into = reinterpret_cast<uint8_t*>(&mHeader) + mReceived;
        want = headerSize - mReceived;
    } else {
        const size_t have = mReceived - headerSize;
        // A reply with 100,000 bytes of data whose first read brought 256 of them goes on with
        // pieces of 65,536 and then 34,208 bytes, if each read is filled. The buffer grows by one
        // piece at a time, not to the announced length.
        want = std::min<size_t>(mHeader.dataLength - have, kReadPiece);
        mParcel.data.resize(have + want);
        into = mParcel.data.data() + have;
    }

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameFds)];
    // Nothing follows a reply on its connection until the next request, so a reply's
    // first data is read with its header in one call. A request may be followed by the
    // next one at once, and is read no further than its header says.
    uint8_t early[kEarlyData];
    iovec iov[2] = {{into, want}, {early, sizeof(early)}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = mKind == kReply && mReceived < headerSize ? 2 : 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_CMSG_CLOEXEC marks descriptors close-on-exec as they arrive, leaving no moment in which
    // another thread's fork and exec could inherit them.
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    size_t extra = 0;  // bytes in `early`
    // More than `want` can arrive only when the second buffer was offered, and then the header is
    // complete. For a reply of 40 + 100 bytes read at once, n is 140: `extra` becomes 100 and n
    // goes back to 40.
    if (n > static_cast<ssize_t>(want)) {
        extra = static_cast<size_t>(n) - want;
        n = static_cast<ssize_t>(want);
    }
    if (n < 0) {
        // Drops the room added for a piece that did not arrive, so that the data again holds just
        // the bytes received.
        if (mReceived >= headerSize) mParcel.data.resize(mReceived - headerSize);
        if (errno == EINTR) return Step::kProgress;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kBlocked;
        mErrno = errno;
        return fail(strerror(errno));
    }
    // Take every descriptor that came, so that the parcel closes them whatever follows.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received = -1;
            memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            mParcel.fds.push_back(received);
        }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) return fail("too many descriptors");
    if (mParcel.fds.size() > kMaxFrameFds) return fail("too many descriptors");
    // End of stream is a clean close only between frames; after even one byte the frame has been
    // cut off.
    if (n == 0) {
        if (mReceived == 0) return Step::kClosed;
        return fail("short frame (" + std::to_string(mReceived) + " bytes)");
    }
    mReceived += static_cast<size_t>(n);
    if (mReceived >= headerSize) {
        // True in the one call that completes the header. The early bytes may be used only now,
        // since checkHeader() must first accept the length they are measured against.
        if (mReceived - static_cast<size_t>(n) < headerSize) {
            // The header just became complete.
            std::string problem = checkHeader();
            if (!problem.empty()) return fail(problem);
            if (extra > mHeader.dataLength) {
                // Bytes after the frame: the connection no longer keeps to one frame at
                // a time, and must not be used again.
                extra = mHeader.dataLength;
                mTrailing = true;
            }
            mParcel.data.assign(early, early + extra);
            mReceived += extra;
        } else {
            mParcel.data.resize(mReceived - headerSize);
        }
        // Too many descriptors are refused as soon as the header is known, too few only once the
        // data is complete. A frame without data is done in the same call that completes its
        // header.
        if (mParcel.fds.size() > mHeader.fdCount) return fail("more descriptors than announced");
        if (mReceived - headerSize == mHeader.dataLength) {
            if (mParcel.fds.size() != mHeader.fdCount)
                return fail("fewer descriptors than announced");
            return Step::kDone;
        }
    }
    return Step::kProgress;
}

FrameReader::Step FrameReader::readFrame(int fd, Deadline deadline, bool waitFirst) {
    if (waitFirst && !waitFor(fd, POLLIN, deadline)) return Step::kTimedOut;
    for (;;) {
        const Step s = step(fd);
        if (s == Step::kProgress) continue;
        if (s != Step::kBlocked) return s;
        if (!waitFor(fd, POLLIN, deadline)) return Step::kTimedOut;
    }
}

// Closes the descriptors still listed in the parcel; one that the caller has taken over must have
// been removed or set to -1 before. The expected kind stays, so the reader serves for further
// frames of that kind.
void FrameReader::reset() {
    mHeader = FrameHeader{};
    mReceived = 0;
    for (int fd : mParcel.fds) {
        if (fd >= 0) close(fd);
    }
    mParcel.fds.clear();
    mParcel.data.clear();
    mParcel.readPos = 0;
    mError.clear();
    mErrno = 0;
    mTrailing = false;
}

// `*file` is written only on success. "vendor.log/default" becomes "vendor.log@default", a single
// path component.
bool socketFileName(const char* instance, std::string* file) {
    if (instance == nullptr) return false;
    const size_t length = strlen(instance);
    if (length == 0 || length > kMaxInstanceLength) return false;
    if (instance[0] == '.' || instance[0] == '/') return false;
    std::string name(instance, length);
    for (char& c : name) {
        if (!isNameChar(c)) return false;
        if (c == '/') c = '@';
    }
    *file = std::move(name);
    return true;
}

std::string socketDir() {
    return kesu::deviceDir() + "/binder";
}

SocketAddress::~SocketAddress() {
    if (mDirFd >= 0) close(mDirFd);
}

bool SocketAddress::set(const std::string& dir, const std::string& file) {
    std::string path = dir + "/" + file;
    // `>=` leaves room for the terminating NUL. With Linux's 108-byte sun_path, the short form
    // always fits a valid name: 14 characters of "/proc/self/fd/", at most 10 digits, a slash and
    // 80 characters make 105.
    if (path.size() >= sizeof(mAddress.sun_path)) {
        if (mDirFd < 0) mDirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (mDirFd < 0) return false;
        path = "/proc/self/fd/" + std::to_string(mDirFd) + "/" + file;
        if (path.size() >= sizeof(mAddress.sun_path)) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    mAddress.sun_family = AF_UNIX;
    memcpy(mAddress.sun_path, path.c_str(), path.size() + 1);
    mLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

int connectSocket(const std::string& dir, const std::string& file, Deadline deadline) {
    SocketAddress address;
    if (!address.set(dir, file)) return -1;
    for (;;) {
        const int left = msUntil(deadline);
        // Must not reach setsockopt(): a send timeout of zero means no limit. EAGAIN is also what
        // a connect that ran out of time reports, so callers see one error for both.
        if (left == 0) {
            errno = EAGAIN;
            return -1;
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // A blocking connect waits for room in a full backlog only as long as the send
        // timeout allows, then fails with EAGAIN.
        timeval timeout{left / 1000, (left % 1000) * 1000};
        int err = 0;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
            err = errno;
        } else if (connect(fd, address.get(), address.length()) != 0) {
            err = errno;
        } else {
            // Made non-blocking only after connecting, because a non-blocking connect would fail
            // at once on a full backlog instead of waiting.
            const int flags = fcntl(fd, F_GETFL);
            if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) return fd;
            err = errno;
        }
        close(fd);
        // Restored after close(), which may change errno.
        errno = err;
        // An interrupted connect leaves the socket in no known state: start afresh.
        if (err != EINTR) return -1;
    }
}

// The kernel records these credentials when the connection is set up, so they do not follow a peer
// that changes its user later.
bool peerCredentials(int fd, struct ucred* credentials) {
    socklen_t length = sizeof(*credentials);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &length) == 0 &&
           length == sizeof(*credentials);
}

bool trustedUid(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

}  // namespace kesu::binder

bool kesu_binder_socketPath(const char* instance, char* path, size_t size) {
    std::string file;
    if (!kesu::binder::socketFileName(instance, &file)) return false;
    const std::string full = kesu::binder::socketDir() + "/" + file;
    // `size` must also cover the terminating NUL. On failure `path` is left unwritten.
    if (path == nullptr || full.size() >= size) return false;
    memcpy(path, full.c_str(), full.size() + 1);
    return true;
}
