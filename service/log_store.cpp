#include "log_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "event_log.h"

namespace cameralogd {

namespace {

// "cameralog-<digits>.log"
bool isLogFileName(const char* name) {
    static constexpr char kPrefix[] = "cameralog-";
    static constexpr char kSuffix[] = ".log";
    const size_t length = strlen(name);
    const size_t prefix = sizeof(kPrefix) - 1;
    const size_t suffix = sizeof(kSuffix) - 1;
    if (length <= prefix + suffix || strncmp(name, kPrefix, prefix) != 0 ||
        strcmp(name + length - suffix, kSuffix) != 0) {
        return false;
    }
    for (size_t i = prefix; i < length - suffix; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// Reads up to `length` bytes that end at `end` of the file; empty on failure.
std::string readTail(int fd, uint64_t end, size_t length) {
    const uint64_t start = end > length ? end - length : 0;
    std::string tail(static_cast<size_t>(end - start), '\0');
    size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n =
                pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    return tail;
}

// A service killed in the middle of an append leaves a file whose last line is cut off:
// cuts it back to its last whole line. Returns the file's size afterwards.
uint64_t cutToWholeLines(int fd, uint64_t size, const std::string& name) {
    if (size == 0) return 0;
    constexpr size_t kLook = 64 * 1024;
    uint64_t end = size;
    for (;;) {
        const std::string tail = readTail(fd, end, kLook);
        if (tail.empty()) return size;
        if (end == size && tail.back() == '\n') return size;
        const size_t newline = tail.rfind('\n');
        if (newline != std::string::npos || end <= tail.size()) {
            const uint64_t whole =
                    newline == std::string::npos ? 0 : end - tail.size() + newline + 1;
            if (ftruncate(fd, static_cast<off_t>(whole)) != 0) return size;
            logEvent(
                    "%s ended in the middle of a line (an earlier run was stopped while writing "
                    "it): cut back to its last whole line, %llu bytes",
                    name.c_str(), static_cast<unsigned long long>(size - whole));
            return whole;
        }
        end -= tail.size();
    }
}

// How many bytes at the start of `text` (whole lines) the file already ends with: an earlier
// run wrote them before it was killed. The file's last line is looked for in the text; it
// carries the time to the microsecond and the thread, so it stands at most once there.
size_t alreadySaved(int fd, uint64_t size, std::string_view text) {
    if (size == 0 || text.empty()) return 0;
    const std::string tail = readTail(fd, size, std::min<uint64_t>(size, text.size()));
    if (tail.empty() || tail.back() != '\n') return 0;
    const size_t start = tail.size() >= 2 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
    const std::string_view last =
            std::string_view(tail).substr(start == std::string::npos ? 0 : start + 1);
    if (start == std::string::npos && tail.size() < size) return 0;  // no whole last line
    for (size_t at = text.find(last); at != std::string_view::npos; at = text.find(last, at + 1)) {
        if (at != 0 && text[at - 1] != '\n') continue;
        const size_t through = at + last.size();
        if (through <= tail.size() &&
            std::string_view(tail).substr(tail.size() - through) == text.substr(0, through)) {
            return through;
        }
    }
    return 0;
}

}  // namespace

LogStore::~LogStore() {
    if (mDirFd >= 0) close(mDirFd);
}

std::string LogStore::fileName(pid_t pid) {
    return "cameralog-" + std::to_string(static_cast<long>(pid)) + ".log";
}

bool LogStore::open(const std::string& dir, uint64_t maxBytes, std::string* error) {
    mDir = dir;
    mMaxBytes = maxBytes;
    mDirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mDirFd < 0) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    const int listFd = fcntl(mDirFd, F_DUPFD_CLOEXEC, 0);
    DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (list == nullptr) {
        if (listFd >= 0) close(listFd);
        *error = dir + ": " + strerror(errno);
        return false;
    }
    struct Found {
        std::string name;
        uint64_t size;
        struct timespec mtime;
    };
    std::vector<Found> found;
    while (dirent* entry = readdir(list)) {
        if (!isLogFileName(entry->d_name)) continue;
        struct stat st {};
        if (fstatat(mDirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        found.push_back({entry->d_name, static_cast<uint64_t>(st.st_size), st.st_mtim});
    }
    closedir(list);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.name < b.name;
    });
    for (const Found& f : found) {
        mFiles[f.name] = File{f.size, mNextOrder++};
        mTotal += f.size;
    }
    makeRoom(0);
    return true;
}

void LogStore::remove(const std::string& name) {
    auto it = mFiles.find(name);
    if (it == mFiles.end()) return;
    if (unlinkat(mDirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        logEvent("cannot remove %s/%s: %s", mDir.c_str(), name.c_str(), strerror(errno));
    } else {
        logEvent("removed %s (%llu bytes) to stay within %llu bytes", name.c_str(),
                 static_cast<unsigned long long>(it->second.size),
                 static_cast<unsigned long long>(mMaxBytes));
    }
    // Counted as gone either way, so that one stuck file cannot stop all logging.
    mTotal -= std::min(mTotal, it->second.size);
    mFiles.erase(it);
}

void LogStore::makeRoom(uint64_t more) {
    while (!mFiles.empty() && mTotal + more > mMaxBytes) {
        auto oldest = std::min_element(
                mFiles.begin(), mFiles.end(),
                [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        remove(oldest->first);
    }
}

void LogStore::refuse(const std::string& name, const std::string& why, size_t lost) {
    // Once per file and reason until it takes text again, so that a planted file cannot
    // flood stderr.
    std::string& last = mRefused[name];
    if (last != why) {
        last = why;
        logEvent("refusing %s/%s: %s; its text is dropped until it is fixed (%zu bytes now)",
                 mDir.c_str(), name.c_str(), why.c_str(), lost);
    }
}

void LogStore::lose(const std::string& name, const char* why, size_t lost) {
    // One line per episode of failed writes, however many appends it spans.
    if (mLostBytes == 0) {
        logEvent("cannot write %s/%s: %s; dropping whole lines until writing works again",
                 mDir.c_str(), name.c_str(), why);
    }
    mLostBytes += lost;
}

bool LogStore::append(pid_t pid, std::string_view text, bool resumed) {
    if (text.empty()) return true;
    const std::string name = fileName(pid);
    makeRoom(text.size());
    // O_NONBLOCK: a FIFO put in the folder must not stall the service. A resumed append
    // also reads what the file ends with.
    const int fd = openat(mDirFd, name.c_str(),
                          (resumed ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_CLOEXEC |
                                  O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                          0600);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT) {
            lose(name, strerror(error), text.size());
        } else {
            refuse(name, strerror(error), text.size());
        }
        return false;
    }
    // Only a file of this user with no other name: text must not land in a file that a
    // link planted in the folder makes visible elsewhere.
    struct stat st {};
    const char* unsafe = nullptr;
    if (fstat(fd, &st) != 0) {
        unsafe = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        unsafe = "not a regular file";
    } else if (st.st_nlink != 1) {
        unsafe = "it has more than one link";
    } else if (st.st_uid != geteuid()) {
        unsafe = "it belongs to another user";
    }
    if (unsafe != nullptr) {
        close(fd);
        refuse(name, unsafe, text.size());
        return false;
    }
    mRefused.erase(name);
    File& file = mFiles[name];
    mTotal -= std::min(mTotal, file.size);
    auto before = static_cast<uint64_t>(st.st_size);
    if (resumed) {
        before = cutToWholeLines(fd, before, name);
        const size_t skip = alreadySaved(fd, before, text);
        if (skip != 0) {
            logEvent(
                    "%s already holds the first %zu bytes of a buffer of an earlier run; "
                    "saving the rest",
                    name.c_str(), skip);
            text.remove_prefix(skip);
        }
    }
    file.size = before;
    mTotal += file.size;
    size_t written = 0;
    int error = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (written < text.size()) {
        // A short write (full disk, file size limit): keep the whole lines that made it and
        // cut the file back to the end of the last of them, so that the next append starts
        // on a line of its own.
        const size_t end = written == 0 ? std::string_view::npos : text.rfind('\n', written - 1);
        const size_t kept = end == std::string_view::npos ? 0 : end + 1;
        if (kept < written && ftruncate(fd, static_cast<off_t>(before + kept)) != 0) {
            logEvent("cannot cut %s/%s back to whole lines: %s", mDir.c_str(), name.c_str(),
                     strerror(errno));
        } else {
            written = kept;
        }
        lose(name, strerror(error), text.size() - written);
    } else if (mLostBytes != 0) {
        logEvent("writing again in %s; %llu bytes were lost", mDir.c_str(),
                 static_cast<unsigned long long>(mLostBytes));
        mLostBytes = 0;
    }
    close(fd);
    file.size += written;
    file.order = mNextOrder++;
    mTotal += written;
    return written == text.size();
}

}  // namespace cameralogd
