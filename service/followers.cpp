#include "followers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <kesu/camera_log_files.h>

namespace cameralogd {

Followers::~Followers() {
    if (mInotifyFd >= 0) close(mInotifyFd);
}

bool Followers::open(const std::string& folder, std::string* error) {
    mFolder = folder;
    mInotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // A follower's file comes by a rename (once it is locked) and goes by an unlink, or by
    // its last close when the follower was killed. Other files' events are skipped by name.
    if (mInotifyFd < 0 || inotify_add_watch(mInotifyFd, folder.c_str(),
                                            IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                                    IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
        *error = std::string("inotify on ") + folder + ": " + strerror(errno);
        if (mInotifyFd >= 0) close(mInotifyFd);
        mInotifyFd = -1;
        return false;
    }
    rescan();
    return true;
}

bool Followers::live(const char* name) const {
    const std::string path = mFolder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool held = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        // Not held: its follower was killed. A new follower of that pid brings a file of
        // its own by a rename, so the name can go.
        if (!held) unlink(path.c_str());
    }
    close(fd);
    return held;
}

void Followers::check(const char* name) {
    int64_t pid = 0;
    if (!kesu::parseFollowerFileName(name, &pid)) return;
    if (live(name)) {
        mLive.insert(name);
    } else {
        mLive.erase(name);
    }
}

void Followers::rescan() {
    mLive.clear();
    DIR* dir = opendir(mFolder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir))
        check(entry->d_name);
    closedir(dir);
}

void Followers::update() {
    if (mInotifyFd < 0) return;
    alignas(struct inotify_event) char events[4096];
    bool overflow = false;
    for (;;) {
        const ssize_t n = read(mInotifyFd, events, sizeof(events));
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
            if ((event->mask & IN_Q_OVERFLOW) != 0) overflow = true;
            if (event->len > 0) check(event->name);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    if (overflow) rescan();
}

}  // namespace cameralogd
