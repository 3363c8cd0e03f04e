// camlogcat -f tells cameralogd that it follows a folder, so that the service saves a
// quiet process's lines within about a tenth of a second: a file named by
// kesu::followerFileName() in the folder, locked while this process runs (the lock ends
// with the process, however it ends) and removed when it stops following.
#pragma once

#include <string>

namespace camlogcat {

class FollowerFile {
  public:
    FollowerFile() = default;
    FollowerFile(const FollowerFile&) = delete;
    FollowerFile& operator=(const FollowerFile&) = delete;
    // Removes the file.
    ~FollowerFile();

    // Puts the file in `dir` unless it is there already. False while the folder cannot
    // take it (it may not exist yet): called again later.
    bool place(const std::string& dir);
    bool placed() const { return mFd >= 0; }

  private:
    std::string mDir;
    int mFd = -1;
};

}  // namespace camlogcat
