// One camera log line: "%4d-%02d-%02d %02d:%02d:%02d.%06d %5d %5d %c %s: %s\n", with every
// line feed and carriage return inside the tag and text turned into a blank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace camera_line {

struct Fields {
    int year;   // calendar year
    int month;  // 1 to 12
    int day;
    int hour;
    int minute;
    int second;
    int microsecond;
    int pid;
    int tid;
    char priorityLetter;
    const char* tag;  // not null
    size_t tagLength;
    const char* text;  // not null
    size_t textLength;
};

// Writes "%d" of `value` at `out` (at most 11 bytes, no NUL); returns the end. The line's own
// number writer, for the library's other decimal text.
char* putDecimal(char* out, int value);

// Width of a line whose numbers all have their minimum widths, before tag and text.
constexpr size_t kMinimumWidth = 44;

// The letter for a priority: U M V D I W E F for 0 to 7, U for any other value.
inline char priorityLetter(int priority) {
    return static_cast<unsigned>(priority) < 8u ? "UMVDIWEF"[priority] : 'U';
}

// Fills the date and time fields from a local broken-down time, or with 1900-01-00
// 00:00:00 when there is none.
void setTime(Fields& fields, const struct tm* local, int microsecond);

// Bytes that the line takes beyond kMinimumWidth plus the tag and text lengths, counting
// the real widths of the process and thread ids (the date's year is taken as 4 digits).
size_t extraIdWidth(int pid, int tid);

// Length of the line in bytes, without a terminating NUL.
uint64_t lineLength(const Fields& fields);

// When the line and a NUL fit in `room` bytes, writes both at `out`; otherwise writes
// nothing. Returns the line's length either way (as snprintf would).
uint64_t formatLine(char* out, size_t room, const Fields& fields);

// The same line in three pieces, so that a writer can prepare all but the time ahead and
// add the time last: the date and time to the second, the microseconds, and the rest
// from the blank before the process id to the line feed. Together they give formatLine's
// bytes.

// "YYYY-MM-DD HH:MM:SS" of a year of four digits.
constexpr size_t kDateTimeWidth = 19;
// Longest date and time to the second: six ints of up to 11 characters and 5 separators.
constexpr size_t kMaxDateTimeWidth = 72;
// ".uuuuuu"
constexpr size_t kMicrosecondWidth = 7;
// Shortest and longest " %5d %5d " of two ints.
constexpr size_t kMinimumIdsWidth = 13;
constexpr size_t kMaxIdsWidth = 25;

// Writes "YYYY-MM-DD HH:MM:SS" (no NUL) for a local broken-down time, or
// 1900-01-00 00:00:00 when there is none, into kMaxDateTimeWidth bytes; returns its length.
size_t formatDateTime(char* out, const struct tm* local);
// "00" to "99", for numbers printed in pairs of digits.
inline constexpr char kDigitPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";

// ".%06d" of a value outside 0 to 999999: its length, and the text (returns the end).
size_t oddMicrosecondsWidth(int microsecond);
char* putOddMicroseconds(char* out, int microsecond);
// Length of ".%06d" of the value.
inline size_t microsecondsWidth(int microsecond) {
    return static_cast<unsigned>(microsecond) <= 999999u ? kMicrosecondWidth
                                                         : oddMicrosecondsWidth(microsecond);
}
// Writes ".%06d" of the microseconds (every line's only number that changes); returns
// the end.
inline char* putMicroseconds(char* out, int microsecond) {
    if (static_cast<unsigned>(microsecond) > 999999u) return putOddMicroseconds(out, microsecond);
    const unsigned us = static_cast<unsigned>(microsecond);
    out[0] = '.';
    memcpy(out + 1, kDigitPairs + 2 * (us / 10000), 2);
    memcpy(out + 3, kDigitPairs + 2 * (us / 100 % 100), 2);
    memcpy(out + 5, kDigitPairs + 2 * (us % 100), 2);
    return out + kMicrosecondWidth;
}
// Writes " PPPPP TTTTT " (no NUL) into kMaxIdsWidth bytes; returns its length.
size_t formatIds(char* out, int pid, int tid);
// Length of "L TAG: TEXT\n".
inline uint64_t tailLength(size_t tagLength, size_t textLength) {
    return uint64_t{tagLength} + textLength + 5;
}
// Writes "L TAG: TEXT\n" (no NUL), line breaks inside tag and text turned into blanks,
// when it fits in `room` bytes; otherwise writes nothing. Returns its length either way.
uint64_t formatTail(char* out, size_t room, char priorityLetter, const char* tag, size_t tagLength,
                    const char* text, size_t textLength);

}  // namespace camera_line
