// logcat's output layouts and modifiers (-v), written from the parsed fields of a line.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "output.h"

namespace camlogcat {

namespace {

// The flag decides what a word is: null for a layout, set for a modifier. The format cannot tell
// them apart, because kCamera is also the real layout of the word "camera".
struct Word {
    const char* name;
    Format format;  // a layout, or kCamera for a modifier
    bool OutputStyle::*flag;
};

constexpr Word kWords[] = {
        {"camera", Format::kCamera, nullptr},
        {"json", Format::kJson, nullptr},
        {"brief", Format::kBrief, nullptr},
        {"process", Format::kProcess, nullptr},
        {"tag", Format::kTag, nullptr},
        {"thread", Format::kThread, nullptr},
        {"raw", Format::kRaw, nullptr},
        {"time", Format::kTime, nullptr},
        {"threadtime", Format::kThreadtime, nullptr},
        {"long", Format::kLong, nullptr},
        {"usec", Format::kCamera, &OutputStyle::usec},
        {"nsec", Format::kCamera, &OutputStyle::nsec},
        {"year", Format::kCamera, &OutputStyle::year},
        {"zone", Format::kCamera, &OutputStyle::zone},
        {"uid", Format::kCamera, &OutputStyle::uid},
        {"epoch", Format::kCamera, &OutputStyle::epoch},
        {"printable", Format::kCamera, &OutputStyle::printable},
        {"color", Format::kCamera, &OutputStyle::color},
        {"colour", Format::kCamera, &OutputStyle::color},
};

// The local civil time as seconds since 1970, by this machine's zone, and its offset.
void epochOf(Micros time, long long* seconds, long* offset) {
    // Integer division rounds toward zero, so times before 1970 are rounded down by hand: -1
    // microsecond gives day -1 and second 86399 of it, where plain division would give day 0.
    const int64_t days =
            time >= 0 ? time / kMicrosPerDay : -((-time + kMicrosPerDay - 1) / kMicrosPerDay);
    const int64_t secondsOfDay = (time - days * kMicrosPerDay) / kMicrosPerSecond;
    int year = 0, month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = static_cast<int>(secondsOfDay / 3600);
    local.tm_min = static_cast<int>(secondsOfDay / 60 % 60);
    local.tm_sec = static_cast<int>(secondsOfDay % 60);
    // A negative value leaves it to mktime to find out whether summer time holds at that moment.
    // mktime also fills in tm_gmtoff, so the offset can be read only after the call.
    local.tm_isdst = -1;
    const time_t t = mktime(&local);
    *seconds = static_cast<long long>(t);
    *offset = local.tm_gmtoff;
}

// Builds the whole time in a local buffer before writing it, because a line without a time needs
// exactly as many blanks as its time would have taken in this style. The longest civil form takes
// 19 characters for date and time, 10 for the fraction and 6 for the zone, 35 of the 64.
void appendTime(Output& out, const LogLine& line, const OutputStyle& style) {
    // With both modifiers set nsec wins; with neither, milliseconds are shown.
    const int fractionDigits = style.nsec ? 9 : style.usec ? 6 : 3;
    char text[64];
    size_t length = 0;
    long long seconds = 0;
    long offset = 0;
    if (style.epoch || style.zone) epochOf(line.time, &seconds, &offset);
    // The remainder of a negative time is negative, so a second is added and the remainder taken
    // again: -1 gives 999999, which fits the rounding down in epochOf.
    const int64_t micros = (line.time % kMicrosPerSecond + kMicrosPerSecond) % kMicrosPerSecond;
    if (style.epoch) {
        length = static_cast<size_t>(snprintf(text, sizeof(text), "%lld", seconds));
    } else {
        char civil[26];
        formatCameraTime(line.time, civil);
        // The first 19 characters are "YYYY-MM-DD HH:MM:SS". Starting at 5 drops "YYYY-" and
        // leaves 14.
        const size_t from = style.year ? 0 : 5;
        memcpy(text, civil + from, 19 - from);
        length = 19 - from;
    }
    char fraction[16];
    // The time holds microseconds, so the three nanosecond digits are zeros. For 1234 microseconds
    // the text is ".001234000", and the copy below cuts it to ".001", ".001234" or all of it:
    // digits are cut off, not rounded.
    snprintf(fraction, sizeof(fraction), ".%06lld000", static_cast<long long>(micros));
    memcpy(text + length, fraction, static_cast<size_t>(fractionDigits) + 1);
    length += static_cast<size_t>(fractionDigits) + 1;
    // Seconds since 1970 mean the same in every zone, so epoch suppresses the offset.
    if (style.zone && !style.epoch) {
        // The sign is written separately, so hours and minutes come from the absolute value:
        // -12600 seconds are 210 minutes and print as " -0330".
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        length +=
                static_cast<size_t>(snprintf(text + length, sizeof(text) - length, " %c%02ld%02ld",
                                             offset < 0 ? '-' : '+', minutes / 60, minutes % 60));
    }
    if (line.timeless) {
        // A line without a time of its own: no time is made up for it.
        memset(text, ' ', length);
    }
    out.append(std::string_view(text, length));
}

// logcat's "%5d:" uid field (blanks when the line carries none); `separator` replaces the
// colon (threadtime writes a blank).
void appendUid(Output& out, const LogLine& line, const OutputStyle& style, char separator) {
    if (!style.uid) return;
    if (line.uid < 0) {
        // Six blanks, for five digits and the separator, so that the pid column stays in place
        // beside lines that have a uid.
        out.append("      ");
        return;
    }
    putPadded(out, line.uid, 5, ' ');
    out.append(separator);
}

// Padding fills a short tag up to 8 characters ("cam" gets five blanks); a longer tag is written
// whole and pushes the rest of the line to the right.
void appendTag(Output& out, std::string_view tag, bool padded) {
    out.append(tag);
    for (size_t i = tag.size(); padded && i < 8; ++i)
        out.append(' ');
}

void appendText(Output& out, std::string_view text, bool printable) {
    if (!printable) {
        out.append(text);
        return;
    }
    // Control bytes as escapes, so that the text shows as one line of printable text.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass unchanged, so multibyte UTF-8 characters stay whole. The
        // unsigned cast above matters here: as a signed char they would be negative and count as
        // control bytes. Tab and newline are escaped: a tab becomes \x09.
        if (c >= 0x20 && c != 0x7f) continue;
        out.append(text.substr(run, i - run));
        char escape[8];
        snprintf(escape, sizeof(escape), "\\x%02X", c);
        out.append(escape);
        // Everything before this index has been written; the next plain run starts after the
        // escaped byte.
        run = i + 1;
    }
    out.append(text.substr(run));
}

}  // namespace

