// The transport's frame reader and the parcel readers, on both sides of a call: random
// bytes (and a few descriptors) arrive on a socket in random pieces, the reader of a
// request or of a reply takes them, and a frame it accepts goes through the readers that
// the service (a request's record) or the caller (a reply's status and result) runs.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <aidl/vendor/kesu/hardware/camera/cameralog/CameraLogBuffer.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include "binder_internal.h"
#include "transport.h"

namespace {

using ::aidl::vendor::kesu::hardware::camera::cameralog::CameraLogBuffer;
using kesu::binder::FrameReader;

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "transport: %s\n", what);
        abort();
    }
}

// Sends `bytes` with `fds` attached to its first byte.
bool sendPiece(int fd, const std::string& bytes, const std::vector<int>& fds) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the two sides read from an accepted frame's parcel.
void readParcel(uint16_t kind, const AParcel* parcel) {
    if (kind == kesu::binder::kRequest) {
        CameraLogBuffer buffer;
        buffer.readFromParcel(parcel);
        return;
    }
    AStatus* raw = nullptr;
    if (AParcel_readStatusHeader(parcel, &raw) != STATUS_OK) return;
    check(raw != nullptr, "a status header read without a status");
    const bool ok = AStatus_isOk(raw);
    AStatus_delete(raw);
    if (!ok) return;
    // The results: a number (status queries) or a record (a buffer handed out).
    const size_t at = parcel->readPos;
    int32_t number = 0;
    AParcel_readInt32(parcel, &number);
    parcel->readPos = at;
    CameraLogBuffer buffer;
    buffer.readFromParcel(parcel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint16_t kind = in.ConsumeBool() ? kesu::binder::kRequest : kesu::binder::kReply;
    const size_t fdCount = in.ConsumeIntegralInRange<size_t>(0, 3);
    const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 4096);
    // Bounded so that everything fits the socket's buffer before the reader runs.
    const std::string bytes =
            in.ConsumeBytesAsString(std::min<size_t>(in.remaining_bytes(), 60000));

    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "no socket pair");
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    std::vector<int> fds;
    for (size_t i = 0; i < fdCount; ++i)
        fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));

    FrameReader reader(kind);
    FrameReader::Step step = FrameReader::Step::kProgress;
    size_t sent = 0;
    bool closed = false;
    while (step == FrameReader::Step::kProgress || step == FrameReader::Step::kBlocked) {
        if (step == FrameReader::Step::kBlocked) {
            if (sent < bytes.size()) {
                const std::string chunk = bytes.substr(sent, piece);
                if (!sendPiece(pair[1], chunk, sent == 0 ? fds : std::vector<int>{})) break;
                sent += chunk.size();
            } else if (!closed) {
                close(pair[1]);
                closed = true;
            } else {
                check(false, "blocked on a closed socket");
            }
        }
        step = reader.step(pair[0]);
    }
    if (!closed) close(pair[1]);
    close(pair[0]);
    for (int fd : fds)
        close(fd);

    if (step == FrameReader::Step::kDone) {
        const kesu::binder::FrameHeader& header = reader.header();
        check(header.kind == kind, "a frame of the other kind");
        check(reader.parcel().data.size() == header.dataLength, "data of another length");
        check(reader.parcel().fds.size() == header.fdCount, "descriptors of another count");
        readParcel(kind, &reader.parcel());
    } else if (step == FrameReader::Step::kError) {
        check(!reader.error().empty(), "an error without its reason");
    }
    return 0;
}
