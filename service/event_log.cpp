/*
 * Builds each event in a buffer on the stack and writes it to stderr past stdio, as one line.
 */
#include "event_log.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace cameralogd {

void logEvent(const char* format, ...) {
    const int savedErrno = errno;
    char line[1024];
    int n = snprintf(line, sizeof(line), "cameralogd: ");
    va_list args;
    va_start(args, format);
    const int m = vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n) - 1, format, args);
    va_end(args);
    if (m < 0) return;
    n += m;
    // vsnprintf returns the uncut length: 2000 characters make n 2012, brought back to 1022 so
    // that the line feed replaces the terminating zero.
    if (n > static_cast<int>(sizeof(line)) - 2) n = static_cast<int>(sizeof(line)) - 2;
    line[n++] = '\n';
    for (int written = 0; written < n;) {
        const ssize_t w = write(STDERR_FILENO, line + written, static_cast<size_t>(n - written));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        written += static_cast<int>(w);
    }
    errno = savedErrno;
}

}  // namespace cameralogd
