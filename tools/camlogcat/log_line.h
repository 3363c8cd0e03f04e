// One line of a camera log file or of the main log, parsed in place: every view points into
// the caller's bytes, so parsing allocates nothing.
//
// Camera log: "YYYY-MM-DD HH:MM:SS.uuuuuu PID TID P TAG: text", pid and tid as "%5d"; the
// tag ends at the first ": " and loses trailing blanks (logcat's padding, when the line
// was written by `-v threadtime,usec,year`). Main log lines: see main_line.h. A zone is
// read and not applied: the camera log holds the device's local time, which is what
// logcat shows.
#pragma once

#include <cstdint>
#include <string_view>

namespace camlogcat {

// Local civil time as microseconds since 1970-01-01 00:00:00 of the same clock, with no
// time zone applied: the files hold local times and are only compared with each other.
using Micros = int64_t;

constexpr Micros kMicrosPerSecond = 1000000;
constexpr Micros kMicrosPerDay = 86400 * kMicrosPerSecond;

struct LogLine {
    Micros time = 0;
    int pid = 0;
    int tid = 0;
    char priority = '?';
    bool fromMainLog = false;
    // A main log time of milliseconds only (the microseconds read as 000).
    bool millisOnly = false;
    // False for a main log line of logcat's time format, which has no thread id (tid 0).
    bool hasTid = true;
    // A main log line of a layout without a wall clock time: it keeps its file's order and
    // `time` is that of the line before it.
    bool timeless = false;
    // False when `raw` is not the whole line as saved (the text line of a long record).
    bool ownLayout = true;
    // A main log line of milliseconds only followed, in the same millisecond of its file,
    // by an error: it sorts at the millisecond's start, so that the error is not held
    // back behind it (see sortsLate).
    bool errorFollows = false;
    int uid = -1;  // -1: none in the line
    // Cut at kMaxLineBytes; raw and text hold the first part.
    bool cut = false;
    // A camera line whose own pid field names another process than its file: `pid` is the
    // file's (the service names a file by its writer's credentials), the field is the
    // writer's word.
    bool otherPid = false;
    std::string_view tag;
    std::string_view text;
    std::string_view raw;  // the whole line as saved, without its line feed
};

// The fixed-width numbers of both logs' times and fields.
inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// `count` digits at `p`; -1 when one is not a digit.
inline int digits(const char* p, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (!isDigit(p[i])) return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

// A main log time before its year is known (year 0: the line has none).
struct MainStamp {
    enum class Kind { kCivil, kAbsolute, kNone };
    Kind kind = Kind::kCivil;
    int month = 0;
    int day = 0;
    Micros timeOfDay = 0;
    int year = 0;
    Micros absolute = 0;  // kAbsolute: the local time already (an epoch time)
};

// Lines longer than this are cut to it, marked in the output and counted: a bound on what
// one line costs when it is held (streamed input, a followed file's unfinished line).
constexpr size_t kMaxLineBytes = 1 << 20;

// Where a line sorts among lines of other sources. A milliseconds-only main log line may
// have been written at any microsecond of its millisecond; it sorts after every camera line
// of that millisecond (at its last microsecond, after the lines stamped there: see
// sortsLate) and before those of the next, since a line truncated to .mmm was mostly
// written after lines stamped .mmm001 and up. An error stays at the millisecond's start:
// a mirrored error's main copy is written before its camera copy.
inline bool sortsLate(const LogLine& line) {
    return line.millisOnly && line.priority != 'E' && !line.errorFollows;
}
inline Micros orderTime(const LogLine& line) {
    return sortsLate(line) ? line.time + 999 : line.time;
}

// logcat's "--------- beginning of main" and "--------- switch to main" (and of any other
// buffer) lines.
bool isLogcatBanner(std::string_view line);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12, any day number).
int64_t daysFromCivil(int64_t year, int month, int day);
// The calendar date of a day count.
void civilFromDays(int64_t days, int* year, int* month, int* day);
Micros makeTime(int64_t year, int month, int day, int hour, int minute, int second, int micros);

// The last date seen by a reader and its day count: lines of one file mostly repeat it.
struct DateCache {
    char date[10] = {};
    int64_t days = 0;
};

// Parses a camera log line (no line feed). False for any other line.
bool parseCameraLine(std::string_view line, LogLine* out);
bool parseCameraLine(std::string_view line, LogLine* out, DateCache* cache);

// Gives main log times their year: of the years next to the reference's, the one that
// puts the line nearest the reference. The reference starts at the first camera line
// (or now) and then follows the main log, so a log that runs past New Year goes on into
// the next year instead of jumping back.
class YearResolver {
  public:
    explicit YearResolver(Micros reference = 0) : mReference(reference) {}
    void setReference(Micros reference) { mReference = reference; }
    // A stamp with its own year is taken as it is (and becomes the reference).
    Micros resolve(const MainStamp& stamp);

  private:
    Micros mReference;
};

// Writes "YYYY-MM-DD HH:MM:SS.uuuuuu" (26 bytes) for `time` at `out`.
void formatCameraTime(Micros time, char* out);

// Parses a --since/--until value: "YYYY-MM-DD HH:MM:SS[.ffffff]" (fraction of 1 to 6
// digits): *absolute is set; or "MM-DD HH:MM:SS[.ffffff]" (the same): *needsYear is set
// and *stamp filled, for a YearResolver. False when malformed.
bool parseTimeRule(std::string_view rule, bool* needsYear, Micros* absolute, MainStamp* stamp);

// Rank of a priority letter for filtering: V D I W E F S as 2 to 8; U, M and any other
// letter rank below V.
int priorityRank(char letter);

}  // namespace camlogcat
