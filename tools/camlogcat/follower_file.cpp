#include "follower_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <kesu/camera_log_files.h>

namespace camlogcat {

FollowerFile::~FollowerFile() {
    if (mFd < 0) return;
    const int dirFd = open(mDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        unlinkat(dirFd, kesu::followerFileName(getpid()).c_str(), 0);
        close(dirFd);
    }
    close(mFd);
}

bool FollowerFile::place(const std::string& dir) {
    if (mFd >= 0) return true;
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    // Locked under a name that nobody looks at, then renamed: whoever sees the real name
    // sees it locked. Opened for writing, so that its last close (a killed follower) is an
    // event that cameralogd watches for.
    const std::string name = kesu::followerFileName(getpid());
    const std::string draft = name + ".new";
    const int fd = openat(dirFd, draft.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
              renameat(dirFd, draft.c_str(), dirFd, name.c_str()) == 0;
    if (!ok) {
        unlinkat(dirFd, draft.c_str(), 0);
        if (fd >= 0) close(fd);
    } else {
        mFd = fd;
        mDir = dir;
    }
    close(dirFd);
    return ok;
}

}  // namespace camlogcat
