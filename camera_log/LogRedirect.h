// LogRedirect: the one object behind libkesu.qel.cameralog.so.
//
// The three roads of a message. Every message that reaches the record path
// (printLogCamera, from liblog's logger callback printLog, printCamLog or
// printCamLogMessage) is either
//   - dropped (null record, below gTEQCtrlLogLevel, the camera log off by choice -- status
//     0),
//   - passed on unchanged to the main log (a main-log tag outside a camera3rd process, the
//     camera log disabled for this process, printLog's messages while the status is 0, a
//     message logged by a thread that holds mLock already (a signal handler's, a callee's), and
//     every message that cannot be recorded: no buffer mapped, a full buffer that cannot
//     be exchanged, a line that fits no buffer, a lock that stays stalled), or
//   - formatted as one text line into the shared camera log buffer; errors with a
//     mirrored tag also go to the main log first (and only there when not recorded).
// So every message that passes the filters ends in the camera log or in the main log.
//
// Service states, in mCameraLogStatus: 1 or more on, 0 off (by the property or the
// service), -1 not available (no answer, or a call of the record path failed and left no
// connection). At -1 messages keep coming: each one advances mFrameCount, and the one that
// finds a multiple of 1000 takes the lock and re-checks (connect, status query); a status
// of 1 or more puts the process back on the camera log (the held buffer handed back over
// the new connection, a fresh one mapped). The messages between re-checks take the lock
// only while a mapped buffer takes lines (mBufferMapped), and go to the main log without it
// otherwise. Nothing runs in the background. A re-check drops a connection that the
// transport already knows to be dead (AIBinder_isAlive, no call) and looks the service up
// anew, so a restarted service is found at the first re-check after it.
//
// Back-off (service_backoff.h). A call that fails after waiting out its deadline stops
// every call to the service for a period: 1 s, doubled at each such failure up to 30 s,
// ended by the first call that is answered. Meanwhile the calls fail at once as not
// delivered (no lookup, no request), so a frozen service costs one deadline, not one per
// call; the lines go where they go without a service.
//
// Threads and locks.
//   mLock (recursive, timed) guards every field below unless it says otherwise. The public
//   entry points take it with a plain lock; the record path only through
//   tryLockCameraLog, which tries it at once, then waits 3 s, reports and dumps, waits 60 s
//   more, reports again, then gives up or aborts. Each holder advances mLockTakings as it
//   takes the lock, so the waiters of one stall dump the cached text once between them, and a
//   stall that finds the text of the last dump unchanged (same mapping, same offset) does not
//   dump it again. All calls
//   to the camera log service that use mpCameraLogSystem run with mLock held. mDumpLock (plain,
//   short) guards the view of the mapping that the stall dump reads: mpData and mMappedSize are
//   written only with mLock AND mDumpLock held, and the mapping is removed only with both held. The
//   dump takes mDumpLock alone and writes the text's lines from the mapping while it holds it
//   (no copy, no allocation), so it never reads an unmapped address and its address, size and
//   offset always belong to one buffer. Order: mLock before mDumpLock. Before the lock a thread
//   formats all of its line but the time (ids, letter, tag, cleaned text) into its own
//   thread-local scratch; under the lock it reads the clock (so that lines stay in time order),
//   copies the date of the second (formatted once a second, or when the zone's offset changes,
//   from the lock-free offset cache of local_time.h: no zone lock under mLock), the
//   microseconds and the scratch, and advances mOffset. The lock rules are annotated
//   (<android-base/thread_annotations.h>) and checked by clang.
//
// Signal handlers. The thread's scratch counts the library's calls on its stack (`inside`:
// a logging call from its line's preparation on, every exported call) and, within them, the
// sections from just before a call that takes mLock to just after its unlock (`locking`). A
// message that a handler logs on a thread inside the library keeps out of the scratch (its
// ids on the stack, its tail formatted under the lock) and never waits for mLock: while the
// thread is locking it goes to the main log untried (the C library may have taken the lock
// word and not yet recorded its owner), otherwise it tries mLock once and only appends to a
// buffer that takes it (no service call); else it goes to the main log. Nothing under mLock
// waits for a lock that such a message may hold: the C library's zone lock is taken only to
// refresh an offset cache, outside mLock here and briefly in the main log's writer, always
// with the thread's signals blocked.
//
// The shared buffer's contract with the service (zeroed at hand-out, each byte written
// once, whole lines, read while written, no write after the hand-back, and the memory
// ordering on each side) is stated once, in CameraLogBuffer.aidl.
//
// Atomics. mRedirected, mLockOwnerTid, mCameraLogStatus, mBufferMapped and mFrameCount
// are read without mLock and publish nothing else, so relaxed order suffices: they only
// choose a road, and whatever a road then touches is ordered by mLock. mBufferMapped
// mirrors mpData != null and is written with it; mFrameCount is advanced with one
// fetch_add per message past the filters, with or without the lock. mOffset is written
// only with mLock held; the record path stores it with release order after the line's
// bytes, and the dump loads it with acquire order, so every byte before the offset it sees
// is complete. A new mapping resets mOffset under mDumpLock.
//
// The held buffer (held_buffer.h). mBufferAcquired and mpData keep the three states of the
// record: none (false, null), mapped (true, non-null: lines go at mOffset), held unmapped
// (true, null: the record had no size, no descriptor, or could not be mapped). mHeld says
// where a held one stands (taking lines, closed, offered without an answer, kept by the
// service) and answers the one question that decides where its text goes: who holds it
// now. The rule: the service's only while the service answerable for it lives (the local
// alive check, no call), or once an answered call says that a service took it; otherwise
// the library's. getCameraLogBufferLocked hands a held buffer back first and then asks for
// a fresh one; setCameraLogBufferFilledLocked offers the held buffer and moves mHeld by the
// answer (see ICameraLogSystem.aidl): OK releases it, "not saved yet" keeps it closed and
// answerable to the service that said so, a transport failure leaves it closed and the
// library's, and a refusal (or a second offer without an answer) writes its whole lines to
// the main log, framed, and forgets it. Text that is the library's is offered to the next
// service that answers (at a re-check, an exchange, redirectLog or unRedirectLog) and, when
// the process redirects away or exits before any takes it, copied to the main log. A buffer
// whose holder is found dead takes lines while it has room. The checks run at every re-check
// and exchange (a dead connection is dropped, a buffer whose holder is dead is offered to
// the service found next), at unRedirectLog and at exit.
//
// Exit. An atexit handler, registered once at load, takes mLock by the record path's timed
// road (never without bound) and copies held text that is the library's; it tears nothing
// down (the instance lives on, -z nodelete keeps the code), and from then on no fresh buffer
// is asked for: later messages of other threads go to the main log. A thread that calls
// exit() while it holds mLock leaves the state alone. A process that ends by _exit or a
// signal runs no handler: text that a living holder has is saved by it when the process
// ends; text that is the library's is lost.
//
// The parked mapping. The service gives a handed-back buffer, zeroed, to the same process
// only, so the next buffer is often the same memory file. A hand-back that the service
// accepted therefore does not unmap: it makes the mapping inaccessible (PROT_NONE, so that
// no stray write reaches a buffer the service owns) and parks it in mParked, apart from
// mpData, which becomes null as before. The next successful request reuses it when the
// record's first descriptor is that memory file (a regular file with the same st_dev,
// st_ino and size) and its pages are still in place: one mmap, one populate and one
// munmap fewer per exchange. The service rotates a few buffers per process, so up to three
// mappings are parked (mParked), the oldest unmapped when a fourth comes; unRedirectLog,
// a lost connection and the fork child unmap them all.
//
// Fork without exec. prepareFork tries mLock (never waits) and takes mDumpLock; the parent
// handler releases them. In the child, afterForkInChild releases mDumpLock and puts a fresh
// mLock in place of the parent's (another thread may hold it, and a recursive mutex taken
// before the fork cannot be unlocked in the child: its owner is a kernel thread id). It
// unmaps the inherited buffer and the parked mapping, closes the child's copies of the
// descriptors (only when the fork held mLock, so that the record was not being changed;
// otherwise they stay open), leaves the parent's proxies alone (the connection's and the
// held buffer's holder) and empties both, and
// resets mFrameCount, so the child's first message re-checks and gets the child its own
// connection and buffer. The child never touches the parent's buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <android/log.h>
#include <sys/types.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/CameraLogBuffer.h>
#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

