// The health view (--health, and its part of --stats): per camera process, what is in the
// camera log, which of its lines fell back to the main log and when, the copies of its held
// text, its lock stall reports, what cameralogd's events say about it, and a verdict: "lost:
// 0", or how many lines were lost, between which times and why.
//
// What was lost is read from cameralogd's events file (its records count the lines of each
// piece the folder limit removes and of any text given up) and off the pieces themselves: a
// piece number missing below the highest one left was removed, and without a record of its
// lines it is estimated at the lines of the kept pieces (health_losses.cpp). cameralogd's
// own log stands in for the events file where there is none (health_daemon_log.cpp).
//
// A main log line of a process counts as fallen back while the process is redirected (from
// its "log redirect begin" line, or its first camera line, to its "release camera log
// buffer" line) unless it belongs in the main log anyway: a main-log tag, a mirrored
// error, or the library's own QELCamLog line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "held_copies.h"
#include "log_line.h"
#include "output.h"

namespace camlogcat {

// One event of cameralogd, from its events file (kesu/daemon_events.h, read by default from
// each camera log folder) or from a line of its log (its stderr, --daemon-log). The forms
// of its log that are read are these (service/*.cpp, "cameralogd: " and then the text); a
// time in front of "cameralogd: " (camera or threadtime form) is read when there is one.
struct DaemonEvent {
    enum class Kind {
        kStart,     // "ready"; record start
        kStop,      // "SIGTERM: saved ...", "SIGINT: ...", "folder lost: ...", "failed: ..."
        kHandOver,  // "pid N handed back a buffer of an earlier run; saving it from byte B"
        kRefused,   // "refused a hand-back of buffer B from pid N: <why>", or the summary
                    // "refused K more hand-back(s) from pid N (<kind>) in the last S s"; the
                    // why (kind) kSavedAlreadyWhy: saved
        // "folder limit L bytes, <when>: removed N piece(s), B bytes, oldest first: pid P
        // pieces a-b[ (n)], pid Q piece c[, ...][ and K more processes]"; record removed
        // (one piece, with its lines)
        kRemoved,
        kEarlierParts,  // "the last run handed out N buffer(s) still held; their hand-backs ..."
        kNotSaved,      // "pid N: buffer B could not be saved; answered so that the process ...",
                        // or "pid N: K more offered buffer(s) could not be saved and ..."
        kLost,          // "pid N: B bytes of a finished buffer could not be written and are lost"
        kRefusedFile,   // "refusing <dir>/<name>: <why>; its process's text goes on in a ..."
        kCannotWrite,   // "cannot write <dir>/<name>: <why>; text is kept unsaved until ..."
        // Only in the events file:
        kCut,            // a fragment cut off a piece's end
        kWritingAgain,   // writing works again
        kNoDescriptors,  // the descriptor table was full
        kNoBuffer,       // buffer requests refused
        kHolderGone,     // a buffer of the last run whose holder ended too
        kEventsLost,     // records that could not be written
        kOther,
    };
    // What a folder limit line (or a removed record) says of one process.
    struct Removed {
        int pid = 0;
        uint64_t pieces = 0;
        std::string which;   // "pieces 0-2 (2)", "piece 4"
        int64_t piece = -1;  // a removed record's one piece
        bool hasLines = false;
        uint64_t lines = 0;
        bool hasSpan = false;
        Micros first = 0;
        Micros last = 0;
    };
    Kind kind = Kind::kOther;
    bool fromRecord = false;       // of the events file
    int pid = 0;                   // 0 for kRemoved: see `removed`
    uint64_t bytes = 0;            // kHandOver: from byte; kLost, kRemoved, kCut: bytes
    uint64_t count = 1;            // kRefused, kNotSaved, kNoBuffer, kWritingAgain, ...
    uint64_t pieces = 0;           // kRemoved: in all
    std::vector<Removed> removed;  // kRemoved: the processes named
    uint64_t unnamed = 0;          // kRemoved: "and K more processes"
    bool hasLines = false;         // kLost from a record
    uint64_t lines = 0;
    bool hasSpan = false;
    Micros first = 0;
    Micros last = 0;
    std::string run;  // a record's daemon run
    // kRefused: the buffer's last hand-back was answered as saved and that answer was lost
    // (its text is in the camera log).
    bool saved = false;
    std::string detail;  // kRefused, kRefusedFile, kCannotWrite: the why; kRemoved: when
    std::string file;    // kRefusedFile, kCannotWrite: the piece's name
    bool hasTime = false;
    Micros time = 0;
    std::string text;  // after "cameralogd: ", or what a record says in words
};

// The why of cameralogd's refusal of a buffer whose text it saved already.
inline constexpr char kSavedAlreadyWhy[] = "that buffer was taken back already; its text is saved";

// "YYYY-MM-DD HH:MM:SS.uuuuuu" of `time`.
std::string healthTime(Micros time);

// False for a line that is not one of cameralogd's.
bool parseDaemonEvent(std::string_view line, Micros reference, DaemonEvent* out);
// False for a line that is not a record of the events file.
bool parseEventsFileLine(std::string_view line, DaemonEvent* out);

class Health {
  public:
    // Every line read, in time order, before any filter; `stream` is its source's index and
    // `role` what HeldCopies::see() made of it.
    void add(const LogLine& line, int stream = -1, CopyRole role = CopyRole::kNone);
    // Source `stream` is piece `piece` of process `pid`'s camera log in a folder.
    void addPiece(int stream, int pid, uint32_t piece);
    // Reads cameralogd's log (its stderr saved to a file); a time without a year in it
    // takes the year nearest `reference`. False, with *error, when it cannot be read.
    bool readDaemonLog(const std::string& path, Micros reference, std::string* error);
    // Reads the events file of camera log folder `dir` (the rotated one first), if any.
    // False, with *error, when one is there and cannot be read.
    bool readEventsFiles(const std::string& dir, std::string* error);
    // A camera log folder was read (its pieces were given with addPiece).
    void setFolderRead() { mFoldersRead = true; }
    // The main log was read: copies of held text and fallen-back lines would be seen.
    void setMainLogRead(bool read) { mMainLogRead = read; }
    // Writes the view; only `pids` when not empty.
    void print(Output& out, const std::vector<int>& pids) const;

