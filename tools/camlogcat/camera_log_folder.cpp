/*
 * Finds the log files that camlogcat reads and tells whether a daemon is at work beside them. Both
 * listings walk a directory once, keep the regular files whose names fit, and sort by the numbers
 * in the names, since readdir gives no useful order. Camera logs sort upwards by pid and piece,
 * rotated main logs downwards by suffix. The daemon check only compares a lock file's device and
 * inode with the kernel's lock table.
 */
#include "camera_log_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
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
        // Looked up relative to the open directory, without following links: a symbolic link is
        // skipped even if it points to a regular file, and so is a file removed since readdir
        // named it.
        if (fstatat(dirfd(list), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        found.emplace_back(name.pid, name.piece, compressed, entry->d_name);
    }
    closedir(list);
    // The numbers compare as numbers, so piece 2 precedes piece 10, and false sorts before true,
    // which puts the plain form first. The loop below relies on that when it drops the second of
    // two neighbours.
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

bool servedByCameralogd(const std::string& folder) {
    std::string device = folder;
    // Finds the parent by text alone: "/data/cam//" gives "/data", "/cam" gives "/", and "cam"
    // gives ".".
    while (device.size() > 1 && device.back() == '/')
        device.pop_back();
    const size_t slash = device.rfind('/');
    device = slash == std::string::npos ? "." : slash == 0 ? "/" : device.substr(0, slash);
    struct stat st {};
    if (stat((device + "/cameralogd.lock").c_str(), &st) != 0) return false;
    FILE* locks = fopen("/proc/locks", "re");
    if (locks == nullptr) return false;
    // "1: FLOCK  ADVISORY  WRITE 7285 fe:00:10953159 0 EOF": major and minor in hex.
    char key[64];
    // The blanks at both ends make the match exact: inode 1095 is not found inside 10953159.
    snprintf(key, sizeof(key), " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    char line[512];
    bool held = false;
    while (!held && fgets(line, sizeof(line), locks) != nullptr) {
        held = strstr(line, "FLOCK") != nullptr && strstr(line, key) != nullptr;
    }
    fclose(locks);
    return held;
}

std::vector<std::string> rotatedSiblings(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The slash stays in `dir`, so dir + name is a full path. For a bare file name "." serves only
    // to open the folder, and the results stay bare too.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<std::pair<unsigned long, std::string>> found;
    if (DIR* list = opendir(dir.c_str())) {
        while (dirent* entry = readdir(list)) {
            const std::string name = entry->d_name;
            if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
                name[base.size()] != '.') {
                continue;
            }
            const std::string number = name.substr(base.size() + 1);
            // Nine digits at most, so that stoul cannot overflow even a 32-bit long. "main.log.gz"
            // is dropped here as well.
            if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            struct stat st {};
            // Unlike in listCameraLogs, links are followed here.
            if (fstatat(dirfd(list), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            found.emplace_back(std::stoul(number), slash == std::string::npos ? name : dir + name);
        }
        closedir(list);
    }
    // By value, not by text: 10, 9, 2, and "01" counts as 1.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> paths;
    for (auto& f : found)
        paths.push_back(std::move(f.second));
    return paths;
}

}  // namespace camlogcat
