// The collected camera log: each camera process's text in pieces in one folder
// (cameralog-<pid>.log, then cameralog-<pid>.p000001.log, ..., names from
// kesu/camera_log_files.h), the folder kept within a number of bytes.
//
// Pieces. An append goes whole into the process's current piece; once that piece holds
// 1/kPiecesPerLimit of the limit, the next append starts the next piece. A file under the
// current piece's name that is not a regular file of this user with one link (a planted
// link, FIFO or folder) is refused, reported once, and the text goes on in a fresh piece.
//
// Retention. Appends never remove anything. Once an append leaves the folder over its
// limit, the remover thread removes pieces until it fits, in this order: while one
// process's pieces alone exceed the limit, that process's own oldest pieces (removing
// other processes' files cannot make it fit); else the oldest piece of a finished process;
// else the oldest piece of a live process that is not the one it writes to; else the
// oldest piece that a live process writes to (its next append starts a fresh piece). What
// was removed is reported once per episode: one line once removals have stopped for
// kEpisodeQuiet (or every kEpisodeReport while they go on), and at start-up for what
// start-up removed.
//
// Descriptors. The store keeps the current pieces of up to a quarter of the descriptor
// limit's processes open (at least kLeastOpenFiles, at most kMostOpenFiles; least
// recently used closed first), so that a save at the rate cameras log is one write, and
// one spare descriptor: when opening a piece fails for want of descriptors (EMFILE,
// ENFILE), it closes its idle files and the spare and tries again, for a while. A
// process's file is closed once its end is known (processEnded). A failure that is not a
// refused file leaves the text unsaved and says so: never reported as saved when it is
// not in the file.
//
// Liveness. A process the store wrote for runs until processEnded() says otherwise; a
// process known only from the files found at start is asked of the system (kill 0) while
// it has pieces. Finished processes' pieces are kept in an index by age, so that a
// removal at the limit takes the oldest of them without listing every piece.
//
// Compression. With setCompression(level), a thread of the store's own at the lowest
// priority replaces each complete piece (not the one its process writes to) by its zstd form,
// one at a time (piece_compressor.h); the folder limit counts the compressed bytes, and
// removal takes either form.
//
// Threads: append, open, totalBytes and settle may be called from any thread; mMutex
// guards the members marked so. Appends for different processes run at once: an append
// holds mMutex to choose and open the piece and to count what was written, not for the
// write itself, and the file being written is neither closed (least recently used, the
// process's end) nor removed meanwhile. Appends for one process are serialised by the
// caller. The remover takes mMutex only to choose and forget pieces; it unlinks them
// without it, so that an append never waits for a removal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <kesu/thread_annotations.h>

#include "piece_compressor.h"

namespace cameralogd {

// A piece is full at this share of the folder's limit.
constexpr uint64_t kPiecesPerLimit = 8;
// Current pieces kept open: a quarter of the descriptor limit, within these bounds.
constexpr size_t kLeastOpenFiles = 8;
constexpr size_t kMostOpenFiles = 512;

// One piece as the retention rule sees it.
struct PieceInfo {
    int64_t pid = 0;
    uint32_t piece = 0;
    uint64_t size = 0;
    uint64_t order = 0;    // larger: written more recently
    bool live = false;     // its process still runs
    bool current = false;  // the piece its process writes to
};

// Whether a process of that pid runs, as the system says (kill 0).
bool processRuns(int64_t pid);

// The indexes of `pieces` to remove, in order, so that the rest fit within maxBytes.
std::vector<size_t> piecesToRemove(const std::vector<PieceInfo>& pieces, uint64_t maxBytes);

class LogStore {
  public:
    LogStore() = default;
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;
    // Stops the remover; reports an episode of removals that was not reported yet.
    ~LogStore() EXCLUDES(mMutex);

    // Takes `dir` (which must exist, private to this user) and the pieces already in it,
    // removes what the retention rule says until they fit within maxBytes, and starts the
    // remover. False, with the reason in *error, when the folder cannot be opened.
    bool open(const std::string& dir, uint64_t maxBytes, std::string* error) EXCLUDES(mMutex);

