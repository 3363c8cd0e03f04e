// The buffers handed out: who holds which, and the rule that saves each buffer's text
// exactly once and in order: when its holder hands it back, when its holder asks for a
// new one (a camera process holds one at a time, so the old one is done even if its
// hand-back never arrived), when its holder ends, and when the service stops. A live
// flush saves the whole lines a held buffer has so far; later saves take only the rest.
//
// Saves are queued and run one at a time in the order they were queued, so that each
// process's text stays in order: by the writer thread, or by a serving thread that hands a
// buffer back and finds the store free, which then runs the queue up to its own save
// itself instead of waiting for the writer. A hand-back is answered once its text is in the
// file (in the page cache, so that a service killed right after the answer loses nothing
// the caller gave up). While a process exchanges buffers (one within the last second), the
// writer saves the whole lines of its held buffer every kEarlyFlushPeriod when it has
// nothing else to do, so that the hand-back finds little left to write. Zeroing a buffer
// for reuse (each process keeps up to two ready, so that its next request gets one while
// the last one is zeroed), making fresh buffers ready and the state record of what was
// saved of live buffers stay off the caller's path, on the writer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <aidl/vendor/kesu/hardware/camera/cameralog/CameraLogBuffer.h>

#include "client_tracker.h"
#include "log_store.h"
#include "options.h"
#include "state_file.h"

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
    kNoBuffer,   // no buffer could be made
    kStopped,    // the service is stopping
    kNotSaved,   // its text could not be written yet: the holder keeps it and offers it again
};

class BufferBook {
  public:
    // `stateDirFd` and `stateName`: where the state record is kept (the folder stays the
    // caller's); -1: no record. Nothing is saved before start().
    BufferBook(const Options& options, LogStore* store, int stateDirFd, std::string stateName);
    BufferBook(const BufferBook&) = delete;
    BufferBook& operator=(const BufferBook&) = delete;
    // Stops first if stop() was not called.
    ~BufferBook();

    // Reads the state record of the last run and starts the writer. The record is not
    // written until keepRecord(): a service that then finds the folder served by another
    // must leave that one's record alone.
    void start();
    // From now on this service owns the record.
    void keepRecord();

    // Finishes what the caller holds, then fills *out with a fresh buffer for it.
    Refusal handOut(const Caller& caller, CameraLogBuffer* out);
    // Saves the text of the caller's buffer `record.bufferId` (and of any it got before
    // it). A buffer that an earlier instance of the service handed out is taken back by
    // the descriptor the record carries, and only what that instance did not save is
    // saved. *why says what was wrong with a refused one.
    Refusal takeBack(const Caller& caller, const CameraLogBuffer& record, std::string* why);
    // Saves what the process held whose pidfd this is, and forgets it.
    void processEnded(pid_t pid, const Pidfd* pidfd);
    // Queues a live flush of every held buffer, unless the last one is still going on.
    void flush();
    // Saves everything held (only whole lines of buffers whose holder may still write,
    // recording how much), waits until it is on disk, writes the state record and refuses
    // every later call. Returns the buffers saved.
    size_t stop();

    // The pidfds of the clients; changeFd() becomes readable when the set may have grown.
    std::vector<Watch> watches() const;
    int changeFd() const { return mChangeFd; }

  private:
    using Clock = std::chrono::steady_clock;

    // How often the writer, when it has nothing else to do, appends the new whole lines of
    // busy processes' held buffers. Short enough that a hand-back (a 256 KiB buffer fills in
    // a few milliseconds) finds little left to write; each pass costs a few system calls per
    // buffer.
    static constexpr std::chrono::microseconds kEarlyFlushPeriod{500};

    struct Job {
        enum class Kind { kSave, kNote, kQuit };
        Kind kind = Kind::kSave;
        pid_t pid = 0;
        uint64_t serial = 0;
        uint64_t ticket = 0;  // its place in the queue, counted from 1
        uint64_t startTime = 0;
        int32_t id = 0;        // of a held buffer finished
        bool awaited = false;  // its hand-back waits for it: told when it could not be saved
        std::shared_ptr<SharedBuffer> buffer;
        bool live = false;     // the holder may still write: whole lines only, record them
        bool recycle = false;  // then zero it and keep it for the same client
        bool flush = false;    // part of a live flush
        bool resumed = false;  // a buffer an earlier run handed out (and may have saved part of)
        std::string note;      // kNote: a line to log once the saves before it are done
    };

