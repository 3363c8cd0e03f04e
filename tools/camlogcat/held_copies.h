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
//
// This is the one matcher of copies: the merged view drops the lines it calls saved, and the
// health view counts them as "also in the camera log", so the two always agree.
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

// N of a copy's first frame line ("copying its N lines"); 0 when it is not a number.
uint64_t announcedLines(std::string_view text);

// Whether a main log line opens or closes a copy.
bool isCopyStart(const LogLine& line);
bool isCopyEnd(const LogLine& line);

// An error the library writes to both logs (by its tag's prefix); it never copies one.
bool isMirroredError(const LogLine& line);

// What a line is to the copies of held text.
enum class CopyRole {
    kNone,    // no part of a copy
    kStart,   // a copy's first frame line
    kEnd,     // its last frame line
    kCopied,  // a copied line that only the main log holds
    kSaved,   // a copied line that the camera log holds too: shown once, from there
    // A copied line of a copy not found ahead (a main log read once, from a pipe): not
    // compared with the camera log.
    kUncompared,
};

class HeldCopies {
  public:
    // Collects the copies of one main log (its lines in file order).
    void addMainLine(const LogLine& line);
    bool empty() const { return mProcesses.empty(); }

    // During the merge, in time order, every line of every source: what it is to the copies.
    CopyRole see(const LogLine& line);

  private:
    // The frame of the copy being read, in the order its process wrote it.
    struct Frame {
        bool open = false;
        int tid = 0;
        uint64_t announced = 0;  // N of the first frame line
        uint64_t seen = 0;
        // Steps over one main log line of the frame's process: kStart, kEnd, kCopied (a line
        // of the copy) or kNone.
        CopyRole step(const LogLine& line);
    };
    struct Run {
        std::vector<CopiedLine> lines;
    };
    struct Process {
        std::deque<Run> runs;  // collected ahead, in the order of the main logs
        size_t longest = 0;
        std::deque<CopiedLine> tail;  // the last camera lines, up to `longest`
        Frame collecting;             // while collecting ahead
        Frame merging;                // during the merge
        bool compared = false;        // the copy being merged was collected ahead
        size_t skip = 0;              // its first lines that the camera log holds
    };
    void noteCameraLine(const LogLine& line);
    std::map<int, Process> mProcesses;
};

}  // namespace camlogcat