  private:
    struct Span {
        Micros first = 0;
        Micros last = 0;
        uint64_t lines = 0;
    };
    // A copy of held text: the lines its first frame line announced and those written.
    struct CutCopy {
        bool open = false;
        uint64_t announced = 0;
        uint64_t seen = 0;
        // A line only the main log holds was written: the service saved no line past it, so
        // none of the rest either (it saves a buffer's lines from the start).
        bool pastSaved = false;
        Micros last = 0;  // its first frame line's time, then its last line's
    };
    // The lines `copy` did not write; 0 for a copy that ended or wrote all it announced.
    static uint64_t missingLines(const CutCopy& copy) {
        return copy.seen < copy.announced ? copy.announced - copy.seen : 0;
    }
    // What the folder still holds of one piece.
    struct PieceSeen {
        uint64_t lines = 0;
        Micros first = 0;
        Micros last = 0;
    };
    struct Process {
        uint64_t cameraLines = 0;
        // Camera lines of its files whose pid field names another process.
        uint64_t otherPidLines = 0;
        Micros firstCamera = 0;
        Micros lastCamera = 0;
        bool redirected = false;
        bool redirectSeen = false;  // a redirect line or a camera line
        bool spanOpen = false;
        Micros firstRedirect = 0;  // its first "log redirect begin"
        bool hasRedirectTime = false;
        std::vector<Span> fallback;
        uint64_t fallbackLines = 0;
        uint64_t mainTagLines = 0;  // lines that belong in the main log
        std::vector<Micros> stalls;
        uint64_t unreachable = 0;  // the library's "remoteService null" / "setup failed"
        // Lines of a held buffer that the library copied to the main log (held_copies.h):
        // no service took the buffer back, and a service that died may have saved some of
        // them already (heldAlsoInCamera, the lines the merged view shows once).
        uint64_t heldCopies = 0;
        uint64_t heldAlsoInCamera = 0;
        uint64_t heldUncompared = 0;
        size_t heldCopyRuns = 0;
        Micros firstHeldCopy = 0;
        // The copy being read, and those that ended before all their announced lines were
        // written (the process ended during the copy).
        CutCopy copy;
        std::vector<CutCopy> cutCopies;
        Micros firstUnreachable = 0;
        Micros lastUnreachable = 0;
        std::map<uint32_t, PieceSeen> pieces;
    };
    Process& process(int pid);
    void addCamera(Process& p, const LogLine& line, int stream);
    // What the daemon's events and the folder say of process `pid`: written to `out`, and
    // the losses and the rest of the verdict's parts to *lost and *kept.
    void describeDaemon(Output& out, int pid, const Process& p, std::vector<std::string>* lost,
                        uint64_t* lostLines, bool* lostApprox,
                        std::vector<std::string>* other) const;
    void printService(Output& out) const;
    // The piece that record `r` says was removed is still in the folder (its removal
    // failed), not a piece of that name made later.
    static bool stillThere(const Process& p, const DaemonEvent::Removed& r);

    std::map<int, Process> mProcesses;
    // The events of the events files when there are any, else those of the daemon's log:
    // the same events, never both (see events()).
    std::vector<DaemonEvent> mRecords;
    std::vector<DaemonEvent> mLogEvents;
    const std::vector<DaemonEvent>& events() const {
        return mEventsFiles.empty() ? mLogEvents : mRecords;
    }
    std::vector<std::string> mDaemonLogs;
    std::vector<std::string> mEventsFiles;
    bool mMainLogRead = false;
    bool mFoldersRead = false;
    // Source index -> (pid, piece) of the folder pieces read.
    std::map<int, std::pair<int, uint32_t>> mPieceOf;
};

}  // namespace camlogcat
