/*
 * Recognizes the text layouts that logcat prints and fills a LogLine and a MainStamp from each
 * line. MainLineParser::parse strips decoration and then tries raw mode, a long header, an open
 * long record, the timed layouts and the untimed ones, in that order. The layout of earlier lines
 * is remembered, because some untimed lines fit two layouts, so the lines of one log must go
 * through one parser in file order. The line's time is left at 0 here: the caller derives it from
 * the stamp, whose year may still have to be found.
 */
#include "main_line.h"

#include <time.h>

#include <cstddef>
#include <cstring>

namespace camlogcat {

namespace {

inline bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || c == '?';
}

inline void skipBlanks(const char*& p, const char* end) {
    while (p < end && *p == ' ')
        ++p;
}

inline std::string_view trimTagPadding(const char* tag, const char* end) {
    while (end > tag && end[-1] == ' ')
        --end;
    return std::string_view(tag, static_cast<size_t>(end - tag));
}

// Digits of one id at `p` (moving past them); false when there are none or too many.
bool parseDigits(const char*& p, const char* end, int* out) {
    const char* const first = p;
    int64_t value = 0;
    // At most ten digits are read, so the value cannot overflow before the range check; an
    // eleventh digit is caught below and refuses the number instead of splitting it.
    while (p < end && isDigit(*p) && p - first < 10) {
        value = value * 10 + (*p - '0');
        ++p;
    }
    if (p == first || value > INT32_MAX || (p < end && isDigit(*p))) return false;
    *out = static_cast<int>(value);
    return true;
}

bool wholeNumber(std::string_view word, int* out) {
    const char* p = word.data();
    // The end test refuses a number with something after it, such as "12ab". A word that starts
    // with a letter, such as a user name, leaves *out untouched.
    return parseDigits(p, word.data() + word.size(), out) && p == word.data() + word.size();
}

bool validClock(int hour, int minute, int second) {
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second <= 60;
}

// Seconds since 1970 as the local civil time that the camera log holds.
Micros localTimeOfEpoch(int64_t seconds, int micros) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    // The conversion uses the time zone of the process that runs this code. When it fails, the
    // count is kept without a zone shift, so the line still has a time.
    if (localtime_r(&t, &local) == nullptr) return seconds * kMicrosPerSecond + micros;
    return makeTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec, micros);
}

// The fraction after a '.': 3, 6 or 9 digits, as microseconds.
bool parseFraction(const char*& p, const char* end, int* micros, bool* millisOnly) {
    int count = 0;
    while (p + count < end && isDigit(p[count]))
        ++count;
    if (count != 3 && count != 6 && count != 9) return false;
    // Nine digits are cut to six, not rounded: ".123456789" gives 123456. Three digits are scaled,
    // so ".123" gives 123000 and sets millisOnly.
    const int value = digits(p, count == 9 ? 6 : count);
    *micros = count == 3 ? value * 1000 : value;
    *millisOnly = count == 3;
    p += count;
    return true;
}

