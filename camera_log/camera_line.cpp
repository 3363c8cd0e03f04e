// The camera log line, written straight into the shared buffer without a format parser:
// byte for byte what the printf format would give, at a fraction of its cost.
#include "camera_line.h"

#include <cstring>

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

// Writes `value` as "%<width>d", or as "%0<width>d" when zeroPad is set. Kept inside this file
// so that the compiler can inline it into the line's writers on the record path.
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

// Copies `width` bytes with line feeds and carriage returns turned into blanks, as one
// vector of bytes (SIMD registers where the target has them).
template <size_t width>
inline void cleanBlock(char* out, const char* in) {
    typedef unsigned char Bytes __attribute__((vector_size(width)));
    Bytes v;
    memcpy(&v, in, width);
    const Bytes isBreak = reinterpret_cast<Bytes>((v == '\n') | (v == '\r'));
    v ^= (v ^ ' ') & isBreak;
    memcpy(out, &v, width);
}

// Copies text, turning line feeds and carriage returns into blanks (a NUL cannot occur
// inside a C string, so these are the only breaks a line can contain). One pass in blocks;
// the last block overlaps the one before it instead of a byte-by-byte end. A byte written
// twice gets the same value both times, as the shared buffer's contract requires (see
// CameraLogBuffer.aidl).
char* putCleanText(char* out, const char* text, size_t length) {
    if (length >= 16) {
        for (size_t i = 0; length - i > 16; i += 16)
            cleanBlock<16>(out + i, text + i);
        cleanBlock<16>(out + length - 16, text + length - 16);
    } else if (length >= 8) {
        cleanBlock<8>(out, text);
        cleanBlock<8>(out + length - 8, text + length - 8);
    } else if (length >= 4) {
        cleanBlock<4>(out, text);
        cleanBlock<4>(out + length - 4, text + length - 4);
    } else {
        for (size_t i = 0; i < length; ++i) {
            const char c = text[i];
            out[i] = c == '\n' || c == '\r' ? ' ' : c;
        }
    }
    return out + length;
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

char* putDecimal(char* out, int value) {
    return putInt(out, value, 0, false);
}

size_t formatDateTime(char* out, const struct tm* local) {
    Fields f{};
    setTime(f, local, 0);
    return static_cast<size_t>(putDateTime(out, f) - out);
}

char* putOddMicroseconds(char* out, int microsecond) {
    *out = '.';
    return putInt(out + 1, microsecond, 6, true);
}

size_t oddMicrosecondsWidth(int microsecond) {
    return 1 + intWidth(microsecond, 6);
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
