// Binders of other processes: found by name on their socket, bound to the server
// instance that answered the lookup, reached with one connection per transaction.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "remote.h"
#include "transport.h"

namespace kesu::binder {

namespace {

// One exchange with the server at dir/file: connect, check who serves, send the request,
// read the reply (none for a one-way call). STATUS_DEAD_OBJECT when nobody listens or the
// server goes away, STATUS_PERMISSION_DENIED when it runs as a user not to be trusted.
binder_status_t exchange(const std::string& dir, const std::string& file,
                         const FrameHeader& request, const AParcel& data, FrameReader* reply) {
    const int fd = connectSocket(dir, file);
    if (fd < 0) return STATUS_DEAD_OBJECT;
    binder_status_t status = STATUS_OK;
    ucred peer{};
    std::string error;
    if (!peerCredentials(fd, &peer)) {
        status = STATUS_DEAD_OBJECT;
    } else if (!trustedUid(peer.uid)) {
        fprintf(stderr, "binder: %s is served by uid %u (pid %d), not trusted\n", file.c_str(),
                static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
        status = STATUS_PERMISSION_DENIED;
    } else if (!sendFrame(fd, request, data, &error)) {
        status = STATUS_DEAD_OBJECT;
    } else if ((request.flags & FLAG_ONEWAY) == 0) {
        const FrameReader::Step step = reply->readFrame(fd);
        if (step == FrameReader::Step::kError) {
            fprintf(stderr, "binder: bad reply from %s: %s\n", file.c_str(),
                    reply->error().c_str());
        }
        if (step != FrameReader::Step::kDone) status = STATUS_DEAD_OBJECT;
    }
    close(fd);
    return status;
}

class RemoteBinder : public AIBinder {
  public:
    RemoteBinder(std::string dir, std::string file, std::string descriptor, uint64_t token)
        : AIBinder(nullptr),
          mDir(std::move(dir)),
          mFile(std::move(file)),
          mDescriptor(std::move(descriptor)),
          mToken(token) {}

    bool isRemote() const override { return true; }
    bool isAlive() const override { return !mDead.load(std::memory_order_relaxed); }
    std::string interfaceDescriptor() override { return mDescriptor; }

    binder_status_t ping() override {
        if (!isAlive()) return STATUS_DEAD_OBJECT;
        AParcel none;
        FrameHeader request = makeHeader(kRequest, none);
        request.code = kInterfaceTransaction;
        request.token = mToken;
        FrameReader reply(kReply);
        return finish(exchange(mDir, mFile, request, none, &reply), reply);
    }

    binder_status_t transact(transaction_code_t code, const AParcel& in, AParcel* out,
                             binder_flags_t flags) override {
        if (code < FIRST_CALL_TRANSACTION || code > LAST_CALL_TRANSACTION) {
            return STATUS_UNKNOWN_TRANSACTION;
        }
        if ((flags & ~static_cast<binder_flags_t>(FLAG_ONEWAY)) != 0) return STATUS_BAD_VALUE;
        if (in.data.size() > kMaxFrameData || in.fds.size() > kMaxFrameFds) {
            return STATUS_FAILED_TRANSACTION;
        }
        if (!isAlive()) return STATUS_DEAD_OBJECT;
        FrameHeader request = makeHeader(kRequest, in);
        request.code = code;
        request.flags = flags;
        request.token = mToken;
        FrameReader reply(kReply);
        binder_status_t status = exchange(mDir, mFile, request, in, &reply);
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

    void markDead() { mDead.store(true, std::memory_order_relaxed); }

    const std::string mDir;
    const std::string mFile;
    const std::string mDescriptor;
    const uint64_t mToken;
    std::atomic<bool> mDead{false};
};

}  // namespace

AIBinder* findRemoteService(const char* instance) {
    std::string file;
    if (!socketFileName(instance, &file)) return nullptr;
    const std::string dir = socketDir();
    AParcel none;
    FrameHeader request = makeHeader(kRequest, none);
    request.code = kInterfaceTransaction;
    FrameReader reply(kReply);
    if (exchange(dir, file, request, none, &reply) != STATUS_OK) return nullptr;
    const FrameHeader& header = reply.header();
    if (header.status != STATUS_OK || header.token == 0 || reply.parcel().fds.size() != 0) {
        return nullptr;
    }
    const std::vector<uint8_t>& data = reply.parcel().data;
    std::string descriptor(data.begin(), data.end());
    if (descriptor.empty() || descriptor.find('\0') != std::string::npos) return nullptr;
    return new (std::nothrow) RemoteBinder(dir, file, std::move(descriptor), header.token);
}

}  // namespace kesu::binder