#include "annotated_mutex.h"
#include "camera_line.h"
#include "held_buffer.h"

class LogRedirect {
  public:
    using ICameraLogSystem = ::aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem;
    using CameraLogBuffer = ::aidl::vendor::kesu::hardware::camera::cameralog::CameraLogBuffer;

    // Read by every message before the lock and rarely written: a cache line of their own,
    // apart from the fields the lock holder writes for every line (below), so that a
    // thread's filters do not wait for the line that the holder keeps dirty.
    // Constant after start-up: "vendor.kesu.qel.usecameralog" is "no".
    alignas(64) bool mCameraLogDisabled = false;
    // Constant after start-up: the executable's path contains "camera3rd".
    bool mIsCamera3rdProcess = true;
    // The process's logger is printLog.
    std::atomic<bool> mRedirected{false};
    // A mapped buffer takes lines (mpData != null and mHeld takes lines), for the road
    // decision made before the lock. Written with mpData and mHeld.
    std::atomic<bool> mBufferMapped{false};
    // The last camera log status: 1 or more on, 0 off, -1 not available.
    std::atomic<int32_t> mCameraLogStatus{-1};

    // Written for every line: the lock, the count, the owner and the offset.
    alignas(64) camera_log::RecursiveTimedMutex mLock;
    // Messages past the filters since load (or since a fork, in the child), wrapping; a
    // multiple of 1000 makes the message a re-check.
    std::atomic<uint32_t> mFrameCount{0};
    // Tid of the thread that holds mLock in the record path or an entry point, or 0. A
    // message that this thread logs meanwhile (from a signal handler, or a callee's) goes to
    // the main log: the lock is never taken again beneath a holder's steps.
    std::atomic<int32_t> mLockOwnerTid{0};
    // Advanced by every holder of mLock once it has it (see noteLockTakenLocked): a stall is
    // one value of it, so that the threads waiting through one stall dump the text once.
    std::atomic<uint32_t> mLockTakings{0};
    // Text bytes written into the mapping, and the next write position.
    std::atomic<int32_t> mOffset{0};
    // The connection to the camera log service, or empty.
    std::shared_ptr<ICameraLogSystem> mpCameraLogSystem GUARDED_BY(mLock);
    // The record that the service last handed out; owns its descriptors.
    CameraLogBuffer mCameraLogBuffer GUARDED_BY(mLock);
    // Start of the mapping, or null. Written with mLock and mDumpLock held; read with either
    // (under mLock through mappedDataLocked).
    char* mpData GUARDED_BY(mDumpLock) = nullptr;
    bool mBufferAcquired GUARDED_BY(mLock) = false;
    // Where the held buffer stands and who holds its text (held_buffer.h); in step with
    // mBufferAcquired.
    camera_log::HeldBuffer mHeld GUARDED_BY(mLock);
    // A buffer request failed and none has succeeded since: the failure was reported once.
    bool mBufferRequestFailing GUARDED_BY(mLock) = false;
    // The process is exiting (the atexit handler ran): no fresh buffer is asked for.
    bool mProcessEnding GUARDED_BY(mLock) = false;