    // Appends `text` (whole lines) to `pid`'s current piece. True when all of it is in the
    // file. False when not: a failed open (reported) leaves it all out, a short write keeps
    // the whole lines that made it (the file is cut back to the last of them). *kept, when
    // given, is the length of the prefix of `text` that is in the file either way. With
    // `resumed` (the text of a buffer that an earlier run of the service handed out, which
    // may have written part of it before it was killed), the lines at the text's start that
    // the piece already ends with are not written again (and count as kept).
    // With `endLine`, a line feed follows the text (a text cut off mid-line, whose process
    // can write no more). A file size limit (EFBIG) ends a piece, not the text: the rest
    // goes on in the next piece. A piece opened afresh that ends mid-line (an earlier run
    // killed while writing) is cut back to its last whole line before anything is appended.
    bool append(pid_t pid, std::string_view text, bool resumed = false, size_t* kept = nullptr,
                bool endLine = false) EXCLUDES(mMutex);

    uint64_t totalBytes() const EXCLUDES(mMutex);
    // Bytes written so far: grows whenever text reaches a file.
    uint64_t appendedBytes() const { return mAppended.load(std::memory_order_relaxed); }
    // Waits until the remover has nothing left to do.
    void settle() EXCLUDES(mMutex);

    // Logs the removals not reported yet, with `when` ("at the stop") in the line.
    void reportRemovals(const char* when) EXCLUDES(mMutex);

    // `pid` has ended and its last text is saved: its file is closed and its pieces go
    // first at the limit. A later append for the pid (a new process with it) makes it live
    // again.
    void processEnded(int64_t pid) EXCLUDES(mMutex);

    // Current pieces kept open at most (set by open()).
    size_t maxOpenFiles() const { return mMaxOpen; }

    // Whether `pid` runs, asked of every pid at each removal in place of what the store
    // knows. For tests.
    using LiveCheck = bool (*)(int64_t pid);
    void setLiveCheck(LiveCheck check) EXCLUDES(mMutex);

    // Compresses complete pieces at zstd `level` (0: never; the default). Before open().
    void setCompression(int level) EXCLUDES(mMutex);
    // Waits until no complete piece is left to compress (or the compressor has stopped).
    void settleCompression() EXCLUDES(mMutex);
    // Tests: the compressor stops before `step` of its next replace, as a kill would.
    void stopCompressorAt(CompressStep step) EXCLUDES(mMutex);

  private:
    struct Piece {
        uint64_t size = 0;
        uint64_t order = 0;
        bool compressed = false;  // kept as its .zst form; size is the compressed size
        bool keepPlain = false;   // compressing it failed: it stays plain
    };
    // What the store knows of a process's life.
    enum class Life {
        kClient,   // written for in this run, its end not known yet: runs
        kEnded,    // its end was told, or the system says it does not run
        kUnknown,  // only its files are known (an earlier run's): asked of the system
    };
    struct Process {
        uint32_t piece = 0;  // the one appends go to
        int fd = -1;         // of that piece, when open
        uint64_t used = 0;   // for closing the least recently used
        uint64_t bytes = 0;  // in all its pieces
        Life life = Life::kUnknown;
        uint64_t countedIn = 0;  // the episode of removals that counts it among the others
        // An append writes to fd without the lock: the file stays open, its current piece
        // is not removed, and an end told meanwhile waits for the write (endAfterWrite).
        bool writing = false;
        bool endAfterWrite = false;
    };
    using PieceKey = std::pair<int64_t, uint32_t>;
    enum class Opened { kOpen, kRefused, kFailed };

