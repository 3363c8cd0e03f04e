/*
 * Turns the record of handed-out buffers into lines of text and back, and keeps that text in a
 * small file. Loading checks the file, reads it up to a limit and parses it, and comes back with
 * an empty record if any step fails. Storing writes a temporary file and renames it into place, or
 * removes the file when the text is empty. The start time read from /proc is what tells a holder
 * from a later process with the same pid.
 */
#include "state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include <kesu/fd_io.h>

#include "event_log.h"

namespace cameralogd {

namespace {

constexpr char kHeader[] = "cameralogd-state 2";
// The form before the size was recorded: one field less.
constexpr char kHeaderWithoutSize[] = "cameralogd-state 1";
// Checked after each chunk is added, so the text may pass 1 MiB by up to 4096 bytes before the
// read gives up.
constexpr size_t kLargestFile = 1 << 20;

// Reads until the end instead of asking for the size, which files in /proc do not report. On false
// the text may hold a part, which the callers do not use.
bool readAll(int fd, std::string* text) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(chunk, static_cast<size_t>(n));
        if (text->size() > kLargestFile) return false;
    }
}

// A whole unsigned decimal number of at most 20 digits that fits in `max`.
bool unsignedField(const std::string& word, uint64_t max, uint64_t* value) {
    if (word.empty() || word.size() > 20) return false;
    uint64_t n = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before it happens. With a max of 2147483647 and n at 214748364, a
        // next digit 7 gives (max - 7) / 10 = 214748364 and passes, while 8 gives 214748363 and is
        // refused.
        if (n > (max - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *value = n;
    return true;
}

}  // namespace

uint64_t processStartTime(pid_t pid) {
    if (pid <= 0) return 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    const bool ok = readAll(fd, &text);
    close(fd);
    // "pid (comm) state ppid ..." where comm may hold blanks and parentheses: the fields
    // are counted from the last ')'. The start time is field 22, the 20th after it.
    const size_t paren = text.rfind(')');
    if (!ok || paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(paren + 1));
    std::string word;
    // The first word after the parenthesis is field 3, so the 20th is field 22. The loop needs no
    // body, as `word` keeps the last one read.
    for (int i = 0; i < 20 && fields >> word; ++i) {
    }
    uint64_t start = 0;
    // 0 also stands for a process that could not be read, so it means unknown and not a start at
    // boot.
    return unsignedField(word, UINT64_MAX, &start) ? start : 0;
}

std::string formatState(const SavedParts& parts) {
    // An empty record has no text form: storeState removes the file for it, and loadState takes a
    // missing file as empty.
    if (parts.empty()) return std::string();
    std::string text = std::string(kHeader) + "\n";
    // Three numbers of up to 20 digits, three of up to 11 characters, five blanks and a line feed
    // make 99 characters, so no line is cut.
    char line[160];
    for (const auto& entry : parts) {
        snprintf(line, sizeof(line), "%llu %llu %d %llu %d %d\n",
                 static_cast<unsigned long long>(entry.first.dev),
                 static_cast<unsigned long long>(entry.first.ino),
                 static_cast<int>(entry.second.pid),
                 static_cast<unsigned long long>(entry.second.startTime), entry.second.saved,
                 entry.second.size);
        text += line;
    }
    return text + "end\n";
}

bool parseState(const std::string& text, SavedParts* parts, std::string* error) {
    // Cleared here and again on each later failure, so a false return never leaves half a record.
    parts->clear();
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || (line != kHeader && line != kHeaderWithoutSize)) {
        *error = "no state header";
        return false;
    }
    // The older form leaves the size at 0, which marks it as not recorded.
    const int fields = line == kHeader ? 6 : 5;
    int number = 1;
    // Should two lines name the same memory file, the later one wins.
    while (std::getline(lines, line)) {
        ++number;
        if (line == "end") {
            // "end" must be the last line. Text after it, or a file cut off before it, leads to
            // the error below the loop.
            if (lines.peek() != EOF) break;
            return true;
        }
        std::istringstream words(line);
        // One slot more than the longest form needs, so a surplus word raises the count to 7 and
        // the line is refused instead of the word being ignored.
        std::string w[7];
        int count = 0;
        while (count < 7 && words >> w[count])
            ++count;
        uint64_t dev = 0, ino = 0, pid = 0, start = 0, saved = 0, size = 0;
        // The bound of 1 << 30 is the largest buffer that SharedBuffer::adopt takes, and it makes
        // the casts to int32_t below exact. Pid 0 is refused because it names no holder.
        if (count != fields || !unsignedField(w[0], UINT64_MAX, &dev) ||
            !unsignedField(w[1], UINT64_MAX, &ino) || !unsignedField(w[2], INT32_MAX, &pid) ||
            pid == 0 || !unsignedField(w[3], UINT64_MAX, &start) ||
            !unsignedField(w[4], 1u << 30, &saved) ||
            (fields == 6 && !unsignedField(w[5], 1u << 30, &size))) {
            *error = "line " + std::to_string(number) + " is not a saved part";
            parts->clear();
            return false;
        }
        (*parts)[FileKey{dev, ino}] =
                SavedPart{static_cast<pid_t>(pid), start, static_cast<int32_t>(saved),
                          static_cast<int32_t>(size)};
    }
    *error = "the file does not end where it should";
    parts->clear();
    return false;
}

