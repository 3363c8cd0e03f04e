// cameralogd: the host camera log service. Serves ICameraLogSystem in the device
// directory, hands out shared buffers and collects their text into the pieces of
// <device dir>/cameralog/cameralog-<pid>.log until SIGTERM or SIGINT.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <kesu/binder_host.h>
#include <kesu/camera_log_files.h>
#include <kesu/device_dir.h>
#include <kesu/fd_io.h>

#include "buffer_book.h"
#include "camera_log_system.h"
#include "event_log.h"
#include "events_file.h"
#include "followers.h"
#include "log_store.h"
#include "memory_reserve.h"
#include "options.h"
#include "shared_buffer.h"

namespace cameralogd {
namespace {

constexpr uint32_t kServingThreads = 4;
constexpr char kStateName[] = "cameralogd.state";
// Held locked (flock) by the daemon that serves the device directory.
constexpr char kLockName[] = "cameralogd.lock";
// Without inotify the folders are checked this often instead.
constexpr int kFolderCheckMs = 1000;
// While text reaches the files, live flushes come at least this often, so that a quiet
// process's lines are in its file within about this time; after kQuickFlushes flushes in a
// row that found nothing new, the period is --flush-ms again.
constexpr uint32_t kQuickFlushMs = 100;
constexpr int kQuickFlushes = 5;
// While a follower (camlogcat -f) is live, held buffers are looked at this often for text
// past their saved part, and only that is flushed: its lines show within about this time.
constexpr uint32_t kFollowedFlushMs = 100;

// Exit statuses, as the usage text gives them.
constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitOptions = 2;
constexpr int kExitFolderLost = 3;

using Clock = std::chrono::steady_clock;

// Takes the lock that one daemon per device directory holds for its life (the descriptor
// stays open to the exit). False, reported, when another process holds it or it cannot be
// had.
bool takeServingLock(int deviceFd) {
    const int fd = openat(deviceFd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logEvent("cannot open %s/%s: %s", kesu::deviceDir().c_str(), kLockName, strerror(errno));
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            logEvent(
                    "cannot serve in %s: another process serves it (it holds %s); leaving its "
                    "files and state record alone",
                    kesu::deviceDir().c_str(), kLockName);
        } else {
            logEvent("cannot lock %s/%s: %s", kesu::deviceDir().c_str(), kLockName,
                     strerror(errno));
        }
        close(fd);
        return false;
    }
    return true;
}

// What the daemon needs at least: about 24 of its own (standard streams, its signal, event,
// folder, lock and inotify descriptors, the transport's, fresh buffers), the pieces it
// keeps open (a quarter of the limit, which it gives back when the table is full), and
// about five for each of a few camera processes.
constexpr rlim_t kLeastDescriptors = 64;

// False, said with the limit, when even the raised limit leaves too few descriptors: a
// daemon that starts anyway fails at odd places or says ready and can never accept.
bool enoughDescriptors() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kLeastDescriptors) return true;
    logEvent(
            "the descriptor limit is %llu (hard limit %llu): cameralogd needs at least %llu "
            "for itself and a few camera processes; raise it (ulimit -n)",
            static_cast<unsigned long long>(limit.rlim_cur),
            static_cast<unsigned long long>(limit.rlim_max),
            static_cast<unsigned long long>(kLeastDescriptors));
    return false;
}

// A path and the file it named when the service started; a supervisor must restart the
// service when it names another file or none (clients can no longer reach this one, or
// its files land in a removed folder).
struct Watched {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;

    bool take(const std::string& p) {
        path = p;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return false;
        dev = st.st_dev;
        ino = st.st_ino;
        return true;
    }
    // Empty when it still names the same file, else what became of it.
    std::string change() const {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return std::string("gone (") + strerror(errno) + ")";
        if (st.st_dev != dev || st.st_ino != ino) return "replaced";
        return std::string();
    }
};