    // Opens `pid`'s current piece into process.fd. kRefused: a planted file (reported);
    // kFailed: *error says why.
    // open() up to the removals: the folder and the pieces in it.
    bool scanLocked(const std::string& dir, uint64_t maxBytes, std::string* error) REQUIRES(mMutex);
    Opened openCurrent(int64_t pid, Process& process, int* error) REQUIRES(mMutex);
    int openWithRoom(const std::string& name, int64_t pid, int* error) REQUIRES(mMutex);
    // Closes the open files of processes other than `keep`, least recently used first,
    // until at most `most` are open.
    void closeIdle(int64_t keep, size_t most) REQUIRES(mMutex);
    // Closes the process's current piece; its next append opens the next one.
    void startPiece(int64_t pid, Process& process) REQUIRES(mMutex);
    // Closes the process's open file, if any.
    void closeFile(int64_t pid, Process& process) REQUIRES(mMutex);
    // The process was used now: the last to be closed.
    void touch(int64_t pid, Process& process) REQUIRES(mMutex);
    // Sets a piece's size, keeping the totals of the folder and its process.
    void resize(const PieceKey& key, Piece& piece, uint64_t size) REQUIRES(mMutex);
    // Sets a piece's age; an ended process's pieces stay in the index by it.
    void reorder(const PieceKey& key, Piece& piece, uint64_t order) REQUIRES(mMutex);
    // Marks the process ended and indexes its pieces.
    void endLocked(int64_t pid, Process& process) REQUIRES(mMutex);
    // processEnded() with the lock held; deferred to the end of a write in progress.
    void endProcessLocked(int64_t pid) REQUIRES(mMutex);
    // Whether the retention rule counts the process as running.
    bool liveLocked(int64_t pid) REQUIRES(mMutex);
    void refuse(const std::string& name, const std::string& why) REQUIRES(mMutex);
    // A write failed: reported once per episode of failures.
    void lose(const std::string& name, const char* why, int error = 0) REQUIRES(mMutex);
    // Opens the current piece, going on to fresh ones past refused names. False (reported)
    // when none can be opened.
    bool openPiece(int64_t pid, Process& process) REQUIRES(mMutex);
    // Counts `bytes` appended to `piece`.
    void account(const PieceKey& key, Piece& piece, size_t bytes) REQUIRES(mMutex);
    // A fresh piece takes not even one line under the file size limit: reported once per
    // episode of such failures.
    void cannotGrow(const std::string& name) REQUIRES(mMutex);

    // Retention: chooses what goes and forgets it; the names to unlink.
    std::vector<std::pair<PieceKey, uint64_t>> chooseRemovalsLocked() REQUIRES(mMutex);
    // The rule over every piece: for a process alone over the limit, a live check given by
    // a test, or when no finished process's piece is left.
    void chooseByRuleLocked(std::vector<std::pair<PieceKey, uint64_t>>* removals) REQUIRES(mMutex);
    // Counts a removal for the episode's report.
    void countRemovalLocked(const PieceKey& key, uint64_t bytes, Process* process) REQUIRES(mMutex);
    // Forgets one piece chosen for removal.
    void forgetPieceLocked(const PieceKey& key,
                           std::vector<std::pair<PieceKey, uint64_t>>* removals) REQUIRES(mMutex);
    void unlinkPieces(const std::vector<std::pair<PieceKey, uint64_t>>& pieces) EXCLUDES(mMutex);
    // After those pieces are unlinked: forgets the processes among them that are gone and
    // have no pieces left.
    void dropGoneLocked(const std::vector<std::pair<PieceKey, uint64_t>>& removed) REQUIRES(mMutex);
    void removerLoop() EXCLUDES(mMutex);

    // Compression (log_store_compress.cpp): the scan's view of both forms of a piece, the
    // choice of the next piece and the thread.
    void startCompressor() EXCLUDES(mMutex);
    // Before a removal: waits a while for the compressor to finish the complete pieces it
    // has left, so that the removal counts their compressed size.
    void awaitCompressionLocked(kesu::MutexLock& lock) REQUIRES(mMutex);
    void compressorLoop() EXCLUDES(mMutex);
    // The scan found `name` besides the pieces: true when it is a compressed piece
    // (*compressed set) or a leftover of one (removed).
    bool scanCompressedLocked(const char* name, PieceKey* key) REQUIRES(mMutex);
    bool nextToCompressLocked(PieceKey* key) REQUIRES(mMutex);
    // One replace; false when the compressor is to stop.
    bool compressOne(const PieceKey& key) EXCLUDES(mMutex);
    // Adds what the index knows of compressed piece `key`'s lines to `record` and forgets it;
    // false when it knows nothing (compressed by an earlier run).
    bool takePieceSpan(const PieceKey& key, kesu::EventRecord* record) EXCLUDES(mMutex);
    // Compressing the piece failed: it stays plain (said once per episode of failures).
    void keepPlainLocked(const PieceKey& key, const std::string& why) REQUIRES(mMutex);

