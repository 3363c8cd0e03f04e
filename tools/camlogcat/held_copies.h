// The text of a held buffer that the library copied to the main log when no service took
// the buffer back, framed by two of its lines:
//   camera log buffer B: no service took it back; copying its N lines to the main log
//   ... the buffer's lines (priority, tag and text; the copying thread's tid and time)
//   camera log buffer B: copied N lines to the main log
// A service that went away may have saved the start of that buffer already: those lines
// are the process's last camera lines before the copy, and are shown once, from the camera
// log. The copies are found in the main logs before the merge; the camera lines they are
// matched with are kept as the merge passes them (only for processes with copies, and no
// more of them than the largest copy holds).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "log_line.h"

namespace camlogcat {

struct CopiedLine {
    char priority = '?';
    std::string tag;
    std::string text;
    bool operator==(const CopiedLine& other) const {
        return priority == other.priority && tag == other.tag && text == other.text;
    }
};

// How many of `copies`, from the first, are the last lines of `cameraTail` (the part of
// the buffer that a service saved before it went): the largest K for which the last K
// lines of the tail are the first K copies.
size_t savedPrefixLength(const std::deque<CopiedLine>& cameraTail,
                         const std::vector<CopiedLine>& copies);

// Whether a main log line opens or closes a copy.
bool isCopyStart(const LogLine& line);
bool isCopyEnd(const LogLine& line);

class HeldCopies {
  public:
    // Collects the copies of one main log (its lines in file order).
    void addMainLine(const LogLine& line);
    bool empty() const { return mRuns.empty(); }

    // During the merge, in time order: every camera line that is shown...
    void noteCameraLine(const LogLine& line);
    // ...and every main log line: true when it is a copy whose camera line was shown.
    bool isSavedCopy(const LogLine& line);

    // Copies dropped so, per pid.
    const std::map<int, uint64_t>& savedCopies() const { return mDropped; }

  private:
    struct Run {
        int tid = 0;
        std::vector<CopiedLine> lines;
    };
    struct Active {
        bool open = false;
        int tid = 0;
        size_t skip = 0;
        size_t seen = 0;
    };
    struct Process {
        std::deque<Run> runs;  // in the order of the main log
        size_t longest = 0;
        std::deque<CopiedLine> tail;  // the last camera lines, up to `longest`
        Active active;
        // While collecting: the copy being read.
        bool collecting = false;
    };
    std::map<int, Process> mRuns;
    std::map<int, uint64_t> mDropped;
};

}  // namespace camlogcat