// The time at the start of a line, the zone after it and the blanks that end it. Moves
// `p` past them.
bool parseStamp(const char*& p, const char* end, MainStamp* stamp, bool* millisOnly) {
    // Work goes on in q, and p moves only at the end, so a failed parse leaves the caller's
    // position as it was.
    const char* q = p;
    skipBlanks(q, end);
    *stamp = MainStamp();
    // Seconds with a fraction: epoch or monotonic.
    const char* number = q;
    while (q < end && isDigit(*q))
        ++q;
    const ptrdiff_t integerDigits = q - number;
    // The byte after the first digits tells the forms apart: "1700000000.123" stops at '.', while
    // "01-02 ..." stops at '-' and is read as a date.
    if (integerDigits > 0 && q < end && *q == '.') {
        // Epoch seconds have 9 to 11 digits (up to the year 5138): more is no time.
        if (integerDigits > 11) return false;
        int64_t seconds = 0;
        for (const char* d = number; d < q; ++d)
            seconds = seconds * 10 + (*d - '0');
        ++q;
        int micros = 0;
        if (!parseFraction(q, end, &micros, millisOnly)) return false;
        if (integerDigits >= 9) {
            stamp->kind = MainStamp::Kind::kAbsolute;
            stamp->absolute = localTimeOfEpoch(seconds, micros);
        } else {
            // The seconds are dropped, because a count since boot cannot be placed on the
            // calendar; the kind alone tells the caller so.
            stamp->kind = MainStamp::Kind::kNone;  // since boot
        }
    } else {
        // Starts again at p, before the skipped blanks: padding is accepted in front of a number
        // of seconds but not in front of a date.
        q = p;
        // In a date without a year the fifth byte is a digit of the day, so a '-' there can only
        // follow a year.
        if (end - q >= 5 && q[4] == '-') {
            stamp->year = digits(q, 4);
            if (stamp->year < 0) return false;
            q += 5;
        }
        if (end - q < 15 || q[2] != '-' || q[5] != ' ' || q[8] != ':' || q[11] != ':' ||
            q[14] != '.') {
            return false;
        }
        const int month = digits(q, 2), day = digits(q + 3, 2);
        const int hour = digits(q + 6, 2), minute = digits(q + 9, 2), second = digits(q + 12, 2);
        if (month < 1 || month > 12 || day < 1 || day > 31 || !validClock(hour, minute, second))
            return false;
        q += 15;
        int micros = 0;
        if (!parseFraction(q, end, &micros, millisOnly)) return false;
        stamp->month = month;
        stamp->day = day;
        stamp->timeOfDay =
                (int64_t{hour} * 3600 + minute * 60 + second) * kMicrosPerSecond + micros;
    }
    // A blank must end the fraction. The zone below is stepped over only when it is complete with
    // its own blank, and it does not change the stamp.
    if (q >= end || *q != ' ') return false;
    ++q;
    // The zone modifier: "+hhmm" or "-hhmm".
    if (end - q >= 6 && (*q == '+' || *q == '-') && digits(q + 1, 4) >= 0 && q[5] == ' ') q += 6;
    skipBlanks(q, end);
    // A stamp with nothing after it is refused, so on success the caller can read at least one
    // byte at p.
    if (q >= end) return false;
    p = q;
    return true;
}

// "TAG: text" from `tag` on; the tag ends at the first ": " (a line that ends in ':' has
// an empty text).
bool parseTagColonText(std::string_view line, const char* tag, LogLine* out) {
    const char* const end = line.data() + line.size();
    for (const char* colon = tag;; ++colon) {
        // A colon inside the tag is passed over when no blank follows: "a:b: c" has the tag "a:b".
        // The search stops at the first match, so later colons stay in the text.
        colon = static_cast<const char*>(memchr(colon, ':', static_cast<size_t>(end - colon)));
        if (colon == nullptr) return false;
        if (colon + 1 == end) {
            out->tag = trimTagPadding(tag, colon);
            out->text = std::string_view(end, 0);
            return true;
        }
        if (colon[1] == ' ') {
            out->tag = trimTagPadding(tag, colon);
            out->text = std::string_view(colon + 2, static_cast<size_t>(end - colon - 2));
            return true;
        }
    }
}

// "[UID] PID TID P TAG: text" (threadtime) at `p`.
bool parseThreadtimeRest(std::string_view line, const char* p, LogLine* out) {
    const char* const end = line.data() + line.size();
    // Up to three blank-separated words before the priority letter: [uid] pid tid.
    std::string_view words[3];
    int count = 0;
    for (;;) {
        skipBlanks(p, end);
        if (p >= end) return false;
        const char* const word = p;
        while (p < end && *p != ' ')
            ++p;
        const std::string_view w(word, static_cast<size_t>(p - word));
        if (count >= 2 && w.size() == 1 && isLetter(w[0]) && p < end) {
            if (!wholeNumber(words[count - 2], &out->pid) ||
                !wholeNumber(words[count - 1], &out->tid)) {
                return false;
            }
            out->uid = -1;
            // The result is ignored on purpose of the layout: a user name in this place is valid
            // and leaves the uid at -1.
            if (count == 3) wholeNumber(words[0], &out->uid);
            out->priority = w[0];
            return parseTagColonText(line, p + 1, out);
        }
        if (count == 3) return false;
        words[count++] = w;
    }
}

