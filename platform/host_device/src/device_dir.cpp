#include "kesu/device_dir.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kesu {

namespace {

bool isSet(const char* value) {
    return value != nullptr && value[0] != '\0';
}

// Creates `path` as a directory with mode 0700 unless something is there already.
bool makeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace

std::string deviceDir() {
    const char* dir = getenv("KESU_DEVICE_DIR");
    if (isSet(dir)) return dir;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (isSet(runtime)) return std::string(runtime) + "/kesu-device";
    return "/tmp/kesu-device-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

bool ensurePrivateDir(const std::string& dir) {
    if (dir.empty()) {
        errno = EINVAL;
        return false;
    }
    // Without trailing slashes, so that lstat below sees a symlink as a symlink.
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // mkdir -p: every missing component on the way is made with mode 0700 as well.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        if (path[pos - 1] == '/') continue;  // "a//b"
        if (!makeDir(path.substr(0, pos))) return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;

    // The last component itself must be a real directory (no symlink to elsewhere) that
    // only this user can write to, as the state it holds is trusted by its readers.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

std::string deviceSubdir(const std::string& sub) {
    const std::string device = deviceDir();
    if (!ensurePrivateDir(device)) return std::string();
    const std::string path = device + "/" + sub;
    if (!ensurePrivateDir(path)) return std::string();
    return path;
}

}  // namespace kesu