// Applies a comma-separated list word by word, straight into the style. Of several layouts the
// last one wins, while modifiers add up. On a bad word the ones before it stay applied: "usec,foo"
// returns false with usec set. An empty value changes nothing and succeeds.
bool addOutputStyle(std::string_view value, OutputStyle* style, bool* layoutGiven,
                    std::string* error) {
    size_t at = 0;
    // After the last word the position is one past the size, which ends the loop. It equals the
    // size for an empty value or after a trailing comma, and that gives one empty word, which is
    // skipped.
    while (at <= value.size()) {
        size_t end = value.find(',', at);
        if (end == std::string_view::npos) end = value.size();
        std::string word(value.substr(at, end - at));
        while (!word.empty() && word.back() == ' ')
            word.pop_back();
        while (!word.empty() && word.front() == ' ')
            word.erase(0, 1);
        at = end + 1;
        if (word.empty()) continue;
        if (word == "descriptive") continue;  // names event tags; none here
        if (word == "monotonic") {
            *error = "-v monotonic: the camera log holds wall clock times, not the time since "
                     "boot";
            return false;
        }
        if (word == "UTC") {
            *error = "-v UTC: the camera log holds the device's local time without its zone";
            return false;
        }
        const Word* found = nullptr;
        for (const Word& w : kWords) {
            if (word == w.name) found = &w;
        }
        if (found == nullptr) {
            *error = "-v: '" + word +
                     "' is none of the layouts (threadtime, time, long, brief, process, tag, "
                     "thread, raw, camera, json) and modifiers (usec, nsec, year, zone, uid, "
                     "epoch, printable, color)";
            return false;
        }
        // Modifiers leave layoutGiven alone, so the caller can tell "-v usec" from a choice of
        // layout.
        if (found->flag != nullptr) {
            style->*(found->flag) = true;
        } else {
            style->format = found->format;
            *layoutGiven = true;
        }
    }
    return true;
}

