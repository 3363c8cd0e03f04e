/*
 * Appends event records to a file that is rotated by size, and keeps account of those that could
 * not be written. write() formats a record under the lock and hands it to writeLocked(), which
 * opens or rotates the file as needed and reports failure instead of retrying. The next write then
 * carries the count of lost records in front of its own. open() has to come first: until a folder
 * is set, records are dropped without being counted. The helpers at the end build records from log
 * lines and piece file names.
 */
#include "events_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <kesu/camera_log_files.h>
#include <kesu/fd_io.h>

#include "event_log.h"

namespace cameralogd {

namespace {

// Local time now, as the camera log writes its times.
std::string timeNow() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char text[96];
    // The fraction is in microseconds, rounded down: 123456789 ns gives ".123456".
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<long>(now.tv_nsec / 1000));
    return text;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

EventsFile::~EventsFile() {
    kesu::MutexLock lock(mMutex);
    if (mFd >= 0) close(mFd);
    if (mDirFd >= 0) close(mDirFd);
}

void EventsFile::open(const std::string& dir, const std::string& run) {
    kesu::MutexLock lock(mMutex);
    mDir = dir;
    mRun = run;
    // Later opens and renames go through this descriptor, so they stay in this folder even if its
    // path comes to name another one. If it cannot be had, writeLocked() refuses each record and
    // write() counts it as lost.
    mDirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mDirFd < 0) {
        failedLocked("open the folder", errno);
        return;
    }
    openFileLocked();
}

bool EventsFile::openFileLocked() {
    // Read too: the last byte tells whether an earlier run left a record cut short.
    constexpr int kFlags =
            O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    // O_APPEND sends each write to the current end of the file, so after writeLocked() has cut off
    // a short write the next record lands at the new end without a seek.
    const int fd = openat(mDirFd, kesu::kEventsFileName, kFlags, 0600);
    if (fd < 0) {
        failedLocked("open", errno);
        return false;
    }
    struct stat st {};
    // Only a regular file of this user with one link: a planted one receives nothing.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        failedLocked("use (not a regular file of this user with one link)", 0);
        return false;
    }
    mFd = fd;
    mSize = static_cast<uint64_t>(st.st_size);
    // A record that an earlier run left cut short ends here, so that the next one is whole.
    if (mSize > 0) {
        char last = '\n';
        if (pread(fd, &last, 1, static_cast<off_t>(mSize - 1)) == 1 && last != '\n' &&
            kesu::writeAll(fd, "\n", 1)) {
            ++mSize;
        }
    }
    return true;
}

// The rename replaces the previous old file, so one older file is kept. A current file that is
// gone is no failure: a new one is created. After another error mFd stays -1, and the next write
// opens the current file again and, if it is still too large, tries the rotation again.
bool EventsFile::rotateLocked() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
    if (renameat(mDirFd, kesu::kEventsFileName, mDirFd, kesu::kOldEventsFileName) != 0 &&
        errno != ENOENT) {
        failedLocked("rotate", errno);
        return false;
    }
    return openFileLocked();
}

void EventsFile::failedLocked(const char* what, int error) {
    // One line per outage: write() clears mFailing once a record gets through.
    if (mFailing) return;
    mFailing = true;
    logEvent("cannot %s the events file %s/%s%s%s; events are counted until it works again", what,
             mDir.c_str(), kesu::kEventsFileName, error != 0 ? ": " : "",
             error != 0 ? strerror(error) : "");
}

bool EventsFile::writeLocked(const std::string& line) {
    if (mDirFd < 0) return false;
    if (mFd < 0 && !openFileLocked()) return false;
    // An empty file is not rotated, so a record larger than the limit is still written. One that
    // fills the file exactly to the limit does not rotate it either.
    if (mSize > 0 && mSize + line.size() > kesu::kEventsFileBytes && !rotateLocked()) return false;
    if (!kesu::writeAll(mFd, line.data(), line.size())) {
        // Kept before ftruncate(), which may change errno.
        const int error = errno;
        // A short write is taken back, so that the next record starts on a line of its own.
        if (ftruncate(mFd, static_cast<off_t>(mSize)) != 0) {
            struct stat st {};
            // The cut failed, so part of the line may remain: mSize has to follow the real length
            // for the rotation check and the next cut.
            if (fstat(mFd, &st) == 0) mSize = static_cast<uint64_t>(st.st_size);
        }
        failedLocked("write", error);
        return false;
    }
    mSize += line.size();
    return true;
}