// Wakes the watch loop when a watched path may name another file: an entry of the
// folder that holds it changes, or a folder on its way from / is moved or removed.
// Nothing else is watched, so an idle service is not woken by files coming and going
// elsewhere (nor by its own saves); an entry of a watched folder other than the watched
// names (the state record's replacement next to the log folder) is read and let be.
class PathEvents {
  public:
    ~PathEvents() {
        if (mFd >= 0) close(mFd);
    }
    // False when inotify cannot be had; the caller then checks on a period.
    bool watch(const std::vector<Watched>& watched) {
        mFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (mFd < 0) return false;
        constexpr uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        constexpr uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
        for (const Watched& w : watched) {
            std::string dir = w.path;
            bool parent = true;
            for (;;) {
                const size_t slash = dir.rfind('/');
                if (slash == std::string::npos) break;
                dir.resize(slash == 0 ? 1 : slash);
                const int wd = inotify_add_watch(mFd, dir.c_str(),
                                                 IN_MASK_ADD | (parent ? kSelf | kEntries : kSelf));
                if (wd < 0) return false;
                if (parent) mNames[wd].insert(w.path.substr(dir.size() == 1 ? 1 : dir.size() + 1));
                parent = false;
                if (dir == "/") break;
            }
        }
        return true;
    }
    int fd() const { return mFd; }
    // Reads the events; true when one may concern a watched path.
    bool drain() {
        alignas(inotify_event) char events[4096];
        bool concerns = false;
        ssize_t n;
        while ((n = read(mFd, events, sizeof(events))) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // An event of a folder itself, a lost event or a removed watch: look.
                if (event->len == 0 || (event->mask & IN_Q_OVERFLOW) != 0) {
                    concerns = true;
                    continue;
                }
                const auto names = mNames.find(event->wd);
                if (names != mNames.end() && names->second.count(event->name) != 0) concerns = true;
            }
        }
        return concerns;
    }

  private:
    int mFd = -1;
    std::map<int, std::set<std::string>> mNames;  // by watch: the watched names in that folder
};

enum class End { kSignal, kFolderLost, kFailed };

// A run that ends before it serves records its end too: not a kill.
void recordFailedStart() {
    recordEvent(kesu::EventRecord(kesu::event::kStop).add(kesu::event::kWhy, "failed"));
}

// Waits for the end of clients and for a stop signal, flushes live buffers on time and
// checks the folders when they may have changed. Sleeps without a timeout while no
// client holds a buffer. Returns why it ended; *signo is the stop signal.
End watch(int signalFd, BufferBook& book, const LogStore& store, Followers& followers,
          const std::vector<Watched>& watched, uint32_t flushMs, int* signo) {
    PathEvents pathEvents;
    const bool notified = pathEvents.watch(watched);
    if (!notified) logEvent("inotify: %s; checking the folders every second", strerror(errno));
    // One epoll set: the fixed sources, then the clients' pidfds, each added once when its
    // client comes and taken out when it ends, so that a wake-up costs the same for any
    // number of clients.
    enum Source : uint64_t { kSignal, kChanges, kPaths, kFollowers, kFirstClient };
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        logEvent("epoll: %s", strerror(errno));
        return End::kFailed;
    }
    auto add = [epollFd](int fd, uint64_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        return fd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
    };
    if (!add(signalFd, kSignal) || !add(book.changes().fd(), kChanges) ||
        !add(pathEvents.fd(), kPaths) || !add(followers.fd(), kFollowers)) {
        logEvent("epoll: %s", strerror(errno));
        close(epollFd);
        return End::kFailed;
    }
    // The clients watched, by pidfd.
    std::map<int, Watch> clients;
    auto syncClients = [&] {
        std::set<int> current;
        for (Watch& w : book.watches()) {
            const int fd = w.pidfd->get();
            current.insert(fd);
            if (clients.count(fd) != 0) continue;
            if (!add(fd, kFirstClient + static_cast<uint64_t>(fd))) {
                logEvent("epoll: pid %d: %s", static_cast<int>(w.pid), strerror(errno));
                continue;
            }
            clients.emplace(fd, std::move(w));
        }
        // Clients the book let go without their end being seen here (a reused pid).
        for (auto it = clients.begin(); it != clients.end();) {
            if (current.count(it->first) != 0) {
                ++it;
                continue;
            }
            epoll_ctl(epollFd, EPOLL_CTL_DEL, it->first, nullptr);
            it = clients.erase(it);
        }
    };
    syncClients();
    constexpr Clock::time_point kNever = Clock::time_point::max();
    // The first check comes at once: a change made after the paths were taken and before the
    // watches were in place sends no event.
    Clock::time_point nextCheck = Clock::now();
    Clock::time_point nextFlush = Clock::now() + std::chrono::milliseconds(flushMs);
    const auto quickPeriod = std::chrono::milliseconds(std::min(flushMs, kQuickFlushMs));
    const auto followedPeriod = std::chrono::milliseconds(std::min(flushMs, kFollowedFlushMs));
    Clock::time_point nextLook = Clock::now();
    uint64_t appended = store.appendedBytes();
    int quickLeft = 0;
    bool probing = false;
    for (;;) {
        // While no client holds a buffer there is nothing to flush: no timer.
        const bool holding = book.holdsAny();
        Clock::time_point next = nextCheck;
        if (flushMs > 0 && holding && nextFlush < next) next = nextFlush;
        const bool followed = flushMs > 0 && holding && followers.any();
        if (followed && nextLook < next) next = nextLook;
        int timeout = -1;
        if (next != kNever) {
            const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now())
                            .count();
            timeout = wait < 0 ? 0 : static_cast<int>(std::min<long long>(wait + 1, INT32_MAX));
        }
        epoll_event events[32];
        const int ready = epoll_wait(epollFd, events, 32, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            logEvent("epoll_wait: %s", strerror(errno));
            close(epollFd);
            return End::kFailed;
        }
        bool check = false;
        for (int i = 0; i < ready; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kSignal) {
                signalfd_siginfo info{};
                if (read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                    if (info.ssi_signo != SIGHUP) {
                        *signo = static_cast<int>(info.ssi_signo);
                        close(epollFd);
                        return End::kSignal;
                    }
                    logEvent("SIGHUP ignored: stop with SIGTERM or SIGINT");
                }
            } else if (tag == kChanges) {
                book.changes().drain();
                syncClients();
            } else if (tag == kPaths) {
                if (pathEvents.drain()) check = true;
            } else if (tag == kFollowers) {
                followers.update();
            } else {
                const int fd = static_cast<int>(tag - kFirstClient);
                const auto found = clients.find(fd);
                if (found == clients.end()) continue;
                book.processEnded(found->second.pid, found->second.pidfd.get());
                epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                clients.erase(found);
            }
        }
        const Clock::time_point now = Clock::now();
        if (followed && now >= nextLook) {
            book.flushUnsaved();
            nextLook = now + followedPeriod;
        }
        if (flushMs > 0 && now >= nextFlush) {
            // Text reached the files since the last flush (this one's, a hand-back's): a
            // process is writing, so the next flush comes soon. A follower's flushes do
            // that already.
            const uint64_t nowAppended = store.appendedBytes();
            if (nowAppended != appended && !followers.any()) quickLeft = kQuickFlushes;
            appended = nowAppended;
            book.flush();
            // A flush after a quiet period is followed by one soon after, which sees whether
            // it found text.
            if (quickLeft > 0 || !probing) {
                quickLeft = std::max(quickLeft - 1, 0);
                probing = quickLeft == 0;
                nextFlush = now + quickPeriod;
            } else {
                probing = false;
                nextFlush = now + std::chrono::milliseconds(flushMs);
            }
        }
        if (check || now >= nextCheck) {
            for (const Watched& w : watched) {
                const std::string change = w.change();
                if (change.empty()) continue;
                logEvent(
                        "%s was %s: nobody can reach this service or read what it saves; "
                        "exiting with status %d so that it can be started afresh",
                        w.path.c_str(), change.c_str(), kExitFolderLost);
                close(epollFd);
                return End::kFolderLost;
            }
            nextCheck = notified ? kNever : now + std::chrono::milliseconds(kFolderCheckMs);
        }
    }
}

