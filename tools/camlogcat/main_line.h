// Main log lines in every layout that logcat writes, parsed in place.
//
//   threadtime  TIME [UID] PID TID P TAG: text
//   time        TIME P/TAG([UID:]PID): text
//   long        [ TIME [UID:]PID:TID P/TAG ]   then the text on the lines after it, up to a
//               blank line
//   brief       P/TAG([UID:]PID): text
//   process     P([UID:]PID) text  (TAG)
//   tag         P/TAG: text
//   thread      P([UID:]PID:TID) text
//   raw         text (only when asked for: any line is one)
//
// TIME is "[YYYY-]MM-DD HH:MM:SS.fff" with 3, 6 (usec) or 9 (nsec) fraction digits and an
// optional " +hhmm" (zone), or seconds with a fraction: since 1970 (epoch, turned into
// local time) or since boot (monotonic: no place beside wall clock times, so those lines
// keep the file's order). The color modifier's escapes and a CR before the line feed are
// dropped; "printable" changes only the text. Layouts without a time keep the file's
// order too. A tag ends at the first ": " (threadtime, tag), at the last "(" before the
// first "): " (time, brief), or at the closing " ]" (long), and loses logcat's padding.
#pragma once

#include <string>
#include <string_view>

#include "log_line.h"

namespace camlogcat {

enum class MainLayout : uint8_t {
    kUnknown,
    kThreadtime,
    kTime,
    kLong,
    kBrief,
    kProcess,
    kTag,
    kThread,
    kRaw,
};

// The layouts read, for the line that names them when a file holds none.
inline constexpr char kMainLayoutNames[] =
        "logcat's threadtime, time, long, brief, process, tag and thread layouts (with "
        "usec, nsec, year, zone, uid, epoch, monotonic, printable or color)";

// A line's text without the color modifier's escapes and without a CR at its end.
std::string_view stripLineDecoration(std::string_view line);

// Parses a line of a layout that carries a time (threadtime, time), alone: no state.
bool parseTimedMainLine(std::string_view line, LogLine* out, MainStamp* stamp);

// Reads the lines of one main log in order: remembers the layout last seen (tried first)
// and the header of a long record whose text lines follow.
class MainLineParser {
  public:
    enum class Result { kLine, kSkipped, kForeign };

    // Every line is taken as text only (-v raw has nothing else to recognise).
    void setRaw() { mRaw = true; }
    // A line to show (kLine), one that carries nothing to show (a banner, a long header,
    // a blank line: kSkipped), or one of no layout read (kForeign).
    Result parse(std::string_view line, LogLine* out, MainStamp* stamp);
    // Lines with times since boot were read: they keep the file's order.
    bool sawMonotonic() const { return mSawMonotonic; }
    // Lines of a layout without a time were read.
    bool sawUntimed() const { return mSawUntimed; }

  private:
    bool parseLongHeader(std::string_view line);
    bool parseUntimed(std::string_view line, LogLine* out);
    Result longTextLine(std::string_view line, LogLine* out, MainStamp* stamp);

    MainLayout mLayout = MainLayout::kUnknown;
    bool mRaw = false;
    bool mSawMonotonic = false;
    bool mSawUntimed = false;
    // The long record being read.
    bool mInLong = false;
    size_t mLongTextLines = 0;
    LogLine mLongHead;
    MainStamp mLongStamp;
    std::string mLongTag;
};

// A main log line of any layout but long and raw, without state (for tests and tools).
bool parseMainLine(std::string_view line, LogLine* out, MainStamp* stamp);

// The year of a time that has none: the latest that does not put it more than a day past
// `limit` (the file's modification time, or now for a stream). The day allows for the
// device's clock and zone against this machine's.
Micros resolveYearBefore(const MainStamp& stamp, Micros limit);

}  // namespace camlogcat