void EventsFile::write(const kesu::EventRecord& record) {
    const int savedErrno = errno;
    const std::string time = timeNow();
    kesu::MutexLock lock(mMutex);
    if (mDir.empty()) {
        errno = savedErrno;
        return;
    }
    // Say mSeq is 7 and a write fails: the record used up 8, and mLost is 1. The next write
    // numbers the lost count 9 and its own record 10; if that fails too, mSeq goes back to 9 and
    // mLost is 2. The next one that works writes 10 and 11, so the gap of 8 and 9 matches the
    // count of 2.
    const uint64_t seqBefore = mSeq;
    std::string line;
    if (mLost > 0) {
        // The records that went missing, counted before this one.
        kesu::EventRecord lost(kesu::event::kEventsLost);
        lost.addNumber(kesu::event::kCount, mLost);
        line = kesu::formatEventRecord(lost, time, mRun, ++mSeq);
    }
    line += kesu::formatEventRecord(record, time, mRun, ++mSeq);
    // Both records go out as one string, so the count is cleared only when the record that states
    // it was written.
    if (writeLocked(line)) {
        if (mFailing) {
            logEvent("the events file %s/%s is written again; %llu record(s) were lost meanwhile",
                     mDir.c_str(), kesu::kEventsFileName, static_cast<unsigned long long>(mLost));
        }
        mFailing = false;
        mLost = 0;
    } else {
        // A gap of one in the sequence for the record, none for the count it carried.
        mSeq = seqBefore + 1;
        ++mLost;
        ++mLostAll;
    }
    errno = savedErrno;
}

uint64_t EventsFile::lostRecords() const {
    kesu::MutexLock lock(mMutex);
    return mLostAll;
}

EventsFile& eventsFile() {
    // Never destroyed: serving threads may record while the daemon exits.
    static EventsFile* file = new EventsFile();
    return *file;
}

void openEventsFile(const std::string& dir, const std::string& run) {
    eventsFile().open(dir, run);
}

std::string lineTimeOf(std::string_view line) {
    // "YYYY-MM-DD HH:MM:SS.uuuuuu"
    static constexpr std::string_view kShape = "0000-00-00 00:00:00.000000";
    if (line.size() < kShape.size()) return std::string();
    for (size_t i = 0; i < kShape.size(); ++i) {
        // A '0' in the shape stands for any digit, other characters must match exactly. Only the
        // form is checked, so a month of 99 passes. The shape holds no newline, so a match cannot
        // run on into the next line.
        if (kShape[i] == '0' ? !isDigit(line[i]) : line[i] != kShape[i]) return std::string();
    }
    return kesu::eventTime(line.substr(0, kShape.size()));
}

// Only lines that end in a newline count. For "a\nb\nc" lines is 2 and lastStart is 2, the start
// of "b"; the fragment "c" is left out. Without a whole line only the count of 0 is added, and a
// line that does not start with a time leaves its field out.
void addLineSpan(kesu::EventRecord* record, std::string_view text) {
    uint64_t lines = 0;
    size_t lastStart = 0;
    size_t at = 0;
    for (;;) {
        const void* found = memchr(text.data() + at, '\n', text.size() - at);
        if (found == nullptr) break;
        const size_t end = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        ++lines;
        lastStart = at;
        at = end + 1;
        if (at >= text.size()) break;
    }
    record->addNumber(kesu::event::kLines, lines);
    if (lines == 0) return;
    const std::string first = lineTimeOf(text);
    const std::string last = lineTimeOf(text.substr(lastStart));
    if (!first.empty()) record->add(kesu::event::kFirst, first);
    if (!last.empty()) record->add(kesu::event::kLast, last);
}

kesu::EventRecord pieceEvent(const char* kind, const std::string& name) {
    kesu::EventRecord record(kind);
    kesu::CameraLogFileName file;
    // A name that does not parse leaves a record with its kind alone, so the event can still be
    // recorded.
    if (kesu::parseCameraLogFileName(name.c_str(), &file)) {
        record.add(kesu::event::kPid, file.pid).addNumber(kesu::event::kPiece, file.piece);
    }
    return record;
}

void recordCut(int64_t pid, uint32_t piece, uint64_t bytes, const char* why) {
    recordEvent(kesu::EventRecord(kesu::event::kCut)
                        .add(kesu::event::kPid, pid)
                        .addNumber(kesu::event::kPiece, piece)
                        .addNumber(kesu::event::kBytes, bytes)
                        .add(kesu::event::kWhy, why));
}

}  // namespace cameralogd