// "P/TAG([UID:]PID): text" (time, brief) at `p`.
bool parseSlashParenRest(std::string_view line, const char* p, LogLine* out) {
    const char* const end = line.data() + line.size();
    if (end - p < 2 || p[1] != '/' || !isLetter(p[0])) return false;
    const char* const tag = p + 2;
    const std::string_view rest(tag, static_cast<size_t>(end - tag));
    // The first "): " ends the ids, so the same characters later in the text do no harm. The
    // search back for '(' then finds the nearest one, which lets the tag hold parentheses:
    // "I/a(b)(  12): x" gives tag "a(b)" and pid 12.
    size_t close = rest.find("): ");
    if (close == std::string_view::npos) {
        // An empty text: the line ends in "):".
        if (rest.size() < 2 || rest.substr(rest.size() - 2) != "):") return false;
        close = rest.size() - 2;
    }
    const size_t open = rest.rfind('(', close);
    if (open == std::string_view::npos) return false;
    const char* q = tag + open + 1;
    const char* const idsEnd = tag + close;
    out->uid = -1;
    const char* colon = static_cast<const char*>(memchr(q, ':', static_cast<size_t>(idsEnd - q)));
    if (colon != nullptr) {
        const char* u = q;
        skipBlanks(u, colon);
        wholeNumber(std::string_view(u, static_cast<size_t>(colon - u)), &out->uid);
        q = colon + 1;
    }
    skipBlanks(q, idsEnd);
    // The pid must fill the parentheses up to their end. "I/f(x): y" fails here, and parseUntimed
    // can then read it as the tag layout.
    if (!parseDigits(q, idsEnd, &out->pid) || q != idsEnd) return false;
    out->tid = 0;
    out->priority = p[0];
    out->tag = trimTagPadding(tag, tag + open);
    // With an empty text the line ends in "):", and three bytes past idsEnd would lie beyond the
    // line, so the text becomes an empty view at its end.
    const char* const text = idsEnd + 3 <= end ? idsEnd + 3 : end;
    out->text = std::string_view(text, static_cast<size_t>(end - text));
    return true;
}

// Up to three ids separated by ':' (blanks allowed before each), the first of three being
// the uid (a number or a user name). Moves `p` past them; the count read, 0 when malformed.
int parseIdList(const char*& p, const char* end, int ids[3], int* uid) {
    std::string_view words[3];
    int count = 0;
    const char* q = p;
    for (;;) {
        skipBlanks(q, end);
        const char* const word = q;
        // Letters and '_' are accepted so that a user name can stand as the uid; the other words
        // must still pass wholeNumber below.
        while (q < end && ((*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'z') ||
                           (*q >= 'A' && *q <= 'Z') || *q == '_')) {
            ++q;
        }
        if (q == word) return 0;
        words[count++] = std::string_view(word, static_cast<size_t>(q - word));
        // Leaving at the third word keeps the array in bounds. A fourth ':' stays at p, where both
        // callers expect something else and refuse the line.
        if (q >= end || *q != ':' || count == 3) break;
        ++q;
    }
    *uid = -1;
    // "1000:12:34" sets uid 1000 and ids 12 and 34, and returns 2. "12:34" also returns 2 with uid
    // -1: whether that means pid and tid or uid and pid is for the caller to decide.
    const int first = count == 3 ? 1 : 0;
    if (count == 3) wholeNumber(words[0], uid);
    for (int i = first; i < count; ++i) {
        if (!wholeNumber(words[i], &ids[i - first])) return 0;
    }
    p = q;
    return count - first;
}

// Sets the fields that do not depend on the layout. It leaves pid, tid, uid, priority, tag and
// text alone, so it can run after they have been parsed; cut is cleared, so a caller that cuts
// lines must set it after the parse.
void setMainFields(LogLine* out, std::string_view raw, bool millisOnly) {
    out->raw = raw;
    out->time = 0;
    out->fromMainLog = true;
    out->millisOnly = millisOnly;
    out->timeless = false;
    out->ownLayout = true;
    out->errorFollows = false;
    out->cut = false;
}

}  // namespace

std::string_view stripLineDecoration(std::string_view line) {
    // The carriage return goes first because it would otherwise hide a color reset at the end of
    // the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The color modifier: "ESC[...m" before the line, "ESC[0m" after it.
    while (line.size() >= 3 && line[0] == '\x1b' && line[1] == '[') {
        size_t m = 2;
        while (m < line.size() && ((line[m] >= '0' && line[m] <= '9') || line[m] == ';'))
            ++m;
        // An incomplete sequence is not color: it stays in the line as ordinary bytes.
        if (m >= line.size() || line[m] != 'm') break;
        line.remove_prefix(m + 1);
    }
    for (std::string_view reset : {std::string_view("\x1b[0m"), std::string_view("\x1b[m")}) {
        if (line.size() >= reset.size() && line.substr(line.size() - reset.size()) == reset) {
            line.remove_suffix(reset.size());
            break;
        }
    }
    return line;
}

bool parseTimedMainLine(std::string_view line, LogLine* out, MainStamp* stamp) {
    const char* p = line.data();
    const char* const end = p + line.size();
    bool millisOnly = false;
    if (line.size() < 8 || !parseStamp(p, end, stamp, &millisOnly)) return false;
    // After the stamp, '/' as the second byte marks the time layout, "P/TAG(PID)"; anything else
    // is tried as threadtime. The stamp may already be filled when the rest fails, so a caller
    // that goes on to another layout must set its kind again.
    const bool slash = end - p >= 2 && p[1] == '/';
    if (!(slash ? parseSlashParenRest(line, p, out) : parseThreadtimeRest(line, p, out)))
        return false;
    setMainFields(out, line, millisOnly);
    out->hasTid = !slash;
    return true;
}

