// The buffers handed out: who holds which, and the rule that saves each buffer's text
// exactly once and in order: when its holder hands it back, when its holder asks for a
// new one (a camera process holds one at a time, so the old one is done even if its
// hand-back never arrived), when its holder ends, and when the service stops.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <aidl/vendor/kesu/hardware/camera/cameralog/CameraLogBuffer.h>

#include "client_tracker.h"
#include "log_store.h"
#include "options.h"

namespace cameralogd {

using ::aidl::vendor::kesu::hardware::camera::cameralog::CameraLogBuffer;

// The process that makes a call, as the transport knows it.
struct Caller {
    pid_t pid;
    // A new pidfd of the caller (-1 when none can be had); asked for only once per client.
    std::function<int()> openPidfd;
};

enum class Refusal {
    kNone,
    kNotHeld,    // the buffer does not exist or was finished already
    kNotHolder,  // the buffer is another process's
    kAtLimit,    // the caller holds --max-buffers buffers
    kNoBuffer,   // no buffer could be made
    kStopped,    // the service is stopping
};

class BufferBook {
  public:
    BufferBook(const Options& options, LogStore* store);
    BufferBook(const BufferBook&) = delete;
    BufferBook& operator=(const BufferBook&) = delete;
    ~BufferBook();

    // Finishes what the caller holds, then fills *out with a fresh buffer for it.
    Refusal handOut(const Caller& caller, CameraLogBuffer* out);
    // Saves the text of the caller's buffer `bufferId` (and of any it got before it).
    Refusal takeBack(const Caller& caller, int32_t bufferId);
    // Saves what the process held whose pidfd this is, and forgets it.
    void processEnded(pid_t pid, const Pidfd* pidfd);
    // Saves everything held and refuses every later call. Returns the buffers saved.
    size_t stop();

    // The pidfds of the clients; changeFd() becomes readable when the set may have grown.
    std::vector<Watch> watches() const;
    int changeFd() const { return mChangeFd; }

  private:
    Client* clientLocked(const Caller& caller, bool create);
    // Saves and frees the first `count` held buffers of `client`.
    void finishLocked(Client& client, size_t count);
    void endClientLocked(std::unique_ptr<Client> client, const char* why);
    int32_t newIdLocked();

    const Options mOptions;
    LogStore* const mStore;
    int mChangeFd = -1;
    mutable std::mutex mMutex;  // guards everything below
    bool mStopped = false;
    ClientTracker mClients;
    std::set<int32_t> mIds;  // of buffers held
    int32_t mLastId = 0;
};

}  // namespace cameralogd
