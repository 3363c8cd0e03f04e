/*
 * Turns a pid and a piece number into a camera log file name and back, so the name alone says
 * whose text a file holds. The compressed forms wrap the plain ones: one adds a suffix, the other
 * strips it and hands the rest to the plain parser. The parsers read their numbers through
 * readDigits, accept a name only as a whole, and write their result only on success.
 */
#include "kesu/camera_log_files.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "kesu/device_dir.h"

namespace kesu {

namespace {

constexpr char kPrefix[] = "cameralog-";
constexpr char kSuffix[] = ".log";
constexpr size_t kPieceDigits = 6;
// 18 digits reach 999999999999999999, which fits an int64_t, so the casts of a parsed pid cannot
// overflow.
constexpr size_t kMaxPidDigits = 18;
constexpr char kFollowerPrefix[] = ".follower-";

// Reads the digits at *p up to `end`; false when there are none or more than `max`.
bool readDigits(const char** p, const char* end, size_t max, uint64_t* value) {
    const char* start = *p;
    uint64_t v = 0;
    while (*p < end && **p >= '0' && **p <= '9') {
        // A digit beyond the limit fails the read instead of being left for the caller: with max
        // 6, "1234567" is refused, not read as 123456.
        if (static_cast<size_t>(*p - start) == max) return false;
        v = v * 10 + static_cast<uint64_t>(**p - '0');
        ++*p;
    }
    *value = v;
    return *p > start;
}

}  // namespace

std::string cameraLogFolder() {
    return deviceDir() + "/" + kCameraLogSubdir;
}

// Pid 1234 gives "cameralog-1234.log" for piece 0 and "cameralog-1234.p000012.log" for piece 12.
// The zero padding keeps the pieces of one pid in order when names are sorted as text, up to piece
// 999999.
std::string cameraLogFileName(int64_t pid, uint32_t piece) {
    char name[64];
    if (piece == 0) {
        snprintf(name, sizeof name, "%s%lld%s", kPrefix, static_cast<long long>(pid), kSuffix);
    } else {
        snprintf(name, sizeof name, "%s%lld.p%06u%s", kPrefix, static_cast<long long>(pid),
                 static_cast<unsigned>(piece), kSuffix);
    }
    return name;
}

bool parseCameraLogFileName(const char* name, CameraLogFileName* out) {
    const size_t length = strlen(name);
    const size_t prefix = sizeof(kPrefix) - 1;
    const size_t suffix = sizeof(kSuffix) - 1;
    // The length test comes first: it keeps the suffix pointer inside the name and leaves at least
    // one character between prefix and suffix.
    if (length <= prefix + suffix || strncmp(name, kPrefix, prefix) != 0 ||
        strcmp(name + length - suffix, kSuffix) != 0) {
        return false;
    }
    const char* p = name + prefix;
    const char* end = name + length - suffix;
    uint64_t pid = 0;
    if (!readDigits(&p, end, kMaxPidDigits, &pid) || pid == 0) return false;
    uint64_t piece = 0;
    if (p != end) {
        // What follows the pid must be exactly eight characters, ".p" and six digits, so ".p12" is
        // refused.
        if (end - p != static_cast<std::ptrdiff_t>(2 + kPieceDigits) || p[0] != '.' ||
            p[1] != 'p') {
            return false;
        }
        p += 2;
        // Piece 0 is written without this part, so ".p000000" is no second name for it.
        if (!readDigits(&p, end, kPieceDigits, &piece) || p != end || piece == 0) return false;
    }
    out->pid = static_cast<int64_t>(pid);
    out->piece = static_cast<uint32_t>(piece);
    return true;
}

std::string compressedCameraLogFileName(int64_t pid, uint32_t piece) {
    return cameraLogFileName(pid, piece) + kCompressedSuffix;
}

bool parseCompressedCameraLogFileName(const char* name, CameraLogFileName* out) {
    const size_t length = strlen(name);
    const size_t suffix = sizeof(kCompressedSuffix) - 1;
    if (length <= suffix || strcmp(name + length - suffix, kCompressedSuffix) != 0) return false;
    const std::string plain(name, length - suffix);
    return parseCameraLogFileName(plain.c_str(), out);
}

std::string followerFileName(int64_t pid) {
    return kFollowerPrefix + std::to_string(pid);
}

bool parseFollowerFileName(const char* name, int64_t* pid) {
    const size_t prefix = sizeof(kFollowerPrefix) - 1;
    if (strncmp(name, kFollowerPrefix, prefix) != 0) return false;
    const char* p = name + prefix;
    const char* end = p + strlen(p);
    if (*p == '0') return false;  // one spelling per pid
    uint64_t value = 0;
    if (!readDigits(&p, end, kMaxPidDigits, &value) || p != end || value == 0) return false;
    *pid = static_cast<int64_t>(value);
    return true;
}

}  // namespace kesu
