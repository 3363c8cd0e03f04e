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
    std::vector<std::tuple<int64_t, uint32_t, std::string>> found;
    while (dirent* entry = readdir(list)) {
        kesu::CameraLogFileName name;
        if (!kesu::parseCameraLogFileName(entry->d_name, &name)) continue;
        struct stat st {};
        if (fstatat(dirfd(list), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        found.emplace_back(name.pid, name.piece, entry->d_name);
    }
    closedir(list);
    std::sort(found.begin(), found.end());
    paths->clear();
    for (const auto& f : found)
        paths->push_back(dir + "/" + std::get<2>(f));
    return true;
}

}  // namespace camlogcat