    mutable kesu::Mutex mMutex;
    // Set by open() before the remover starts, and only read after it.
    std::string mDir;
    int mDirFd = -1;
    uint64_t mMaxBytes = 0;
    uint64_t mPieceBytes = 0;
    size_t mMaxOpen = kLeastOpenFiles;
    std::thread mRemover;

    int mSpareFd GUARDED_BY(mMutex) = -1;
    uint64_t mTotal GUARDED_BY(mMutex) = 0;
    uint64_t mNextOrder GUARDED_BY(mMutex) = 1;
    std::map<PieceKey, Piece> mPieces GUARDED_BY(mMutex);
    std::map<int64_t, Process> mProcesses GUARDED_BY(mMutex);
    size_t mOpenFiles GUARDED_BY(mMutex) = 0;
    // The processes with a file open, least recently used first: (used, pid).
    std::set<std::pair<uint64_t, int64_t>> mOpenByUse GUARDED_BY(mMutex);
    // The pieces of ended processes, oldest first: (order, key).
    std::set<std::pair<uint64_t, PieceKey>> mEndedPieces GUARDED_BY(mMutex);
    // Processes of Life::kUnknown, and processes whose pieces alone exceed the limit.
    std::set<int64_t> mUnknown GUARDED_BY(mMutex);
    std::set<int64_t> mOverAlone GUARDED_BY(mMutex);
    std::set<std::string> mRefused GUARDED_BY(mMutex);  // planted names reported
    uint64_t mFailedWrites GUARDED_BY(mMutex) = 0;      // in the current episode of failures
    bool mCannotGrow GUARDED_BY(mMutex) = false;        // reported in this episode
    LiveCheck mLive GUARDED_BY(mMutex) = nullptr;       // a test's, or null

    // The remover's side.
    std::condition_variable mRemoverCv;  // over the limit, or stopping
    std::condition_variable mSettledCv;  // the remover has nothing to do
    bool mStopping GUARDED_BY(mMutex) = false;
    bool mRemoving GUARDED_BY(mMutex) = false;
    bool mOverLimit GUARDED_BY(mMutex) = false;  // an append left the folder over its limit
    // Removed and not yet reported: per process, its lowest and highest piece and count.
    struct Removed {
        uint32_t first = 0;
        uint32_t last = 0;
        uint64_t count = 0;
    };
    // The lowest pids only, as many as a report names; the others are counted, each
    // process once (Process::countedIn), so that a long episode holds no entry per pid.
    std::map<int64_t, Removed> mRemoved GUARDED_BY(mMutex);
    uint64_t mRemovedOthers GUARDED_BY(mMutex) = 0;       // processes beyond those
    uint64_t mRemovedOtherPieces GUARDED_BY(mMutex) = 0;  // and their pieces
    uint64_t mRemovedBytes GUARDED_BY(mMutex) = 0;
    uint64_t mEpisode GUARDED_BY(mMutex) = 1;  // counts the reports
    std::chrono::steady_clock::time_point mEpisodeStart GUARDED_BY(mMutex){};
    std::chrono::steady_clock::time_point mLastRemoval GUARDED_BY(mMutex){};

    std::atomic<uint64_t> mAppended{0};

    // The compressor's side.
    std::thread mCompressor;
    int mCompressLevel GUARDED_BY(mMutex) = 0;
    CompressStep mCompressStopAt GUARDED_BY(mMutex) = CompressStep::kNone;
    bool mCompressBusy GUARDED_BY(mMutex) = false;
    bool mCompressDone GUARDED_BY(mMutex) = false;  // stopped (or never started)
    bool mCompressFailing GUARDED_BY(mMutex) = false;
    std::condition_variable mCompressCv;    // a piece was completed, or stopping
    std::condition_variable mCompressedCv;  // nothing left to compress
    std::atomic<bool> mCompressStop{false};
    std::map<PieceKey, PieceSpan> mSpans GUARDED_BY(mMutex);  // of pieces compressed in this run
};

}  // namespace cameralogd
