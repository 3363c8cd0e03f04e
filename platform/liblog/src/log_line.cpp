#include "log_line.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kesu/fd_io.h"

namespace kesu::liblog {

namespace {

// The prefix repeats on every line; a tag longer than this leaves is cut.
constexpr size_t kMaxPrefix = 512;

char priorityLetter(int32_t priority) {
    static constexpr char kLetters[] = "VDIWEFS";
    if (priority < ANDROID_LOG_VERBOSE || priority > ANDROID_LOG_SILENT) return '?';
    return kLetters[priority - ANDROID_LOG_VERBOSE];
}

size_t formatPrefix(char* out, const __android_log_message* msg) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    const char* tag = msg->tag != nullptr ? msg->tag : "";
    int n = snprintf(out, kMaxPrefix,
                     "%02d-%02d %02d:%02d:%02d.%06d %5d %5d %c %s: ", local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<int>(now.tv_nsec / 1000), static_cast<int>(getpid()),
                     static_cast<int>(gettid()), priorityLetter(msg->priority), tag);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < kMaxPrefix ? static_cast<size_t>(n) : kMaxPrefix - 1;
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