// Writes one line in the chosen layout, without a newline at its end. The uid field, where a
// layout has one, comes directly before the pid.
void appendLogcatLine(Output& out, const LogLine& line, const OutputStyle& style) {
    const std::string_view tag = line.tag;
    const char priority = line.priority;
    switch (style.format) {
        case Format::kTime:  // the time, then brief
            appendTime(out, line, style);
            out.append(' ');
            [[fallthrough]];
        case Format::kBrief:
            // Tag "cam" and pid 1234 give "E/cam     ( 1234): text"; with uid 1000 the bracket
            // reads "( 1000: 1234)".
            out.append(priority);
            out.append('/');
            appendTag(out, tag, true);
            out.append('(');
            appendUid(out, line, style, ':');
            putPadded(out, line.pid, 5, ' ');
            out.append("): ");
            appendText(out, line.text, style.printable);
            break;
        case Format::kProcess:
            out.append(priority);
            out.append('(');
            appendUid(out, line, style, ':');
            putPadded(out, line.pid, 5, ' ');
            out.append(") ");
            appendText(out, line.text, style.printable);
            out.append("  (");
            // The tag comes last here, so it needs no padding to keep columns aligned.
            out.append(tag);
            out.append(')');
            break;
        case Format::kTag:
            out.append(priority);
            out.append('/');
            appendTag(out, tag, true);
            out.append(": ");
            appendText(out, line.text, style.printable);
            break;
        case Format::kThread:
            out.append(priority);
            out.append('(');
            appendUid(out, line, style, ':');
            putPadded(out, line.pid, 5, ' ');
            out.append(':');
            putPadded(out, line.tid, 5, ' ');
            out.append(") ");
            appendText(out, line.text, style.printable);
            break;
        case Format::kRaw:
            appendText(out, line.text, style.printable);
            break;
        case Format::kLong:
            out.append("[ ");
            appendTime(out, line, style);
            out.append(' ');
            appendUid(out, line, style, ':');
            putPadded(out, line.pid, 5, ' ');
            out.append(':');
            putPadded(out, line.tid, 5, ' ');
            out.append(' ');
            out.append(priority);
            out.append('/');
            appendTag(out, tag, true);
            // The only layout that breaks the line itself: the bracketed header stands on a line
            // of its own above the text.
            out.append(" ]\n");
            appendText(out, line.text, style.printable);
            break;
        case Format::kThreadtime:
        // Formats without a case of their own, such as kCamera and kJson, would come out as
        // threadtime if passed here.
        default:
            appendTime(out, line, style);
            out.append(' ');
            appendUid(out, line, style, ' ');
            putPadded(out, line.pid, 5, ' ');
            out.append(' ');
            putPadded(out, line.tid, 5, ' ');
            out.append(' ');
            out.append(priority);
            out.append(' ');
            appendTag(out, tag, true);
            out.append(": ");
            appendText(out, line.text, style.printable);
            break;
    }
}

}  // namespace camlogcat
