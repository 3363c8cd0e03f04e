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

// One line of cameralogd's log, taken apart. The forms are those of service/main.cpp,
// buffer_book.cpp and log_store.cpp ("cameralogd: " and then the text); a time in front of
// "cameralogd: " (camera or threadtime form) is read when there is one.
struct DaemonEvent {
    enum class Kind {
        kStart,         // "ready"
        kStop,          // "SIGTERM: saved ...", "SIGINT: ...", "folder lost: ...", "failed: ..."
        kHandOver,      // "pid N handed back a buffer of an earlier run; saving it from byte B"
        kRefused,       // "refused a hand-back of buffer B from pid N: why"
        kRemoved,       // "removed cameralog-N[.pNNNNNN].log (B bytes) to stay within ..."
        kEarlierParts,  // "the last run saved part of N buffer(s) still held; ..."
        kOther,
    };
    Kind kind = Kind::kOther;
    int pid = 0;
    uint64_t bytes = 0;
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
        Micros firstUnreachable = 0;
        Micros lastUnreachable = 0;
    };
    Process& process(int pid);

    std::map<int, Process> mProcesses;
    std::vector<DaemonEvent> mEvents;
    std::vector<std::string> mDaemonLogs;
};

}  // namespace camlogcat
