// The road between processes: Unix stream connections to a socket under
// <device dir>/binder/ named after the service. A connection carries one transaction at a
// time: the caller sends one framed request and reads one framed reply, then may send the
// next; descriptors travel as SCM_RIGHTS with a frame's first byte. Every step a caller
// takes is bounded by the call's deadline.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include "binder_internal.h"

namespace kesu::binder {

// Leads every frame, in host byte order (both ends run on one machine).
struct FrameHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;        // kRequest or kReply
    uint32_t code;        // request: the transaction code; reply: 0
    int32_t status;       // reply: the transaction's binder_status_t; request: 0
    uint32_t flags;       // request: 0 or FLAG_ONEWAY; reply: 0
    uint32_t dataLength;  // bytes of parcel data that follow the header
    uint32_t fdCount;     // descriptors that come with the frame
    uint32_t reserved;    // 0
    uint64_t token;       // request: the server instance it is meant for (0 only with the
                          // interface query); reply: the instance that answers
};
static_assert(sizeof(FrameHeader) == 40, "the header has no padding");

constexpr uint32_t kFrameMagic = 0x444e424b;  // "KBND" in the bytes on the wire
constexpr uint16_t kFrameVersion = 1;
constexpr uint16_t kRequest = 1;
constexpr uint16_t kReply = 2;
// A reply carries at most this much data (the caller asked for it, from a server that it
// checked).
constexpr uint32_t kMaxFrameData = 1u << 20;
constexpr uint32_t kMaxFrameFds = 16;
// A request carries at most this much data, so that what a server holds for the requests
// it reads stays small whatever its peers announce. The largest request of the camera log
// interface is a hand-back: a CameraLogBuffer of three words, a descriptor array of at
// most kMaxFrameFds slots with its length, and the reserved array with its length, 21
// words plus the reserved words, which the service hands out empty. 4 KiB leaves room
// for 1,000 reserved words.
constexpr uint32_t kMaxRequestData = 4096;
static_assert(kMaxRequestData >= 4 * (3 + 1 + kMaxFrameFds + 1), "a hand-back must fit");
// Reserved transaction code: answered by the transport itself with the service's
// interface descriptor as data and the server instance's token in the header.
constexpr transaction_code_t kInterfaceTransaction = 0x5f4e5446;  // '_NTF'
// Longest instance name that can be served to other processes: its socket address must
// fit even when reached through /proc/self/fd.
constexpr size_t kMaxInstanceLength = 80;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The time a client call may take from its start to its reply: KESU_BINDER_TIMEOUT_MS
// (1 to 86,400,000), read once per process, else 5 s.
std::chrono::milliseconds callTimeout();

// Milliseconds left until `deadline`, rounded up, for poll(); 0 once it has passed.
int msUntil(Deadline deadline);

FrameHeader makeHeader(uint16_t kind, const AParcel& parcel);

// Sends one whole frame by `deadline`, without SIGPIPE, on a blocking or non-blocking
// socket. 0 on success, else the errno value: ETIMEDOUT when the deadline passed first,
// EPIPE or ECONNRESET when the peer closed, EMSGSIZE when the frame exceeds the limits.
int sendFrame(int fd, const FrameHeader& header, const AParcel& parcel, Deadline deadline);

// Reads one frame of the expected kind, piece by piece, checking it as it comes: the
// header against the limits, then exactly dataLength bytes and fdCount descriptors. The
// descriptors end up owned by parcel().
class FrameReader {
  public:
    enum class Step {
        kProgress,  // read something; call again
        kBlocked,   // a non-blocking socket has nothing more for now
        kDone,      // the frame is complete
        kClosed,    // the peer closed before the frame began
        kError,     // short, too long, malformed or failed: error() says how
        kTimedOut,  // readFrame() only: the deadline passed first
    };

    // Requests carry at most kMaxRequestData, replies kMaxFrameData.
    explicit FrameReader(uint16_t kind) : mKind(kind) {}
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    Step step(int fd);
    // Steps, sleeping in poll() when the socket has nothing, until the frame is done,
    // closed or wrong, or `deadline` passes. `waitFirst`: nothing can be there yet (the
    // reply to a request just sent), so it sleeps before the first read instead of after.
    Step readFrame(int fd, Deadline deadline, bool waitFirst = false);
    // Forgets what was read (closing its descriptors), for the next frame.
    void reset();

    const FrameHeader& header() const { return mHeader; }
    AParcel& parcel() { return mParcel; }
    const std::string& error() const { return mError; }
    // Bytes of this frame read so far.
    size_t received() const { return mReceived; }
    // The errno value of a failed read (0 when the failure was not the socket's).
    int lastErrno() const { return mErrno; }
    // Whether bytes beyond the frame came with it (a reply only): its connection is out
    // of step and is not used again.
    bool trailing() const { return mTrailing; }

  private:
    Step fail(const std::string& error);
    std::string checkHeader() const;

    uint16_t mKind;
    FrameHeader mHeader{};
    size_t mReceived = 0;  // bytes of header and data so far
    AParcel mParcel;
    std::string mError;
    int mErrno = 0;
    bool mTrailing = false;
};

// The socket file name of a service: its instance name with '/' written as '@'. Names
// are letters, digits, '.', '_', '-' and '/', not starting with '.' or '/', at most
// kMaxInstanceLength long; false for any other, so that no name leaves the folder.
bool socketFileName(const char* instance, std::string* file);

// The folder of the service sockets in the current device directory.
std::string socketDir();

// The address of the socket dir/file. A path too long for an address is reached through
// an O_PATH descriptor of the folder, which the object keeps open while it lives.
class SocketAddress {
  public:
    SocketAddress() = default;
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;
    ~SocketAddress();

    // False, with errno set, when no address can be made.
    bool set(const std::string& dir, const std::string& file);
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&mAddress); }
    socklen_t length() const { return mLength; }

  private:
    sockaddr_un mAddress{};
    socklen_t mLength = 0;
    int mDirFd = -1;
};

// A new non-blocking, close-on-exec connection to dir/file, made by `deadline`; -1 with
// errno set on failure (ENOENT or ECONNREFUSED when nobody listens there, EAGAIN when the
// server's backlog stayed full until the deadline).
int connectSocket(const std::string& dir, const std::string& file, Deadline deadline);

// The credentials of the other end of a connected Unix socket.
bool peerCredentials(int fd, struct ucred* credentials);
// Whether a peer of that user may be trusted: the same effective user, or root.
bool trustedUid(uid_t uid);

}  // namespace kesu::binder
