// Following: after the dump, new lines of every file, new camera log files (new processes
// and new pieces) and files removed and written anew, until a stop signal.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "camera_log_folder.h"
#include "follower_file.h"
#include "run.h"
#include "zstd_reader.h"

namespace camlogcat {

namespace {

// The longest wait between two looks at the files. inotify wakes the loop at once for
// local files; this catches what it does not report (a network file system, a folder
// that did not exist yet) within a short time.
constexpr int kLookEveryMs = 100;
constexpr uint32_t kWatchEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;

}  // namespace

void Run::scanDirs() {
    // The plain pieces read so far, the dump's among them: their compressed forms are not
    // shown again.
    for (const auto& source : mSources) {
        if (!source->streamed()) mPlainRead.insert(source->path());
    }
    std::vector<std::pair<std::string, bool>> candidates;
    for (const auto& single : mSingles) {
        if (access(single.first.c_str(), F_OK) == 0) candidates.push_back(single);
    }
    for (const std::string& dir : mDirs) {
        std::vector<std::string> paths;
        std::string error;
        if (!listCameraLogs(dir, &paths, &error)) continue;
        for (const std::string& path : paths) {
            // A piece compressed while followed: its text was shown from its plain form.
            if (compressedPath(path) && mPlainRead.count(path.substr(0, path.size() - 4)) != 0)
                continue;
            candidates.emplace_back(path, false);
        }
    }
    for (const auto& candidate : candidates) {
        const std::string& path = candidate.first;
        const bool mainLog = candidate.second;
        const bool known = std::any_of(mSources.begin(), mSources.end(),
                                       [&](const auto& s) { return s->path() == path; });
        if (known) continue;
        // One already read by another path.
        struct stat file {};
        if (stat(path.c_str(), &file) == 0 &&
            std::any_of(mSources.begin(), mSources.end(),
                        [&](const auto& s) { return s->isFile(file.st_dev, file.st_ino); }))
            continue;
        auto source = std::make_unique<Source>(path, mNextIndex++, mainLog);
        std::string openError;
        if (!source->open(&openError, true)) {
            note(mErrFd, "cannot read %s", openError.c_str());
            continue;
        }
        // Everything it holds is new: read it as followed data from its start.
        source->streamAll(Tail::kPending);
        source->keepUnread();
        (mainLog ? mHasMainLog : mHasCamera) = true;
        if (!source->streamed()) mPlainRead.insert(path);
        mSources.push_back(std::move(source));
    }
}

int Run::follow() {
    // SIGINT, SIGTERM and SIGHUP end the loop after one last round, so that what the files
    // hold is written out and the summary printed.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    int signalFd = -1;
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) == 0) {
        signalFd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFd < 0) sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    }
    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::vector<std::string> unwatched;
    if (inotifyFd < 0) {
        note(mErrFd, "inotify: %s; looking for changes every %d ms instead", strerror(errno),
             kLookEveryMs);
    } else {
        std::vector<std::string> watched = mDirs;
        for (const auto& source : mSources) {
            if (source->streamed()) continue;
            const std::string& path = source->path();
            const size_t slash = path.rfind('/');
            watched.push_back(slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : path.substr(0, slash));
        }
        std::sort(watched.begin(), watched.end());
        watched.erase(std::unique(watched.begin(), watched.end()), watched.end());
        for (const std::string& dir : watched) {
            if (inotify_add_watch(inotifyFd, dir.c_str(), kWatchEvents) >= 0) continue;
            // A folder that does not exist yet is watched once it does.
            if (errno == ENOENT) {
                unwatched.push_back(dir);
            } else {
                note(mErrFd, "cannot watch %s: %s", dir.c_str(), strerror(errno));
            }
        }
    }
    // One per followed folder; a folder that does not exist yet gets its file once it does.
    std::vector<FollowerFile> announced(mDirs.size());
    bool behind = false;  // a file holds more than the last round read of it
    while (!done()) {
        for (size_t i = 0; i < mDirs.size(); ++i)
            announced[i].place(mDirs[i]);
        for (auto it = unwatched.begin(); it != unwatched.end();) {
            if (inotify_add_watch(inotifyFd, it->c_str(), kWatchEvents) >= 0 || errno != ENOENT) {
                it = unwatched.erase(it);
            } else {
                ++it;
            }
        }
        if (!mOut.flush()) break;
        // A negative descriptor is ignored by poll.
        struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
        const int ready = poll(fds, 2, behind ? 0 : kLookEveryMs);
        if (ready < 0 && errno != EINTR) {
            note(mErrFd, "poll: %s", strerror(errno));
            break;
        }
        // Stopping: one more round reads what the files hold by now.
        const bool stopping = signalFd >= 0 && (fds[0].revents & POLLIN) != 0;
        if (inotifyFd >= 0) {
            alignas(struct inotify_event) char events[8192];
            while (read(inotifyFd, events, sizeof(events)) > 0) {
            }
        }
        scanDirs();
        behind = false;
        for (auto& source : mSources) {
            std::string text;
            source->readMore(&text);
            if (!text.empty()) note(mErrFd, "%s", text.c_str());
            behind = behind || source->behind();
        }
        // A tail without its line feed is a line still being written: it waits.
        for (auto& source : mSources)
            source->streamAll(Tail::kPending);
        mergeAll();
        // Files removed (the service keeps its folder within --max-bytes) or replaced:
        // what was read of them stays shown; the path is picked up anew when it returns.
        for (auto it = mSources.begin(); it != mSources.end();) {
            (*it)->keepUnread();
            if ((*it)->replaced()) {
                it = mSources.erase(it);
            } else {
                ++it;
            }
        }
        if (stopping) break;
    }
    if (inotifyFd >= 0) close(inotifyFd);
    if (signalFd >= 0) close(signalFd);
    return finish();
}

}  // namespace camlogcat
