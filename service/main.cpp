// cameralogd: the host camera log service. Serves ICameraLogSystem in the device
// directory, hands out shared buffers and collects their text into
// <device dir>/cameralog/cameralog-<pid>.log until SIGTERM or SIGINT.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <kesu/binder_host.h>
#include <kesu/device_dir.h>

#include "buffer_book.h"
#include "camera_log_system.h"
#include "event_log.h"
#include "log_store.h"
#include "options.h"

namespace cameralogd {
namespace {

constexpr uint32_t kServingThreads = 4;

// Every client costs a pidfd: allow as many descriptors as the system lets this user.
void raiseDescriptorLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Waits for the end of clients and for a stop signal; returns the signal.
int watch(int signalFd, BufferBook& book) {
    std::vector<pollfd> fds;
    for (;;) {
        const std::vector<Watch> watches = book.watches();
        fds.clear();
        fds.push_back({signalFd, POLLIN, 0});
        fds.push_back({book.changeFd(), POLLIN, 0});
        for (const Watch& w : watches)
            fds.push_back({w.pidfd->get(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            logEvent("poll: %s", strerror(errno));
            return SIGTERM;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                return static_cast<int>(info.ssi_signo);
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            if (read(book.changeFd(), &count, sizeof(count)) < 0) {
                // Drained already.
            }
        }
        for (size_t i = 0; i < watches.size(); ++i) {
            if (fds[2 + i].revents != 0) book.processEnded(watches[i].pid, watches[i].pidfd.get());
        }
    }
}

int run(int argc, char** argv) {
    Options options;
    std::string error;
    switch (parseOptions(argc, argv, &options, &error)) {
        case ParseResult::kHelp:
            fputs(usageText(), stdout);
            return 0;
        case ParseResult::kError:
            fprintf(stderr, "cameralogd: %s\n%s", error.c_str(), usageText());
            return 2;
        case ParseResult::kRun:
            break;
    }

    // The stop signals are taken through a signalfd: blocked before any thread starts, so
    // that every thread inherits the mask and only the watch loop sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        logEvent("signalfd: %s", strerror(errno));
        return 1;
    }
    raiseDescriptorLimit();

    const std::string logDir = kesu::deviceSubdir("cameralog");
    LogStore store;
    if (logDir.empty() || !store.open(logDir, options.maxBytes, &error)) {
        logEvent("cannot use the log folder in %s: %s", kesu::deviceDir().c_str(),
                 logDir.empty() ? strerror(errno) : error.c_str());
        return 1;
    }
    BufferBook book(options, &store);
    if (book.changeFd() < 0) {
        logEvent("eventfd: %s", strerror(errno));
        return 1;
    }

    ABinderProcess_setThreadPoolMaxThreadCount(kServingThreads);
    ABinderProcess_startThreadPool();
    auto service = ::ndk::SharedRefBase::make<CameraLogSystem>(options.status, &book);
    const std::string name = serviceName();
    if (AServiceManager_addService(service->asBinder().get(), name.c_str()) != EX_NONE) {
        logEvent("cannot serve %s in %s", name.c_str(), kesu::deviceDir().c_str());
        return 1;
    }
    logEvent(
            "serving %s in %s: status %d, buffers of %d bytes, at most %u per process, "
            "files within %llu bytes",
            name.c_str(), kesu::deviceDir().c_str(), options.status, options.bufferSize,
            options.maxBuffers, static_cast<unsigned long long>(options.maxBytes));
    logEvent("ready");

    const int signo = watch(signalFd, book);
    // No new calls from here on; then what every client holds is saved.
    kesu_binder_removeService(name.c_str());
    const size_t saved = book.stop();
    logEvent("%s: saved %zu held buffer(s), %llu bytes in %s; exiting",
             signo == SIGINT ? "SIGINT" : "SIGTERM", saved,
             static_cast<unsigned long long>(store.totalBytes()), logDir.c_str());
    // The serving threads still run: leave without running destructors under them.
    _exit(0);
}

}  // namespace
}  // namespace cameralogd

int main(int argc, char** argv) {
    return cameralogd::run(argc, argv);
}
