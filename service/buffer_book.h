// The buffers handed out: who holds which, and the rule that saves each buffer's text
// exactly once and in order: when its holder hands it back, when its holder asks for a
// new one (a camera process holds one at a time, so the old one is done even if its
// hand-back never arrived), when its holder ends, and when the service stops. A live
// flush saves the whole lines a held buffer has so far; later saves take only the rest.
//
// Saves are queued, and each process's run one at a time in the order they were queued, so
// that its text stays in order; different processes' saves run at once: by the writer
// thread, or by a serving thread that hands a buffer back, which runs its process's jobs up
// to its own save itself (once the one of that process running now is done) instead of
// handing them to the writer and waiting. A hand-back is answered once its text
// is in the file (in the page cache, so that a service killed right after the answer loses nothing
// the caller gave up). While a process exchanges buffers (one within the last second), the
// writer saves the whole lines of its held buffer every kEarlyFlushPeriod when it has
// nothing else to do, so that the hand-back finds little left to write. Zeroing a buffer
// for reuse (each process keeps up to two ready, so that its next request gets one while
// the last one is zeroed), making fresh buffers ready and the state record of what was
// saved of live buffers stay off the caller's path, on the writer. The state record names
// every buffer handed out that may come back, with its holder and size: a buffer new to its
// holder is recorded before the hand-out is answered, and a recycled one is recorded with
// nothing saved before it is reused.
//
// Locks, always taken in this order: mStoreMutex (what was saved: the state record),
// mBookMutex (clients and buffers), mQueueMutex (the queue). No lock is held while text is
// written: a process's save runs while the process is in mSaving, claimed under mQueueMutex,
// which makes it the only one to touch the `saved` counts of that process's buffers. A
// member named ...StoreLocked, ...BookLocked, ...QueueLocked needs that lock held.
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
#include <kesu/fd_io.h>