    // Guards the dump's view of the mapping (see above).
    camera_log::Mutex mDumpLock;
    // Advanced by every mapping published (with mLock and mDumpLock held), so that a dump
    // tells a new buffer from an old one even at the same address.
    uint32_t mMappingGeneration GUARDED_BY(mDumpLock) = 0;
    // The last stall dump: the stall (a value of mLockTakings), the mapping (a value of
    // mMappingGeneration) and the offset it showed the text up to.
    uint32_t mDumpedTakings GUARDED_BY(mDumpLock) = UINT32_MAX;
    uint32_t mDumpedMapping GUARDED_BY(mDumpLock) = UINT32_MAX;
    int32_t mDumpedOffset GUARDED_BY(mDumpLock) = -1;
    // Length of the mapping at mpData, 0 when nothing is mapped. Written with mLock and
    // mDumpLock held; read with either.
    int32_t mMappedSize GUARDED_BY(mDumpLock) = 0;
    // mpData and mMappedSize for a holder of mLock: every write of them holds both locks.
    char* mappedDataLocked() const REQUIRES(mLock) NO_THREAD_SAFETY_ANALYSIS { return mpData; }
    int32_t mappedSizeLocked() const REQUIRES(mLock) NO_THREAD_SAFETY_ANALYSIS {
        return mMappedSize;
    }

