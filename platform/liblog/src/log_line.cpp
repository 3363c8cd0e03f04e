#include "log_line.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kesu/fd_io.h"
#include "local_time.h"

namespace kesu::liblog {

namespace {

// The prefix repeats on every line; a tag longer than this leaves is cut.
constexpr size_t kMaxPrefix = 512;

char priorityLetter(int32_t priority) {
    static constexpr char kLetters[] = "VDIWEFS";
    if (priority < ANDROID_LOG_VERBOSE || priority > ANDROID_LOG_SILENT) return '?';
    return kLetters[priority - ANDROID_LOG_VERBOSE];
}

// Writes `value` in decimal, at least `width` characters, padded with `pad` on the left;
// returns the end.
char* putNumber(char* out, long value, int width, char pad) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    unsigned long v =
            negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) digits[n++] = '-';
    for (int i = n; i < width; ++i)
        *out++ = pad;
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// "MM-DD HH:MM:SS.uuuuuu  PID   TID P TAG: ", cut at kMaxPrefix - 1 bytes. No stdio, no
// zone lock (local_time.h): safe in a signal handler.
size_t formatPrefix(char* out, const __android_log_message* msg) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const LocalStamp local = localStamp(now.tv_sec);
    char* p = out;
    p = putNumber(p, local.month, 2, '0');
    *p++ = '-';
    p = putNumber(p, local.day, 2, '0');
    *p++ = ' ';
    p = putNumber(p, local.hour, 2, '0');
    *p++ = ':';
    p = putNumber(p, local.minute, 2, '0');
    *p++ = ':';
    p = putNumber(p, local.second, 2, '0');
    *p++ = '.';
    p = putNumber(p, now.tv_nsec / 1000, 6, '0');
    *p++ = ' ';
    p = putNumber(p, getpid(), 5, ' ');
    *p++ = ' ';
    p = putNumber(p, gettid(), 5, ' ');
    *p++ = ' ';
    *p++ = priorityLetter(msg->priority);
    *p++ = ' ';
    // At most 80 bytes so far; the tag and ": " take what is left.
    const char* tag = msg->tag != nullptr ? msg->tag : "";
    const size_t used = static_cast<size_t>(p - out);
    const size_t room = kMaxPrefix - 1 - used;
    const size_t tagLength = strnlen(tag, room);
    memcpy(p, tag, tagLength);
    p += tagLength;
    if (static_cast<size_t>(p - out) < kMaxPrefix - 1) *p++ = ':';
    if (static_cast<size_t>(p - out) < kMaxPrefix - 1) *p++ = ' ';
    return static_cast<size_t>(p - out);
}

}  // namespace

void writeLogLine(int fd, const __android_log_message* msg) {
    if (msg == nullptr) return;
    const int savedErrno = errno;

    char prefix[kMaxPrefix];
    const size_t prefixLen = formatPrefix(prefix, msg);

    char out[kMaxMessageOutput];
    size_t used = 0;
    const char* text = msg->message != nullptr ? msg->message : "";
    // Each line of the text gets the full prefix. A line feed that ends the text ends
    // the last line; it adds no empty line after it.
    for (;;) {
        if (kMaxMessageOutput - used < prefixLen + 1) break;
        memcpy(out + used, prefix, prefixLen);
        used += prefixLen;
        const size_t room = kMaxMessageOutput - used - 1;  // one byte kept for the line feed
        // Bounded scans: a huge text is only read as far as it can be written.
        const size_t seen = strnlen(text, room + 1);
        const char* lineEnd = static_cast<const char*>(memchr(text, '\n', seen));
        const size_t lineLen = lineEnd != nullptr ? static_cast<size_t>(lineEnd - text) : seen;
        const size_t copied = lineLen < room ? lineLen : room;
        memcpy(out + used, text, copied);
        used += copied;
        out[used++] = '\n';
        if (copied < lineLen || lineEnd == nullptr) break;
        text = lineEnd + 1;
        if (*text == '\0') break;
    }
    kesu::writeAll(fd, out, used);  // nowhere to report a failing log
    errno = savedErrno;
}

}  // namespace kesu::liblog