    Refusal handOutNow(const Caller& caller, CameraLogBuffer* out);
    // Waits while too many handed-back buffers wait for the writer.
    void waitForRoom();
    // Runs the queue up to `ticket` on this thread when no save is running, else leaves
    // it to the writer; returns once the job with `ticket` is done.
    void saveUpTo(uint64_t ticket);
    // Waits until every job queued up to `ticket` is done.
    void waitForSaved(uint64_t ticket);
    // The job with `ticket` is done.
    void markSaved(uint64_t ticket);
    Client* clientLocked(const Caller& caller, bool create);
    // The client exchanged a buffer: its next one fills fast, so it is flushed early.
    void markBusyLocked(Client& client);
    // Queues the saves of the first `count` held buffers of `client` and forgets them;
    // `awaitLast`: a hand-back waits for the last of them.
    void finishLocked(Client& client, size_t count, bool recycle, bool wake = true,
                      bool awaitLast = false);
    void endClientLocked(std::unique_ptr<Client> client, const char* why);
    // `wake`: the writer is woken for it (a hand-back runs its save itself when it can).
    void queueLocked(Job job, bool wake = true);
    int32_t newIdLocked();
    std::shared_ptr<SharedBuffer> bufferForLocked(Client& client, std::string* error);
    Refusal adoptLocked(const Caller& caller, const CameraLogBuffer& record, std::string* why);

    void writerLoop();
    // Runs the queued jobs in order while their tickets are at most `upTo`, or only the
    // first with `one`. mStoreMutex held. True when it ran the quit job.
    bool runJobsStoreLocked(uint64_t upTo, bool one);
    // Appends what `buffer` holds past its saved part (whole lines only while its holder may
    // still write, `live`) to `pid`'s file and counts it saved. mStoreMutex.
    // False when not all of it could be written; `saved` then counts what was.
    bool appendUnsavedStoreLocked(pid_t pid, SharedBuffer& buffer, bool live, bool resumed);
    // A handed-back buffer whose text could not be written is held again by its client, and
    // the hand-back is answered with kNotSaved. mStoreMutex held.
    void holdAgainStoreLocked(Job& job);
    void saveStoreLocked(Job& job);
    // Zeroes the buffers handed back and keeps them for their processes.
    void zeroRecycled();
    // Appends the new whole lines of the held buffers of busy clients, when no save is
    // queued (those go first, to keep each process's text in order).
    void earlyFlush();
    // Writes the state record if it changed. mStoreMutex held.
    void writeStateStoreLocked();
    // The state record, and makes fresh buffers while too few are ready.
    void idle();

    const Options mOptions;
    LogStore* const mStore;  // guarded by mStoreMutex once the writer runs
    const int mStateDirFd;
    const std::string mStateName;
    int mChangeFd = -1;

    // Held by whoever runs saves (the writer or a serving thread): guards the store, the
    // `saved` count of every buffer once it is held or queued, mParts and mLastState.
    // Taken before mMutex.
    std::mutex mStoreMutex;

    mutable std::mutex mMutex;  // guards everything down to mQueueMutex; taken before it
    bool mStopped = false;
    ClientTracker mClients;
    std::set<int32_t> mIds;  // of buffers held
    int32_t mLastId = 0;
    uint64_t mLastSerial = 0;
    std::vector<std::shared_ptr<SharedBuffer>> mFresh;  // never handed out, zero
    SavedParts mEarlier;  // what the last run saved of buffers not yet handed back

    std::mutex mQueueMutex;            // guards the queue and its counters
    std::condition_variable mQueueCv;  // the writer waits for work
    std::condition_variable mRoomCv;   // hand-backs wait for room in the queue
    std::deque<Job> mJobs;
    struct Recycled {
        pid_t pid;
        uint64_t serial;
        std::shared_ptr<SharedBuffer> buffer;
    };
    std::vector<Recycled> mToZero;   // saved, for the writer to zero
    size_t mFinalJobs = 0;           // queued saves that hold a buffer nobody else holds
    size_t mFlushJobs = 0;           // queued saves of the last live flush
    bool mWake = false;              // the writer has something to do besides the queue
    bool mStateDue = false;          // a live flush is done: the writer writes the state record
    bool mKeepRecord = false;        // the writer may write the state record
    uint64_t mLastTicket = 0;        // of the last job queued
    uint64_t mSavedTicket = 0;       // of the last job done
    std::set<uint64_t> mUnsaved;     // tickets of hand-backs whose text could not be written
    Clock::time_point mBusyUntil{};  // the latest busyUntil of any client

    // Guarded by mStoreMutex.
    SavedParts mParts;  // what this run saved of live buffers
    std::string mLastState;
    std::thread mWriter;  // set by start() only
};

}  // namespace cameralogd
