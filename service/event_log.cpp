#include "event_log.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include <kesu/fd_io.h>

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
    if (n > static_cast<int>(sizeof(line)) - 2) n = static_cast<int>(sizeof(line)) - 2;
    line[n++] = '\n';
    // Nothing to be done when stderr itself fails.
    (void)kesu::writeAll(STDERR_FILENO, line, static_cast<size_t>(n));
    errno = savedErrno;
}

}  // namespace cameralogd
