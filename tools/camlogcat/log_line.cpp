/*
 * Turns camera log lines into LogLine fields whose views point into the caller's bytes, and
 * converts between calendar dates and microsecond counts. The camera parser checks the fixed-width
 * stamp first and then reads ids, priority and tag from the rest, with a DateCache carrying the
 * last date's day count from call to call. YearResolver gives a year to stamps that have none and
 * moves its reference with each result, so stamps must reach it in file order. The formatter and
 * the time rule parser work on the same zone-free count.
 */
#include "log_line.h"

#include <cstring>

namespace camlogcat {

namespace {

// "%5d" field followed by one blank at `p`: leading blanks, an optional '-', 1 to 10
// digits. Moves `p` past the blank.
inline bool parseId(const char*& p, const char* end, int* out) {
    while (p < end && *p == ' ')
        ++p;
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    const char* const first = p;
    // Stopping after ten digits keeps the value far inside int64_t, and an eleventh digit then
    // fails the blank test below. A number such as 4294967296 has ten digits and is refused only
    // by the int range check.
    const char* const last = end - first > 10 ? first + 10 : end;
    int64_t value = 0;
    while (p < last && isDigit(*p)) {
        value = value * 10 + (*p - '0');
        ++p;
    }
    if (p == first || p >= end || *p != ' ') return false;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    *out = static_cast<int>(value);
    ++p;
    return true;
}

// "P TAG: text" from `pos` on.
inline bool parseRest(std::string_view line, size_t pos, LogLine* out) {
    const char* p = line.data() + pos;
    const char* const end = line.data() + line.size();
    if (!parseId(p, end, &out->pid) || !parseId(p, end, &out->tid)) return false;
    if (end - p < 2 || p[1] != ' ') return false;
    const char letter = p[0];
    if (!((letter >= 'A' && letter <= 'Z') || letter == '?')) return false;
    out->priority = letter;
    const char* const tag = p + 2;
    // The tag ends at the first ": ".
    for (const char* colon = tag;; ++colon) {
        // A colon with no blank after it belongs to the tag: "a:b: c" gives tag "a:b" and text
        // "c". A colon as the last byte makes the line fail, which also keeps colon[1] inside the
        // line.
        colon = static_cast<const char*>(memchr(colon, ':', static_cast<size_t>(end - colon)));
        if (colon == nullptr || colon + 1 >= end) return false;
        if (colon[1] == ' ') {
            const char* tagEnd = colon;
            while (tagEnd > tag && tagEnd[-1] == ' ')
                --tagEnd;
            out->tag = std::string_view(tag, static_cast<size_t>(tagEnd - tag));
            out->text = std::string_view(colon + 2, static_cast<size_t>(end - colon - 2));
            out->raw = line;
            return true;
        }
    }
}

bool validClock(int hour, int minute, int second) {
    // digits() gives -1 for a field with a non-digit, so the lower bounds refuse those too. Second
    // 60 is let through as a leap second and simply carries into the next minute when the time is
    // summed.
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second <= 60;
}

}  // namespace

int64_t daysFromCivil(int64_t year, int month, int day) {
    // Years are counted from March, which puts the leap day last. For 1970-01-01 the year becomes
    // 1969: era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and 4 * 146097 + 135080 - 719468
    // is 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(int64_t days, int* year, int* month, int* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // The divisions take out the leap days before dividing by 365. On the era's last day, 146096,
    // they give 146096 - 100 + 4 - 1 = 145999, so the year is 399; without the last term it would
    // come out as 400.
    const int64_t yearOfEra =
            (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0 here: dayOfYear 306 gives mp 10, which is month 1, day 1, and
    // belongs to the next civil year.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

Micros makeTime(int64_t year, int month, int day, int hour, int minute, int second, int micros) {
    return daysFromCivil(year, month, day) * kMicrosPerDay +
           (int64_t{hour} * 3600 + minute * 60 + second) * kMicrosPerSecond + micros;
}

bool parseCameraLine(std::string_view line, LogLine* out) {
    DateCache cache;
    return parseCameraLine(line, out, &cache);
}

bool parseCameraLine(std::string_view line, LogLine* out, DateCache* cache) {
    // "YYYY-MM-DD HH:MM:SS.uuuuuu " is 27 bytes; the shortest rest is "1 1 V : ".
    if (line.size() < 27 + 8) return false;
    const char* p = line.data();
    if (p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' || p[16] != ':' ||
        p[19] != '.' || p[26] != ' ') {
        return false;
    }
    const int hour = digits(p + 11, 2);
    const int minute = digits(p + 14, 2);
    const int second = digits(p + 17, 2);
    const int micros = digits(p + 20, 6);
    if (micros < 0 || !validClock(hour, minute, second)) return false;
    int64_t days = cache->days;
    // A new cache holds zero bytes, which cannot match because the stamp is already known to have
    // '-' at its fifth byte. The cache is written only after the checks below, so a hit can skip
    // them.
    if (memcmp(p, cache->date, 10) != 0) {
        const int year = digits(p, 4);
        const int month = digits(p + 5, 2);
        const int day = digits(p + 8, 2);
        if (year < 0 || month < 1 || month > 12 || day < 0 || day > 31) return false;
        days = daysFromCivil(year, month, day);
        memcpy(cache->date, p, 10);
        cache->days = days;
    }
    // A failure here may leave pid, tid or priority already overwritten, so *out has meaning only
    // when the result is true.
    if (!parseRest(line, 27, out)) return false;
    // A caller may reuse one LogLine. A millisOnly left over from another line would make
    // orderTime add 999 microseconds.
    out->millisOnly = false;
    out->hasTid = true;
    out->timeless = false;
    out->ownLayout = true;
    out->errorFollows = false;
    out->uid = -1;
    out->time = days * kMicrosPerDay +
                (int64_t{hour} * 3600 + minute * 60 + second) * kMicrosPerSecond + micros;
    out->fromMainLog = false;
    return true;
}

bool isLogcatBanner(std::string_view line) {
    static constexpr std::string_view kBeginning = "--------- beginning of ";
    static constexpr std::string_view kSwitch = "--------- switch to ";
    return line.substr(0, kBeginning.size()) == kBeginning ||
           line.substr(0, kSwitch.size()) == kSwitch;
}

Micros YearResolver::resolve(const MainStamp& stamp) {
    // Only the year is looked at, not the kind: a kAbsolute or kNone stamp has no month or day and
    // must not be passed in.
    if (stamp.year != 0) {
        mReference =
                daysFromCivil(stamp.year, stamp.month, stamp.day) * kMicrosPerDay + stamp.timeOfDay;
        return mReference;
    }
    // Rounds down for times before 1970 as well: -1 microsecond belongs to day -1, where plain
    // division would give day 0.
    int64_t days = mReference >= 0 ? mReference / kMicrosPerDay
                                   : -((-mReference + kMicrosPerDay - 1) / kMicrosPerDay);
    int year = 0, month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    Micros best = 0;
    Micros bestDistance = INT64_MAX;
    // With a reference of 2023-12-31 23:59 and a stamp of 01-01 00:00:05, the candidates are 2022,
    // 2023 and 2024, and 2024 wins by lying about a minute away.
    for (int candidate = year - 1; candidate <= year + 1; ++candidate) {
        const Micros time =
                daysFromCivil(candidate, stamp.month, stamp.day) * kMicrosPerDay + stamp.timeOfDay;
        const Micros distance = time > mReference ? time - mReference : mReference - time;
        if (distance < bestDistance) {
            best = time;
            bestDistance = distance;
        }
    }
    mReference = best;
    return best;
}

void formatCameraTime(Micros time, char* out) {
    int64_t days =
            time >= 0 ? time / kMicrosPerDay : -((-time + kMicrosPerDay - 1) / kMicrosPerDay);
    // Since days was rounded down, rest lies between 0 and one day less a microsecond, so the
    // clock fields below cannot be negative.
    Micros rest = time - days * kMicrosPerDay;
    int year = 0, month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    const int64_t seconds = rest / kMicrosPerSecond;
    const int micros = static_cast<int>(rest % kMicrosPerSecond);
    const int fields[] = {year < 0 ? 0 : year % 10000,
                          month,
                          day,
                          static_cast<int>(seconds / 3600),
                          static_cast<int>(seconds / 60 % 60),
                          static_cast<int>(seconds % 60)};
    const int widths[] = {4, 2, 2, 2, 2, 2};
    const char after[] = {'-', '-', ' ', ':', ':', '.'};
    char* p = out;
    for (int i = 0; i < 6; ++i) {
        int value = fields[i];
        // Digits are filled from the right, which pads with zeros. No terminating zero is written.
        for (int w = widths[i] - 1; w >= 0; --w) {
            p[w] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        p += widths[i];
        *p++ = after[i];
    }
    int value = micros;
    for (int w = 5; w >= 0; --w) {
        p[w] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

bool parseTimeRule(std::string_view rule, bool* needsYear, Micros* absolute, MainStamp* stamp) {
    // The fraction: 1 to `maxDigits` digits after a '.', scaled to microseconds.
    auto fraction = [](std::string_view rest, int maxDigits, int* micros) {
        if (rest.empty()) {
            *micros = 0;
            return true;
        }
        if (rest[0] != '.' || rest.size() < 2 || rest.size() > static_cast<size_t>(maxDigits) + 1)
            return false;
        int value = 0;
        int scale = 1000000;
        for (size_t i = 1; i < rest.size(); ++i) {
            if (!isDigit(rest[i])) return false;
            // For ".25" the value ends as 25 and the scale as 10000, which makes 250000
            // microseconds.
            value = value * 10 + (rest[i] - '0');
            scale /= 10;
        }
        *micros = value * scale;
        return true;
    };
    const char* p = rule.data();
    if (rule.size() >= 19 && p[4] == '-' && p[7] == '-' && p[10] == ' ' && p[13] == ':' &&
        p[16] == ':') {
        const int year = digits(p, 4), month = digits(p + 5, 2), day = digits(p + 8, 2);
        const int hour = digits(p + 11, 2), minute = digits(p + 14, 2), second = digits(p + 17, 2);
        int micros = 0;
        if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 ||
            !validClock(hour, minute, second) || !fraction(rule.substr(19), 6, &micros)) {
            return false;
        }
        *needsYear = false;
        *absolute = makeTime(year, month, day, hour, minute, second, micros);
        return true;
    }
    // The short form cannot be taken for the long one above even with a fraction, since its fifth
    // byte is a digit of the day and not '-'.
    if (rule.size() >= 14 && p[2] == '-' && p[5] == ' ' && p[8] == ':' && p[11] == ':') {
        const int month = digits(p, 2), day = digits(p + 3, 2);
        const int hour = digits(p + 6, 2), minute = digits(p + 9, 2), second = digits(p + 12, 2);
        int micros = 0;
        if (month < 1 || month > 12 || day < 1 || day > 31 || !validClock(hour, minute, second) ||
            !fraction(rule.substr(14), 6, &micros)) {
            return false;
        }
        *needsYear = true;
        // Kind and year are left as the caller had them: the year must be 0 for a YearResolver to
        // look for one.
        stamp->month = month;
        stamp->day = day;
        stamp->timeOfDay =
                (int64_t{hour} * 3600 + minute * 60 + second) * kMicrosPerSecond + micros;
        return true;
    }
    return false;
}

int priorityRank(char letter) {
    switch (letter) {
        case 'V':
            return 2;
        case 'D':
            return 3;
        case 'I':
            return 4;
        case 'W':
            return 5;
        case 'E':
            return 6;
        case 'F':
            return 7;
        case 'S':
            return 8;
        default:
            return 0;
    }
}

}  // namespace camlogcat
