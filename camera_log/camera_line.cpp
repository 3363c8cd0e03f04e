// The camera log line, written straight into the shared buffer without a format parser:
// byte for byte what the printf format would give, at a fraction of its cost.
#include "camera_line.h"

#include <cstring>
#include <initializer_list>

namespace camera_line {

namespace {

// Width of `value` printed as "%<width>d" (or "%0<width>d").
size_t intWidth(int value, int width) {
    unsigned magnitude =
            value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    size_t digits = 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++digits;
    }
    size_t total = digits + (value < 0 ? 1 : 0);
    return total < static_cast<size_t>(width) ? static_cast<size_t>(width) : total;
}

// Writes `value` as "%<width>d", or as "%0<width>d" when zeroPad is set.
char* putInt(char* out, int value, int width, bool zeroPad) {
    unsigned magnitude =
            value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int used = count + (value < 0 ? 1 : 0);
    int pad = width > used ? width - used : 0;
    if (!zeroPad) {
        memset(out, ' ', static_cast<size_t>(pad));
        out += pad;
    }
    if (value < 0) *out++ = '-';
    if (zeroPad) {
        memset(out, '0', static_cast<size_t>(pad));
        out += pad;
    }
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

// Copies text, turning line feeds and carriage returns into blanks (a NUL cannot occur
// inside a C string, so these are the only breaks a line can contain). Each output byte is
// written once, with its final value: a reader of a live buffer (the service's flush)
// that sees a line feed sees the end of a whole line. Copies and searches are the C
// library's vectorised ones.
char* putCleanText(char* out, const char* text, size_t length) {
    const char* const end = text + length;
    auto next = [end](const char* from, char breakChar) {
        const void* p = memchr(from, breakChar, static_cast<size_t>(end - from));
        return p != nullptr ? static_cast<const char*>(p) : end;
    };
    const char* lineFeed = next(text, '\n');
    const char* carriageReturn = next(text, '\r');
    for (;;) {
        const char* stop = lineFeed < carriageReturn ? lineFeed : carriageReturn;
        const size_t n = static_cast<size_t>(stop - text);
        memcpy(out, text, n);
        out += n;
        if (stop == end) return out;
        *out++ = ' ';
        text = stop + 1;
        if (lineFeed == stop) lineFeed = next(text, '\n');
        if (carriageReturn == stop) carriageReturn = next(text, '\r');
    }
}

// "00" to "99".
constexpr char kDigitPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";

char* putPair(char* out, unsigned value) {
    memcpy(out, kDigitPairs + 2 * value, 2);
    return out + 2;
}

// "YYYY-MM-DD HH:MM:SS" of the fields' date and time.
char* putDateTime(char* p, const Fields& f) {
    p = putInt(p, f.year, 4, false);
    *p++ = '-';
    p = putInt(p, f.month, 2, true);
    *p++ = '-';
    p = putInt(p, f.day, 2, true);
    *p++ = ' ';
    p = putInt(p, f.hour, 2, true);
    *p++ = ':';
    p = putInt(p, f.minute, 2, true);
    *p++ = ':';
    return putInt(p, f.second, 2, true);
}

}  // namespace

size_t formatDateTime(char* out, const struct tm* local) {
    Fields f{};
    setTime(f, local, 0);
    return static_cast<size_t>(putDateTime(out, f) - out);
}

char* putMicroseconds(char* out, int microsecond) {
    if (microsecond < 0 || microsecond > 999999) {
        *out = '.';
        return putInt(out + 1, microsecond, 6, true);
    }
    const unsigned us = static_cast<unsigned>(microsecond);
    *out++ = '.';
    out = putPair(out, us / 10000);
    out = putPair(out, us / 100 % 100);
    return putPair(out, us % 100);
}

size_t formatIds(char* out, int pid, int tid) {
    char* p = out;
    *p++ = ' ';
    p = putInt(p, pid, 5, false);
    *p++ = ' ';
    p = putInt(p, tid, 5, false);
    *p++ = ' ';
    return static_cast<size_t>(p - out);
}

uint64_t formatTail(char* out, size_t room, char letter, const char* tag, size_t tagLength,
                    const char* text, size_t textLength) {
    const uint64_t length = tailLength(tagLength, textLength);
    if (length > room) return length;
    char* p = out;
    *p++ = letter;
    *p++ = ' ';
    p = putCleanText(p, tag, tagLength);
    *p++ = ':';
    *p++ = ' ';
    p = putCleanText(p, text, textLength);
    *p = '\n';
    return length;
}

char priorityLetter(int priority) {
    static constexpr char kLetters[] = {'U', 'M', 'V', 'D', 'I', 'W', 'E', 'F'};
    return priority >= 0 && priority < 8 ? kLetters[priority] : 'U';
}

void setTime(Fields& fields, const struct tm* local, int microsecond) {
    if (local != nullptr) {
        fields.year = local->tm_year + 1900;
        fields.month = local->tm_mon + 1;
        fields.day = local->tm_mday;
        fields.hour = local->tm_hour;
        fields.minute = local->tm_min;
        fields.second = local->tm_sec;
    } else {
        fields.year = 1900;
        fields.month = 1;
        fields.day = 0;
        fields.hour = 0;
        fields.minute = 0;
        fields.second = 0;
    }
    fields.microsecond = microsecond;
}

size_t extraIdWidth(int pid, int tid) {
    return intWidth(pid, 5) - 5 + intWidth(tid, 5) - 5;
}

uint64_t lineLength(const Fields& f) {
    // "YYYY-MM-DD HH:MM:SS.uuuuuu PPPPP TTTTT L " + tag + ": " + text + "\n"
    return uint64_t{intWidth(f.year, 4)} + 1 + intWidth(f.month, 2) + 1 + intWidth(f.day, 2) + 1 +
           intWidth(f.hour, 2) + 1 + intWidth(f.minute, 2) + 1 + intWidth(f.second, 2) + 1 +
           intWidth(f.microsecond, 6) + 1 + intWidth(f.pid, 5) + 1 + intWidth(f.tid, 5) + 1 + 1 +
           1 + f.tagLength + 2 + f.textLength + 1;
}

uint64_t formatLine(char* out, size_t room, const Fields& f) {
    uint64_t length = lineLength(f);
    if (length >= room) return length;
    char* p = putDateTime(out, f);
    *p++ = '.';
    p = putInt(p, f.microsecond, 6, true);
    *p++ = ' ';
    p = putInt(p, f.pid, 5, false);
    *p++ = ' ';
    p = putInt(p, f.tid, 5, false);
    *p++ = ' ';
    *p++ = f.priorityLetter;
    *p++ = ' ';
    p = putCleanText(p, f.tag, f.tagLength);
    *p++ = ':';
    *p++ = ' ';
    p = putCleanText(p, f.text, f.textLength);
    *p++ = '\n';
    *p = '\0';
    return length;
}

}  // namespace camera_line