bool MainLineParser::parseLongHeader(std::string_view line) {
    // "[ TIME [UID:]PID:TID P/TAG ]"
    if (line.size() < 4 || line[0] != '[' || line[1] != ' ' || line.back() != ']') return false;
    const char* p = line.data() + 2;
    // The closing bracket is left out of the range, so the tag is whatever lies between '/' and
    // the blank before the bracket.
    const char* const end = line.data() + line.size() - 1;
    bool millisOnly = false;
    MainStamp stamp;
    if (!parseStamp(p, end, &stamp, &millisOnly)) return false;
    int ids[3] = {};
    int uid = -1;
    // Both a pid and a tid are required; a single id makes this an ordinary line and not a header.
    if (parseIdList(p, end, ids, &uid) != 2) return false;
    skipBlanks(p, end);
    if (end - p < 2 || !isLetter(p[0]) || p[1] != '/') return false;
    const char* const tag = p + 2;
    const char* tagEnd = end;
    if (tagEnd <= tag || tagEnd[-1] != ' ') return false;
    // The tag is copied because the record's text lines come in later calls, when the header's
    // bytes may be gone. Up to here no member has changed, so a line that merely resembles a
    // header does not disturb an open record.
    mLongTag.assign(tag, trimTagPadding(tag, tagEnd).size());
    mLongHead = LogLine();
    setMainFields(&mLongHead, std::string_view(), millisOnly);
    mLongHead.pid = ids[0];
    mLongHead.tid = ids[1];
    mLongHead.uid = uid;
    mLongHead.priority = p[0];
    mLongHead.hasTid = true;
    mLongStamp = stamp;
    if (stamp.kind == MainStamp::Kind::kNone) mSawMonotonic = true;
    mInLong = true;
    mLongTextLines = 0;
    return true;
}

bool MainLineParser::parseUntimed(std::string_view line, LogLine* out) {
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    if (line.size() < 3 || !isLetter(line[0])) return false;
    const char letter = line[0];
    int ids[3] = {};
    int uid = -1;
    // Remembering the tag layout matters for texts with parentheses: "I/cam: f(12): x" would fit
    // brief as tag "cam: f" with pid 12, but once kTag is set it is read as tag "cam" and text
    // "f(12): x".
    if (line[1] == '/') {
        // brief "P/TAG(PID): text" before tag "P/TAG: text", unless the file is in tag.
        if (mLayout != MainLayout::kTag && parseSlashParenRest(line, begin, out)) {
            mLayout = MainLayout::kBrief;
            out->hasTid = false;
            return true;
        }
        if (!parseTagColonText(line, begin + 2, out)) return false;
        out->pid = out->tid = 0;
        out->uid = -1;
        out->hasTid = false;
        mLayout = MainLayout::kTag;
    } else if (line[1] == '(') {
        // thread "P(PID:TID) text" or process "P(PID) text  (TAG)".
        const char* p = begin + 2;
        const int count = parseIdList(p, end, ids, &uid);
        if (count == 0 || p >= end || *p != ')') return false;
        ++p;
        // Only one blank is the separator; further ones belong to the text.
        if (p < end && *p == ' ') ++p;
        const bool processShape = line.back() == ')' && line.find("  (") != std::string_view::npos;
        // Two ids may be pid and tid, or uid and pid. "I(1000:123) text  (cam)" is read as thread,
        // with pid 1000, unless an earlier line set kProcess; then it gives uid 1000, pid 123 and
        // tag "cam".
        const bool thread = count == 2 && !(mLayout == MainLayout::kProcess && processShape);
        if (thread) {
            out->pid = ids[0];
            out->tid = ids[1];
            out->hasTid = true;
            out->tag = std::string_view();
            out->text = std::string_view(p, static_cast<size_t>(end - p));
            mLayout = MainLayout::kThread;
        } else {
            if (!processShape) return false;
            // The last "  (" opens the tag, so the text may contain the same characters.
            const size_t open = line.rfind("  (");
            const char* const tag = begin + open + 3;
            const char* const textEnd = begin + open;
            out->pid = count == 2 ? ids[1] : ids[0];
            if (count == 2) uid = ids[0];
            out->tid = 0;
            out->hasTid = false;
            out->tag = std::string_view(tag, static_cast<size_t>(end - 1 - tag));
            // In "I(12)  (cam)" the blank skipped after ')' is already part of the tag's
            // separator, which puts p past textEnd; the text is then empty instead of having a
            // negative length.
            out->text = p <= textEnd ? std::string_view(p, static_cast<size_t>(textEnd - p))
                                     : std::string_view(textEnd, 0);
            mLayout = MainLayout::kProcess;
        }
        out->uid = uid;
    } else {
        return false;
    }
    out->priority = letter;
    return true;
}