    // A memory file by its identity; `known` false when it cannot be told (fstat failed,
    // or no regular file: device-backed shared memory may give every region one inode).
    struct FileKey {
        dev_t dev = 0;
        ino_t ino = 0;
        bool known = false;
    };
    // The memory file behind mpData. mLock.
    FileKey mMappedKey GUARDED_BY(mLock);
    // mpData was mapped with all its pages (populated, or a parked mapping that was); a
    // parked mapping that was not is populated when it is reused, so that the lines of its
    // next life take no fault.
    bool mMappedPopulated GUARDED_BY(mLock) = false;
    // A parked mapping (PROT_NONE), its length, its memory file and whether it was made
    // with all its pages; null and 0 when none.
    struct ParkedMapping {
        char* data = nullptr;
        int32_t size = 0;
        FileKey key;
        bool populated = false;
    };
    // The parked mappings, the newest first, the empty ones last: as many as the service
    // keeps buffers for one process (the held one and two ready), so that each of them
    // comes back to a mapping. Written with mLock and mDumpLock held, so that a fork sees
    // all of an entry or none of it.
    static constexpr int kParkedMappings = 3;
    ParkedMapping mParked[kParkedMappings] GUARDED_BY(mLock);
    // The memory files of the last buffers that this process handed back written: the
    // service hands the same files out again, their pages in place, and mapping such a
    // file populated costs a fifth of a fault per page. The pages of any other file may
    // never have been touched (the first touch zeroes them, and under a hypervisor maps
    // them too): populating them would cost the exchange or redirectLog several hundred
    // microseconds under the lock, so their faults are left to the lines that first write
    // each page, a microsecond or so each.
    static constexpr int kWrittenFiles = 4;
    FileKey mWrittenFiles[kWrittenFiles] GUARDED_BY(mLock);
    int mNextWrittenFile GUARDED_BY(mLock) = 0;

    // The date and time to the second of mCachedSecond at the zone offset it was formatted
    // with (local_time.h), formatted (mLock); mDateLength 0 until the first line.
    time_t mCachedSecond GUARDED_BY(mLock) = 0;
    int32_t mCachedZoneOffset GUARDED_BY(mLock) = 0;
    bool mCachedZoneKnown GUARDED_BY(mLock) = false;
    size_t mDateLength GUARDED_BY(mLock) = 0;
    char mDateText[camera_line::kMaxDateTimeWidth] GUARDED_BY(mLock) = {};
    // A line found the zone offset cached for another second: the second to refresh it for
    // once mLock is let go, or -1.
    time_t mZoneStaleSecond GUARDED_BY(mLock) = -1;

    static LogRedirect* mpInstance;