#include <kesu/thread_annotations.h>
#include "client_tracker.h"
#include "event_log.h"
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
    void start() EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // From now on this service owns the record.
    void keepRecord() EXCLUDES(mQueueMutex);

    // Finishes what the caller holds, then fills *out with a fresh buffer for it. A buffer
    // new to this holder is in the state record before the answer, so that a later run
    // knows whose it is.
    Refusal handOut(const Caller& caller, CameraLogBuffer* out)
            EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Saves the text of the caller's buffer `record.bufferId` (and of any it got before
    // it). A buffer is known by its memory file: one that an earlier run handed out is
    // taken back by the descriptor the record carries, only from the holder and at the size
    // that run recorded, and only what that run did not save is saved. *why says what was
    // wrong with a refused one.
    Refusal takeBack(const Caller& caller, const CameraLogBuffer& record, std::string* why)
            EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Saves what the process held whose pidfd this is, and forgets it.
    void processEnded(pid_t pid, const Pidfd* pidfd) EXCLUDES(mBookMutex, mQueueMutex);
    // Queues a live flush of every held buffer, unless the last one is still going on.
    void flush() EXCLUDES(mBookMutex, mQueueMutex);
    // The same for only the held buffers with text past their saved part (a follower of
    // the files waits for it), unless the last flush is still going on. True when it
    // queued any.
    bool flushUnsaved() EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Saves everything held (only whole lines of buffers whose holder may still write,
    // recording how much), waits until it is on disk, writes the state record and refuses
    // every later call. Returns the buffers saved.
    size_t stop() EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);

    // Some client holds a buffer: only then is there anything to flush. changes() becomes
    // readable when this may have become true.
    bool holdsAny() const EXCLUDES(mBookMutex);
    // The pidfds of the clients; changes() becomes readable when the set may have grown.
    std::vector<Watch> watches() const EXCLUDES(mBookMutex);
    const kesu::EventFd& changes() const { return mChanges; }

  private:
    using Clock = std::chrono::steady_clock;

    // How often the writer, when it has nothing else to do, looks at the held buffers of
    // busy processes, and writes those with at least kEarlyFlushBytes of new whole lines
    // (a sixteenth of a smaller buffer). Short enough that a hand-back (a 1 MiB buffer fills
    // in about 5 ms at full speed) finds at most a few hundred KiB left to write. A pass that
    // wrote nothing doubles the period up to kEarlyFlushLongest: at the rate cameras log
    // (about half a MiB a second) a buffer is then written in a few 64 KiB writes instead
    // of one small write every pass, and the passes' wake-ups cost little. Readers do not
    // wait for this: the live flush of the watch loop (a tenth of a second while text
    // comes, or while a follower is live) saves whatever whole lines there are.
    static constexpr std::chrono::microseconds kEarlyFlushPeriod{2000};
    static constexpr std::chrono::microseconds kEarlyFlushLongest{16000};
    static constexpr size_t kEarlyFlushBytes = 64 * 1024;
    // Early flushes stop once passes found no new whole line for this long, until the next
    // exchange: a process that stopped logging costs no more wake-ups for the rest of its
    // busy second, while pauses between a camera's frames keep them going.
    static constexpr std::chrono::milliseconds kIdleFor{100};
    static constexpr uint64_t kAnyTicket = UINT64_MAX;

    struct Job {
        enum class Kind { kSave, kNote, kForget, kQuit };
        // How a save takes the buffer's text, and what becomes of the buffer then.
        enum class Save {
            kFinal,      // all of it; the buffer is let go
            kRecycle,    // all of it; then zeroed and kept for the same client
            kLive,       // whole lines only (the holder may still write), recorded
            kLiveFlush,  // the same, as part of a live flush
            kResumed,    // all of what an earlier run did not save of a buffer it handed out
        };
        static Job save(const Client& client, std::shared_ptr<SharedBuffer> buffer, Save how);
        // Drops the state record's entry of a buffer that is let go unsaved.
        static Job forget(std::shared_ptr<SharedBuffer> buffer);
        // A line to log once the saves before it are done; with `ended`, the end of that
        // pid's process, told to the store then too.
        static Job note(std::string line, pid_t ended = 0);
        static Job quit();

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
        std::string line;      // kNote
    };

    // handOut() up to the answer: finishes the held buffers and picks the next one, without
    // waiting for the saves queued. *given is the buffer handed out.
    Refusal finishHeldAndHandOut(const Caller& caller, CameraLogBuffer* out,
                                 std::shared_ptr<SharedBuffer>* given, SavedPart* holder)
            EXCLUDES(mBookMutex, mQueueMutex);
    // Puts the holder of `buffer` in the state record unless it is there already. False
    // when the record could not be written: the hand-out must not be answered, since a
    // later run would refuse that buffer's hand-back. Hand-outs that wait for the store at
    // the same time share one write of the record: each is put in mPendingRecords first,
    // and the first to get the store writes them all.
    bool recordHandOut(const SharedBuffer& buffer, const SavedPart& holder)
            EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex, mRecordMutex);
    // Moves the pending hand-outs into mHandedOut (a buffer whose holder is there already
    // keeps its entry, which a live save may have counted on); the last generation moved.
    uint64_t takePendingStoreLocked() REQUIRES(mStoreMutex) EXCLUDES(mRecordMutex);
    // The key under which refused hand-backs of `pid` for reason `why` are summed up: one
    // episode per pid and kind of reason, all of a pid's from pid << 16 on.
    static int64_t refusalKey(pid_t pid, const std::string& why);
    // Takes back the buffer `id` just handed to the caller and not answered.
    void undoHandOut(const Caller& caller, int32_t id) EXCLUDES(mBookMutex, mQueueMutex);
    // A hand-back that arrives once the stop has begun: a buffer held then is saved in
    // full after the stop's own save of it, and answered as saved.
    Refusal takeBackStopping(const Caller& caller, const CameraLogBuffer& record, bool named,
                             const FileKey& handed, std::string* why)
            EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Waits while too many handed-back buffers wait for the writer.
    void waitForRoom() EXCLUDES(mQueueMutex);
    // Runs `pid`'s jobs up to `ticket` on this thread (after the one of that process running
    // now, if any), and returns once the job with `ticket` is done. The caller put the pid
    // in mWanted when it queued that job; it is taken out here.
    void saveUpTo(pid_t pid, uint64_t ticket) EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Waits until the job with `ticket` is done (and so every earlier one of its process).
    void waitForSaved(uint64_t ticket) EXCLUDES(mQueueMutex);
    // The first job that may run now: the process's first queued (`only`: of that pid
    // only; 0: any process's that is neither saving nor wanted by its serving thread), with
    // a ticket up to `upTo`; the quit job once nothing else is left. mJobs.end() if none.
    std::deque<Job>::iterator findJobQueueLocked(pid_t only, uint64_t upTo) REQUIRES(mQueueMutex);
    // Takes that job out of the queue; its process is saving until runJob() is done.
    Job takeJobQueueLocked(std::deque<Job>::iterator it) REQUIRES(mQueueMutex);
    // Marks `pid` saving, waiting (`wait`) until no other save of it runs; false when
    // another does and `wait` is false.
    bool claimSaving(pid_t pid, bool wait) EXCLUDES(mQueueMutex);
    void releaseSaving(pid_t pid) EXCLUDES(mQueueMutex);
    Client* clientBookLocked(const Caller& caller, bool create) REQUIRES(mBookMutex)
            EXCLUDES(mQueueMutex);
    // The client exchanged a buffer: its next one fills fast, so it is flushed early.
    void markBusyBookLocked(Client& client) REQUIRES(mBookMutex) EXCLUDES(mQueueMutex);
    // Queues the saves of the first `count` held buffers of `client` and forgets them;
    // `awaitLast`: a hand-back waits for the last of them.
    void finishBookLocked(Client& client, size_t count, bool recycle, bool wake = true,
                          bool awaitLast = false) REQUIRES(mBookMutex) EXCLUDES(mQueueMutex);
    void endClientBookLocked(std::unique_ptr<Client> client, const char* why) REQUIRES(mBookMutex)
            EXCLUDES(mQueueMutex);
    // `wake`: the writer is woken for it (a hand-back runs its save itself).
    void queueBookLocked(Job job, bool wake = true) REQUIRES(mBookMutex) EXCLUDES(mQueueMutex);
    int32_t newIdBookLocked() REQUIRES(mBookMutex);
    std::shared_ptr<SharedBuffer> bufferForBookLocked(Client& client, std::string* error)
            REQUIRES(mBookMutex) EXCLUDES(mQueueMutex);
    // Takes back a buffer whose memory file is not one this run holds for the caller: one
    // that the last run handed to the caller, at the size it had. *origin tells one of this
    // run's own memory files from others.
    Refusal adoptBookLocked(const Caller& caller, const CameraLogBuffer& record,
                            SharedBuffer::Origin* origin, std::string* why) REQUIRES(mBookMutex)
            EXCLUDES(mQueueMutex);

    void writerLoop() EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Runs a job taken from the queue, then ends its process's turn and marks it done.
    // True when it was the quit job.
    bool runJob(Job& job) EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Appends what `buffer` holds past its saved part (whole lines only while its holder may
    // still write, `live`) to `pid`'s file and counts it saved; `pid` is saving.
    // False when not all of it could be written; `saved` then counts what was.
    bool appendUnsaved(pid_t pid, SharedBuffer& buffer, bool live, bool resumed)
            EXCLUDES(mStoreMutex);
    // A handed-back buffer whose text could not be written is held again by its client, and
    // its hand-back is answered with kNotSaved.
    void holdAgainStoreLocked(const Job& job) REQUIRES(mStoreMutex)
            EXCLUDES(mBookMutex, mQueueMutex);
    void saveJob(Job& job) EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Zeroes the buffers handed back and keeps them for their processes.
    void zeroRecycled() EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Appends the new whole lines of the held buffers of busy clients that have enough of
    // them, when no save is queued (those go first, to keep each process's text in order).
    // Returns the bytes it saved, or SIZE_MAX when it could not look; *pending: some held
    // buffer had new whole lines, written or not.
    size_t earlyFlush(bool* pending) EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Keeps a finished buffer whose text could not all be written, to be saved once writing
    // works again; the oldest kept go (reported lost) beyond a few buffers or a few MiB.
    void keepUnwrittenStoreLocked(pid_t pid, std::shared_ptr<SharedBuffer> buffer)
            REQUIRES(mStoreMutex) EXCLUDES(mBookMutex, mQueueMutex);
    // Saves `pid`'s kept buffers (it is saving), oldest first, up to the first that still
    // cannot be written.
    void saveKept(pid_t pid) EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // The same for every process with kept buffers that is not saving now.
    void saveAllKept() EXCLUDES(mStoreMutex, mBookMutex, mQueueMutex);
    // Reports the text of a finished buffer that is given up.
    static void reportLost(pid_t pid, const SharedBuffer& buffer);
    // Writes the state record if it changed. False when it could not be written.
    bool writeStateStoreLocked() REQUIRES(mStoreMutex) EXCLUDES(mBookMutex, mQueueMutex);
    // Makes fresh buffers while fewer than a few are ready.
    void makeFreshBuffers() EXCLUDES(mBookMutex, mQueueMutex);

    const Options mOptions;
    LogStore* const mStore;  // locks itself; a process's appends come in its turn
    const int mStateDirFd;
    const std::string mStateName;
    kesu::EventFd mChanges;

    // Guards what was saved as the state record says it: mHandedOut and mLastState, and the
    // finished texts kept unwritten. Never held while text is written.
    kesu::Mutex mStoreMutex ACQUIRED_BEFORE(mBookMutex, mRecordMutex);
    SavedParts mHandedOut GUARDED_BY(mStoreMutex);   // this run's buffers that may come back
    std::string mLastState GUARDED_BY(mStoreMutex);  // the record as last written
    // Hand-outs up to this generation are in the record on disk.
    uint64_t mRecordedGeneration GUARDED_BY(mStoreMutex) = 0;
    // Hand-outs waiting to be recorded, each with its generation.
    kesu::Mutex mRecordMutex;
    struct PendingRecord {
        FileKey key;
        SavedPart holder;
    };
    std::vector<PendingRecord> mPendingRecords GUARDED_BY(mRecordMutex);
    uint64_t mRecordGeneration GUARDED_BY(mRecordMutex) = 0;  // the last one given
    struct Unwritten {
        pid_t pid;
        std::shared_ptr<SharedBuffer> buffer;
    };
    // Finished buffers whose text is not all written yet, oldest first.
    std::deque<Unwritten> mUnwritten GUARDED_BY(mStoreMutex);
    RepeatedEvents mStateFailures;       // failed writes of the record, one episode (key 0)
    RepeatedEvents mUnrecordedHandOuts;  // hand-outs refused meanwhile, one episode (key 0)
    // Per pid: hand-backs refused, hand-backs answered unsaved, buffers that could not be made.
    RepeatedEvents mRefusedHandBacks;
    RepeatedEvents mUnsavedHandBacks;
    RepeatedEvents mNoBuffer;

    // Guards the clients, the buffers they hold and the buffers ready to hand out.
    mutable kesu::Mutex mBookMutex ACQUIRED_BEFORE(mQueueMutex);
    bool mStopped GUARDED_BY(mBookMutex) = false;
    ClientTracker mClients GUARDED_BY(mBookMutex);
    std::set<int32_t> mIds GUARDED_BY(mBookMutex);  // of buffers held
    int32_t mLastId GUARDED_BY(mBookMutex) = 0;
    uint64_t mLastSerial GUARDED_BY(mBookMutex) = 0;
    // Never handed out, zero.
    std::vector<std::shared_ptr<SharedBuffer>> mFresh GUARDED_BY(mBookMutex);
    // What the last run handed out and has not come back yet.
    SavedParts mLastRun GUARDED_BY(mBookMutex);
    // The buffers held when the stop began, whose holders may still hand them back: such a
    // hand-back saves the rest once the stop's own save of the buffer is done.
    struct StopHeld {
        pid_t pid;
        int32_t id;
        uint64_t startTime;
        uint64_t ticket;  // of the stop's save of it
        std::shared_ptr<SharedBuffer> buffer;
    };
    std::vector<StopHeld> mStopHeld GUARDED_BY(mBookMutex);

    // Guards the queue and its counters.
    kesu::Mutex mQueueMutex;
    std::condition_variable mQueueCv;  // the writer waits for work
    std::condition_variable mRoomCv;   // hand-backs wait for room in the queue or their save
    std::deque<Job> mJobs GUARDED_BY(mQueueMutex);
    struct Recycled {
        pid_t pid;
        uint64_t serial;
        std::shared_ptr<SharedBuffer> buffer;
    };
    std::vector<Recycled> mToZero GUARDED_BY(mQueueMutex);  // saved, for the writer to zero
    // Queued saves that hold a buffer nobody else holds.
    size_t mFinalJobs GUARDED_BY(mQueueMutex) = 0;
    size_t mFlushJobs GUARDED_BY(mQueueMutex) = 0;  // queued saves of the last live flush
    // The pids of serving threads that run their own process's saves: the writer leaves
    // those processes' jobs to them meanwhile.
    std::multiset<pid_t> mWanted GUARDED_BY(mQueueMutex);
    // The pids whose save (a job, an early flush, a kept text, a hand-back during the stop)
    // runs now: each process's saves run one at a time, in order.
    std::set<pid_t> mSaving GUARDED_BY(mQueueMutex);
    // The writer has something to do besides the queue.
    bool mWake GUARDED_BY(mQueueMutex) = false;
    // A live flush is done: the writer writes the state record.
    bool mStateDue GUARDED_BY(mQueueMutex) = false;
    bool mKeepRecord GUARDED_BY(mQueueMutex) = false;            // the state record may be written
    bool mUnwrittenKept GUARDED_BY(mQueueMutex) = false;         // the writer retries mUnwritten
    uint64_t mLastTicket GUARDED_BY(mQueueMutex) = 0;            // of the last job queued
    std::set<uint64_t> mPendingTickets GUARDED_BY(mQueueMutex);  // of jobs not done yet
    // Tickets of hand-backs whose text could not be written.
    std::set<uint64_t> mUnsaved GUARDED_BY(mQueueMutex);
    // The latest busyUntil of any client.
    Clock::time_point mBusyUntil GUARDED_BY(mQueueMutex){};
    // Exchanges counted by markBusyBookLocked, so that the writer stops its early flushes
    // only when none came during the pass that found nothing.
    uint64_t mBusyMarks GUARDED_BY(mQueueMutex) = 0;

    std::thread mWriter;  // set by start() only
};

}  // namespace cameralogd
