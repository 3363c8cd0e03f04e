// The host main log: what the log daemon is on a device. Messages go to the file named
// by $KESU_MAIN_LOG, appended, or to stderr when it is unset.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <android/log.h>

#include "log_line.h"

namespace {

// The main log's descriptor, resolved at first use; -1 until then. Opened once per process:
// the library is linked never to be unloaded, so a reload finds it open.
std::atomic<int> gMainLogFd{-1};

int openMainLog() {
    const char* path = getenv("KESU_MAIN_LOG");
    if (path == nullptr || path[0] == '\0') return STDERR_FILENO;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Nothing is lost: the messages go to stderr, after saying why (in one write, without
    // stdio: the first message may come from a signal handler).
    const int err = errno;
    char line[512];
    size_t len = 0;
    auto add = [&](const char* text) {
        const size_t n = strnlen(text, sizeof line - 1 - len);
        memcpy(line + len, text, n);
        len += n;
    };
    add("liblog: cannot open main log ");
    add(path);
    add(" (");
    add(strerrorname_np(err) != nullptr ? strerrorname_np(err) : "error");
    add("); logging to stderr\n");
    if (line[len - 1] != '\n') line[len - 1] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
    return STDERR_FILENO;
}

int mainLogFd() {
    int fd = gMainLogFd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    const int savedErrno = errno;
    const int opened = openMainLog();
    errno = savedErrno;
    int expected = -1;
    if (gMainLogFd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) {
        return opened;
    }
    // Another thread resolved it first: use its descriptor, drop this one.
    if (opened != STDERR_FILENO) close(opened);
    return expected;
}

}  // namespace

extern "C" void __android_log_logd_logger(const struct __android_log_message* log_message) {
    if (log_message == nullptr) return;
    kesu::liblog::writeLogLine(mainLogFd(), log_message);
}

extern "C" void __android_log_stderr_logger(const struct __android_log_message* log_message) {
    if (log_message == nullptr) return;
    kesu::liblog::writeLogLine(STDERR_FILENO, log_message);
}