    static void printLogAndroid(int priority, const char* unused, const char* format, ...)
            __attribute__((__format__(printf, 3, 4)));
    static void printLog(const __android_log_message* message);
    void printLogCamera(const __android_log_message* message);
    bool tryLockCameraLog() TRY_ACQUIRE(true, mLock);
    static std::vector<std::string> splitString(const char* text, int length, char separator);
    static int isDXNLogOn();
    static int getCameraLogProperty();
    // getCameraLogProperty's status query, which also hands out the proxy that answered
    // it (a connection just shown to work; empty when the property decided or the call
    // failed), so that redirectLog need not probe a connection of its own.
    static int queryCameraLogStatus(std::shared_ptr<ICameraLogSystem>* answered);
    bool checkCameraLogSystemLocked(bool probe) REQUIRES(mLock);
    // Takes `answered` (from queryCameraLogStatus) as the connection when there is none
    // and the transport does not know it to be dead since.
    void adoptAnsweredConnectionLocked(std::shared_ptr<ICameraLogSystem> answered) REQUIRES(mLock);
    bool getCameraLogBufferLocked() REQUIRES(mLock);
    bool setCameraLogBufferFilledLocked() REQUIRES(mLock);

    // What became of a message that took the lock.
    enum class Outcome { kRecorded, kOff, kNotRecorded };
    // The calling thread's id and line scratch (defined with the record path).
    struct ThreadScratch;
    // All of a line but its time, prepared in the calling thread's scratch.
    struct PreparedLine {
        const char* tag;
        size_t tagLength;
        const char* text;
        size_t textLength;
        char priorityLetter;
        const char* scratch;  // the calling thread's scratch
        size_t idsLength;     // " PPPPP TTTTT " at the scratch's start
        uint64_t tailLength;  // "L TAG: TEXT\n" after it
        bool tailInScratch;   // false: too long for the scratch, formatted under the lock
    };