// A text line of the long record: the header's fields.
MainLineParser::Result MainLineParser::longTextLine(std::string_view line, LogLine* out,
                                                    MainStamp* stamp) {
    ++mLongTextLines;
    *out = mLongHead;
    // The view points into mLongTag, which the next long header overwrites: a line kept longer
    // than that needs its own copy of the tag.
    out->tag = mLongTag;
    out->text = line;
    out->raw = line;
    out->ownLayout = false;
    *stamp = mLongStamp;
    return Result::kLine;
}

MainLineParser::Result MainLineParser::parse(std::string_view line, LogLine* out,
                                             MainStamp* stamp) {
    line = stripLineDecoration(line);
    if (line.empty()) {
        // A long record of an empty text: its text line, the blank line after it.
        if (mInLong && mLongTextLines == 0) return longTextLine(line, out, stamp);
        // Text after a blank line inside a message is no longer tied to the record: it goes
        // through the other layouts and is kForeign if none fits.
        mInLong = false;  // the blank line that ends a long record
        return Result::kSkipped;
    }
    // Banners are dropped before the other checks, even in raw mode, and do not end an open long
    // record.
    if (isLogcatBanner(line)) return Result::kSkipped;
    if (mRaw) {
        *out = LogLine();
        setMainFields(out, line, false);
        out->text = line;
        out->hasTid = false;
        out->timeless = true;
        stamp->kind = MainStamp::Kind::kNone;
        mSawUntimed = true;
        return Result::kLine;
    }
    // A header is looked for before the open record is continued, so a new record can start
    // without a blank line in between.
    if (line[0] == '[' && parseLongHeader(line)) {
        mLayout = MainLayout::kLong;
        return Result::kSkipped;
    }
    // Inside a record nothing else is tried: a text that looks like a threadtime line remains
    // text.
    if (mInLong) return longTextLine(line, out, stamp);
    if (parseTimedMainLine(line, out, stamp)) {
        mLayout = out->hasTid ? MainLayout::kThreadtime : MainLayout::kTime;
        if (stamp->kind == MainStamp::Kind::kNone) mSawMonotonic = true;
        return Result::kLine;
    }
    if (parseUntimed(line, out)) {
        setMainFields(out, line, false);
        out->hasTid = mLayout == MainLayout::kThread;
        out->timeless = true;
        // The failed timed parse may have left a date in the stamp, so the kind is what tells the
        // caller to ignore it.
        stamp->kind = MainStamp::Kind::kNone;
        mSawUntimed = true;
        return Result::kLine;
    }
    return Result::kForeign;
}

bool parseMainLine(std::string_view line, LogLine* out, MainStamp* stamp) {
    // A new parser has no layout memory, so lines that fit two layouts get the first choice, and a
    // long header alone gives false.
    MainLineParser parser;
    return parser.parse(line, out, stamp) == MainLineParser::Result::kLine;
}

Micros resolveYearBefore(const MainStamp& stamp, Micros limit) {
    if (stamp.kind == MainStamp::Kind::kAbsolute) return stamp.absolute;
    if (stamp.year != 0)
        return daysFromCivil(stamp.year, stamp.month, stamp.day) * kMicrosPerDay + stamp.timeOfDay;
    // The day of slack accepts stamps slightly after the limit. With a limit of 2024-01-01 10:00,
    // a stamp of 12-31 is too late in 2024 and gets 2023, while 01-02 09:00 stays in 2024. A kNone
    // stamp has no date and must not come here.
    const Micros latest = limit + kMicrosPerDay;
    const int64_t days =
            latest >= 0 ? latest / kMicrosPerDay : -((-latest + kMicrosPerDay - 1) / kMicrosPerDay);
    int year = 0, month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    for (int candidate = year;; --candidate) {
        const Micros time =
                daysFromCivil(candidate, stamp.month, stamp.day) * kMicrosPerDay + stamp.timeOfDay;
        // Years are tried downwards, so the first that fits is the latest possible. The second
        // test bounds the loop whatever the stamp holds.
        if (time <= latest || candidate < year - 1) return time;
    }
}

}  // namespace camlogcat
