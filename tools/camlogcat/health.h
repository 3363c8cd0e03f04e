// The health view (--health, and its part of --stats): per camera process, what is in the
// camera log, which of its lines fell back to the main log and when, its lock stall
// reports, what cameralogd's own log says about it, and a verdict.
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

#include "log_line.h"
#include "output.h"

namespace camlogcat {

// One line of cameralogd's log, taken apart. The forms read are these (service/*.cpp,
// "cameralogd: " and then the text); a time in front of "cameralogd: " (camera or
// threadtime form) is read when there is one.
struct DaemonEvent {
    enum class Kind {
        kStart,     // "ready"
        kStop,      // "SIGTERM: saved ...", "SIGINT: ...", "folder lost: ...", "failed: ..."
        kHandOver,  // "pid N handed back a buffer of an earlier run; saving it from byte B"
        kRefused,   // "refused a hand-back of buffer B from pid N: <why>", or the summary
                    // "refused K more hand-back(s) from pid N (<kind>) in the last S s"
        // "folder limit L bytes, <when>: removed N piece(s), B bytes, oldest first: pid P
        // pieces a-b[ (n)], pid Q piece c[, ...][ and K more processes]"
        kRemoved,
        kEarlierParts,  // "the last run handed out N buffer(s) still held; their hand-backs ..."
        kNotSaved,      // "pid N: buffer B could not be saved; answered so that the process ...",
                        // or "pid N: K more offered buffer(s) could not be saved and ..."
        kLost,          // "pid N: B bytes of a finished buffer could not be written and are lost"
        kRefusedFile,   // "refusing <dir>/<name>: <why>; its process's text goes on in a ..."
        kCannotWrite,   // "cannot write <dir>/<name>: <why>; text is kept unsaved until ..."
        kOther,
    };
    // What a folder limit line says of one process.
    struct Removed {
        int pid = 0;
        uint64_t pieces = 0;
        std::string which;  // "pieces 0-2 (2)", "piece 4"
    };
    Kind kind = Kind::kOther;
    int pid = 0;                   // 0 for kRemoved: see `removed`
    uint64_t bytes = 0;            // kHandOver: from byte; kLost, kRemoved: bytes
    uint64_t count = 1;            // kRefused, kNotSaved: events the line stands for
    uint64_t pieces = 0;           // kRemoved: in all
    std::vector<Removed> removed;  // kRemoved: the processes named
    uint64_t unnamed = 0;          // kRemoved: "and K more processes"
    std::string detail;            // kRefused, kRefusedFile, kCannotWrite: the why; kRemoved: when
    std::string file;              // kRefusedFile, kCannotWrite: the piece's name
    bool hasTime = false;
    Micros time = 0;
    std::string text;  // after "cameralogd: "
};

// False for a line that is not one of cameralogd's.
bool parseDaemonEvent(std::string_view line, Micros reference, DaemonEvent* out);

class Health {
  public:
    // Every line read, in time order, before any filter.
    void add(const LogLine& line);
    // Reads cameralogd's log (its stderr saved to a file); a time without a year in it
    // takes the year nearest `reference`. False, with *error, when it cannot be read.
    bool readDaemonLog(const std::string& path, Micros reference, std::string* error);
    // Writes the view; only `pids` when not empty.
    void print(Output& out, const std::vector<int>& pids) const;

  private:
    struct Span {
        Micros first = 0;
        Micros last = 0;
        uint64_t lines = 0;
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
        std::vector<Span> fallback;
        uint64_t fallbackLines = 0;
        uint64_t mainTagLines = 0;  // lines that belong in the main log
        std::vector<Micros> stalls;
        uint64_t unreachable = 0;  // the library's "remoteService null" / "setup failed"
        // Lines of a held buffer that the library copied to the main log (between the
        // library's "copying its N lines" and "copied N lines" lines): no service took the
        // buffer back, and a service that died may have saved some of them already.
        bool copying = false;
        uint64_t heldCopies = 0;
        size_t heldCopyRuns = 0;
        Micros firstHeldCopy = 0;
        Micros firstUnreachable = 0;
        Micros lastUnreachable = 0;
    };
    Process& process(int pid);

    std::map<int, Process> mProcesses;
    std::vector<DaemonEvent> mEvents;
    std::vector<std::string> mDaemonLogs;
};

}  // namespace camlogcat
