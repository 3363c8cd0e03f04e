#include "camera_log_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "kesu/camera_log_files.h"

namespace camlogcat {

bool listCameraLogs(const std::string& dir, std::vector<std::string>* paths, std::string* error) {
    DIR* list = opendir(dir.c_str());
    if (list == nullptr) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    // By pid, piece, and the plain form before the compressed one.
    std::vector<std::tuple<int64_t, uint32_t, bool, std::string>> found;
    while (dirent* entry = readdir(list)) {
        kesu::CameraLogFileName name;
        bool compressed = false;
        if (!parsePieceName(entry->d_name, &name, &compressed)) continue;
        struct stat st {};
        if (fstatat(dirfd(list), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        found.emplace_back(name.pid, name.piece, compressed, entry->d_name);
    }
    closedir(list);
    std::sort(found.begin(), found.end());
    paths->clear();
    for (size_t i = 0; i < found.size(); ++i) {
        // Both forms of a piece (cameralogd stopped between its two steps): the plain one
        // holds the text.
        if (i > 0 && std::get<0>(found[i]) == std::get<0>(found[i - 1]) &&
            std::get<1>(found[i]) == std::get<1>(found[i - 1])) {
            continue;
        }
        paths->push_back(dir + "/" + std::get<3>(found[i]));
    }
    return true;
}

bool parsePieceName(const char* name, kesu::CameraLogFileName* out, bool* compressed) {
    *compressed = false;
    if (kesu::parseCameraLogFileName(name, out)) return true;
    *compressed = kesu::parseCompressedCameraLogFileName(name, out);
    return *compressed;
}

}  // namespace camlogcat