int run(int argc, char** argv) {
    Options options;
    std::string error;
    switch (parseOptions(argc, argv, &options, &error)) {
        case ParseResult::kHelp:
            fputs(usageText(), stdout);
            return kExitStopped;
        case ParseResult::kVersion:
            fputs(versionText(), stdout);
            return kExitStopped;
        case ParseResult::kError:
            fprintf(stderr, "cameralogd: %s\n%s", error.c_str(), usageText());
            return kExitOptions;
        case ParseResult::kRun:
            break;
    }

    // The stop signals are taken through a signalfd: blocked before any thread starts, so
    // that every thread inherits the mask and only the watch loop sees them. SIGHUP is
    // taken too, and ignored there. A file size limit makes writes fail with EFBIG, which
    // the store handles as a full disk, instead of ending the service.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        logEvent("signalfd: %s", strerror(errno));
        return kExitCannotStart;
    }
    kesu::raiseDescriptorLimit();
    if (!enoughDescriptors()) return kExitCannotStart;
    installMemoryReserve();

    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::string instance =
            std::to_string(getpid()) + "-" +
            std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
    SharedBuffer::setInstance(instance);

    if (!kesu::ensurePrivateDir(kesu::deviceDir())) {
        logEvent("cannot use %s: %s", kesu::deviceDir().c_str(), strerror(errno));
        return kExitCannotStart;
    }
    const int deviceFd =
            open(kesu::deviceDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (deviceFd < 0) {
        logEvent("cannot open %s: %s", kesu::deviceDir().c_str(), strerror(errno));
        return kExitCannotStart;
    }
    // Nothing of the folder or the state record is touched before this: another daemon
    // may serve them.
    if (!takeServingLock(deviceFd)) return kExitCannotStart;

    const std::string logDir = kesu::deviceSubdir(kesu::kCameraLogSubdir);
    // The run's events are recorded from its start on, before the folder limit's first
    // removals.
    if (!logDir.empty()) {
        openEventsFile(logDir, instance);
        recordEvent(
                kesu::EventRecord(kesu::event::kStart)
                        .add(kesu::event::kPid, static_cast<int64_t>(getpid()))
                        .addNumber(kesu::event::kMaxBytes, options.maxBytes)
                        .add(kesu::event::kBufferSize, static_cast<int64_t>(options.bufferSize)));
    }
    LogStore store;
    store.setCompression(options.compressLevel);
    if (logDir.empty() || !store.open(logDir, options.maxBytes, &error)) {
        logEvent("cannot use the log folder in %s: %s", kesu::deviceDir().c_str(),
                 logDir.empty() ? strerror(errno) : error.c_str());
        recordFailedStart();
        return kExitCannotStart;
    }
    BufferBook book(options, &store, deviceFd, kStateName);
    if (!book.changes().valid()) {
        logEvent("eventfd: %s", strerror(errno));
        recordFailedStart();
        return kExitCannotStart;
    }
    book.start();

    ABinderProcess_setThreadPoolMaxThreadCount(kServingThreads);
    ABinderProcess_startThreadPool();
    auto service = ::ndk::SharedRefBase::make<CameraLogSystem>(options.status, &book);
    const std::string name = serviceName();
    if (AServiceManager_addService(service->asBinder().get(), name.c_str()) != EX_NONE) {
        logEvent("cannot serve %s in %s", name.c_str(), kesu::deviceDir().c_str());
        book.stop();
        recordFailedStart();
        _exit(kExitCannotStart);
    }
    book.keepRecord();
    char socketPath[4096];
    const bool named = kesu_binder_socketPath(name.c_str(), socketPath, sizeof(socketPath));
    const std::string socketFile = named ? socketPath : "";
    const std::string binderDir = socketFile.substr(0, socketFile.rfind('/'));
    std::vector<Watched> watched(3);
    if (!named || !watched[0].take(socketFile) || !watched[1].take(binderDir) ||
        !watched[2].take(logDir)) {
        logEvent("cannot find what it serves on: %s", strerror(errno));
        kesu_binder_removeService(name.c_str());
        book.stop();
        recordFailedStart();
        _exit(kExitCannotStart);
    }
    logEvent(
            "serving %s in %s: status %d, buffers of %d bytes, files within %llu bytes, "
            "live flush %s",
            name.c_str(), kesu::deviceDir().c_str(), options.status, options.bufferSize,
            static_cast<unsigned long long>(options.maxBytes),
            options.flushMs > 0 ? (std::to_string(options.flushMs) + " ms").c_str() : "off");
    logEvent("ready");

    Followers followers;
    if (!followers.open(logDir, &error)) {
        logEvent("cannot watch for followers: %s; the live flush keeps its period", error.c_str());
    }
    int signo = SIGTERM;
    const End end = watch(signalFd, book, store, followers, watched, options.flushMs, &signo);
    // No new calls from here on; then what every client holds is saved.
    kesu_binder_removeService(name.c_str());
    const size_t saved = book.stop();
    // What the last saves put over the limit goes before the exit.
    store.settle();
    store.reportRemovals("at the stop");
    const char* why = end == End::kFolderLost ? "folder lost"
                      : end == End::kFailed   ? "failed"
                      : signo == SIGINT       ? "SIGINT"
                                              : "SIGTERM";
    // A log folder that was moved or removed is not where the text is: say what is known.
    const std::string folderChange = watched[2].change();
    const std::string where = folderChange.empty() ? logDir
                                                   : "the log folder opened as " + logDir +
                                                             ", which is now " + folderChange;
    logEvent("%s: saved %zu held buffer(s), %llu bytes in %s; exiting", why, saved,
             static_cast<unsigned long long>(store.totalBytes()), where.c_str());
    recordEvent(kesu::EventRecord(kesu::event::kStop)
                        .add(kesu::event::kWhy, end == End::kFolderLost ? "folder-lost" : why)
                        .addNumber(kesu::event::kBuffers, saved)
                        .addNumber(kesu::event::kBytes, store.totalBytes()));
    // The serving threads still run: leave without running destructors under them.
    _exit(end == End::kFolderLost ? kExitFolderLost
          : end == End::kFailed   ? kExitCannotStart
                                  : kExitStopped);
}

}  // namespace
}  // namespace cameralogd

int main(int argc, char** argv) {
    return cameralogd::run(argc, argv);
}