    // The record path behind printLogCamera and printLog. With mainLogWhenOff, a message
    // that passes the level while the camera log is off (status 0) goes to the main log
    // instead of being dropped.
    void recordMessage(const __android_log_message* message, bool mainLogWhenOff);
    static PreparedLine prepareLine(const __android_log_message* message, ThreadScratch& scratch);
    // prepareLine, out of line, for tests of the scratch's bounds.
    static PreparedLine prepareLineForTesting(const __android_log_message* message,
                                              ThreadScratch& scratch);
    // The same for a message nested in another on this thread (a signal handler's): the
    // ids go into `ids` (kMaxIdsWidth bytes), the tail is left to be formatted under the lock.
    static PreparedLine prepareNestedLine(const __android_log_message* message, char* ids);
    // Steps of the record path that run with mLock held and mLockOwnerTid set; a nested
    // message (a signal handler's on a thread inside the library) only appends to a buffer
    // that takes it, without any service call.
    Outcome recordLocked(const PreparedLine& line, bool recheck, bool nested) REQUIRES(mLock);
    // A failed call left no connection: the status becomes -1 (not available).
    void noteServiceLossLocked() REQUIRES(mLock);
    // What a stall report shows of the cached text.
    enum class StallText {
        kNone,          // nothing mapped, or no text
        kTaken,         // the text up to the offset, copied out to be dumped
        kDumpedBefore,  // dumped already: by a waiter of this stall, or at this offset
    };
    // Decides what a stall report shows and passes it, with the cached text when kTaken (the
    // mapping's bytes up to the offset, kept mapped meanwhile), to `visit`, all under
    // mDumpLock: the text is kTaken unless a waiter of the same stall (see mLockTakings) or
    // an earlier report at the same mapping and offset dumped it already.
    using StallTextVisitor = void (*)(StallText found, const char* text, int32_t length,
                                      void* context);
    void visitStallText(StallTextVisitor visit, void* context) EXCLUDES(mDumpLock);
    // visitStallText's text, copied out (for tests).
    StallText takeStallText(std::string* text) EXCLUDES(mDumpLock);
    // Writes a stall's report line ("ERROR: cameralog STATE, tid T offset O, ...") and then the
    // text that visitStallText gives, one line per line, without allocating.
    void reportStall(const char* state) EXCLUDES(mDumpLock);
    // Makes `data` (of `size` bytes, or null and 0; of the memory file `key` when known) the
    // mapping that everyone sees.
    void publishMappingTakingDumpLock(char* data, int32_t size, const FileKey& key) REQUIRES(mLock)
            EXCLUDES(mDumpLock);
    void publishMappingTakingDumpLock(char* data, int32_t size) REQUIRES(mLock) EXCLUDES(mDumpLock);
    // The same, with mDumpLock (and mLock) held by the caller.
    void setMappingWithBothLocks(char* data, int32_t size, const FileKey& key)
            REQUIRES(mLock, mDumpLock);
    // Removes the mapping, if any.
    void unmapLocked() REQUIRES(mLock) EXCLUDES(mDumpLock);
    // The held buffer takes no more lines; its text stays as it is.
    void closeBufferLocked() REQUIRES(mLock);
    // Copies the held buffer's whole lines to the main log (framed) and forgets it: for
    // text that is the library's and that no service will take.
    void copyAndForgetHeldLocked() REQUIRES(mLock) EXCLUDES(mDumpLock);
    // A held buffer whose text is the library's (its holder is dead, or its offer got no
    // answer) is offered over the connection, unless that is the holder's own.
    void offerOrphanLocked() REQUIRES(mLock);
    // Drops the connection that the transport knows to be dead; when it is the holder's,
    // the held text is the library's from now on.
    void dropDeadConnectionLocked() REQUIRES(mLock);
    // The atexit handler (see above).
    static void onProcessExit();
    // Tests only: every field back to its first value, nothing held, no connection.
    void resetForTesting();
    // Writes the lines of the held buffer's text to the main log as the messages they were
    // (mirrored errors are there already): for text that the service never acknowledged.
    // The copy is framed by two W lines of the diagnostic tag that name the buffer and the
    // number of lines copied (their form is next to the code).
    void writeHeldTextToMainLogLocked() REQUIRES(mLock);
    // Called by every holder of mLock right after taking it.
    void noteLockTakenLocked() REQUIRES(mLock) {
        mLockTakings.store(mLockTakings.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    }
    // Parks the mapping, if any, first among the parked ones (the oldest unmapped when
    // all places are taken); a mapping that cannot be parked is removed.
    void parkMappingLocked() REQUIRES(mLock) EXCLUDES(mDumpLock);
    // Removes the parked mappings, if any.
    void dropParkedLocked() REQUIRES(mLock) EXCLUDES(mDumpLock);
    // Whether `key` is among mWrittenFiles; notes it there (the oldest forgotten).
    bool wroteFileLocked(const FileKey& key) const REQUIRES(mLock);
    void noteWrittenFileLocked(const FileKey& key) REQUIRES(mLock);
    // Makes the parked mapping of `key` the published one when it maps `size` bytes and
    // its pages are in place (one that does not is removed); the others stay parked. True
    // when reused.
    bool reuseParkedLocked(const FileKey& key, int32_t size) REQUIRES(mLock) EXCLUDES(mDumpLock);
    // Forgets the held buffer without handing it back: unmapped (the parked one too), its
    // descriptors closed (or, without closeDescriptors, left open and the record's storage
    // reused).
    void forgetBufferLocked(bool closeDescriptors) REQUIRES(mLock) EXCLUDES(mDumpLock);

    // The calling thread's kernel id, cached in its scratch.
    static pid_t currentThreadId();
    // The pthread_atfork handlers (see above).
    static void prepareFork();
    static void afterForkInParent();
    static void afterForkInChild();

    // Advances a frame counter by one with wrap-around; true when the value it had makes
    // the message a re-check of the service (the first, then every thousandth).
    static bool advanceFrameCount(int32_t& frameCount);
    static bool advanceFrameCount(std::atomic<uint32_t>& frameCount);

    // Tests only (not exported): the process and thread ids that the calling thread's
    // lines carry from now on, until the next fork.
    static void setIdsForTesting(pid_t pid, pid_t tid);
};
