// The collected camera log: one file per camera process, cameralog-<pid>.log, in one
// folder that is kept within a number of bytes by removing the oldest files first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace cameralogd {

class LogStore {
  public:
    LogStore() = default;
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;
    ~LogStore();

    // Takes `dir` (which must exist, private to this user) and the files already in it,
    // and removes the oldest of them while they exceed maxBytes. False, with the reason in
    // *error, when the folder cannot be opened.
    bool open(const std::string& dir, uint64_t maxBytes, std::string* error);

    // Appends `text` (whole lines) to the file of `pid`, first removing the oldest files
    // (this one too, if need be) until the text fits within the limit. False when not all
    // of it could be written: then the file ends with the last whole line that was. A
    // file that is not a regular file of this user with one link is refused. Failures are
    // reported once per episode (per file for refusals). Not thread-safe: one writer.
    // With `resumed` (the text of a buffer that an earlier run of the service handed out,
    // which may have written part of it before it was killed), the lines at the text's
    // start that the file already ends with are not written again.
    bool append(pid_t pid, std::string_view text, bool resumed = false);

    static std::string fileName(pid_t pid);
    uint64_t totalBytes() const { return mTotal; }

  private:
    struct File {
        uint64_t size;
        uint64_t order;  // larger: written more recently
    };

    // Removes files, oldest first, until `more` bytes fit.
    void makeRoom(uint64_t more);
    void remove(const std::string& name);
    void refuse(const std::string& name, const std::string& why, size_t lost);
    void lose(const std::string& name, const char* why, size_t lost);

    std::string mDir;
    int mDirFd = -1;
    uint64_t mMaxBytes = 0;
    uint64_t mTotal = 0;
    uint64_t mNextOrder = 1;
    std::map<std::string, File> mFiles;
    std::map<std::string, std::string> mRefused;  // file -> why, refused since it took text
    uint64_t mLostBytes = 0;                      // in the current episode of failed writes
};

}  // namespace cameralogd