SavedParts loadState(int dirFd, const char* name) {
    SavedParts parts;
    const int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is the normal state when nothing was handed out, so it is not logged.
        if (errno != ENOENT) logEvent("ignoring the state file %s: %s", name, strerror(errno));
        return parts;
    }
    struct stat st {};
    std::string text;
    std::string error;
    // Checked on the open descriptor, so the file cannot be swapped between check and read. The
    // owner matters because this record decides which hand-backs are accepted.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        error = "not a regular file of this user";
    } else if (!readAll(fd, &text)) {
        error = "cannot be read whole";
    } else if (!parseState(text, &parts, &error)) {
        // error says why
    }
    close(fd);
    if (!error.empty()) {
        // Without the record no buffer of the last run can be told from a forged one.
        logEvent(
                "ignoring the state file %s: %s; hand-backs of buffers that the last run handed "
                "out are refused (their processes keep their text in the main log)",
                name, error.c_str());
    }
    // Empty after any error: either parsing was not reached, or parseState cleared it.
    return parts;
}

namespace {

bool replaceState(int dirFd, const char* name, const std::string& text, std::string* why) {
    if (text.empty()) {
        // A file that is already gone is what was wanted, so ENOENT counts as success.
        if (unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
            *why = std::string("cannot remove the state file ") + name + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    // In the same folder, so that the rename stays within one file system and replaces the old
    // file in one step.
    const std::string temporary = std::string(name) + ".tmp";
    // Clears what an interrupted run may have left, which would make the O_EXCL open below fail.
    unlinkat(dirFd, temporary.c_str(), 0);
    const int fd = openat(dirFd, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = std::string("cannot write the state file ") + name + ": " + strerror(errno);
        return false;
    }
    // No fsync: the record guards against the end of the service, not of the machine.
    const bool ok = kesu::writeAll(fd, text.data(), text.size());
    // Kept before close(), which may overwrite errno.
    const int savedErrno = errno;
    close(fd);
    // After a failed write the rename is not tried, so the previous state file stays whole. The
    // reason comes from the rename if the write succeeded, else from the write, with ENOSPC
    // standing in when that left errno at 0.
    if (!ok || renameat(dirFd, temporary.c_str(), dirFd, name) != 0) {
        *why = std::string("cannot write the state file ") + name + ": " +
               strerror(ok                ? errno
                        : savedErrno != 0 ? savedErrno
                                          : ENOSPC);
        // Comes after the reason was built, as this call may change errno.
        unlinkat(dirFd, temporary.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace

bool storeState(int dirFd, const char* name, const std::string& text, std::string* error) {
    std::string why;
    const bool ok = replaceState(dirFd, name, text, &why);
    if (!ok) {
        // A failure is reported once: by the caller if it asked for the reason, otherwise in the
        // event log.
        if (error != nullptr) {
            *error = why;
        } else {
            logEvent("%s", why.c_str());
        }
    }
    return ok;
}

}  // namespace cameralogd
