// The live followers of the camera log folder (camlogcat -f): each keeps a locked file
// named by kesu::followerFileName() there while it runs. While one is live the service
// saves a quiet process's new lines within about a tenth of a second instead of its
// --flush-ms period. Used by the watch loop's thread only.
#pragma once

#include <set>
#include <string>

namespace cameralogd {

class Followers {
  public:
    Followers() = default;
    Followers(const Followers&) = delete;
    Followers& operator=(const Followers&) = delete;
    ~Followers();

    // Watches `folder` and finds the followers already there. False, with *error, when it
    // cannot: then there are never any, and the live flush keeps its own cadence.
    bool open(const std::string& folder, std::string* error);
    // Readable when a follower may have come or gone; -1 when not open.
    int fd() const { return mInotifyFd; }
    // Reads what fd() reports and checks the names it concerns.
    void update();
    bool any() const { return !mLive.empty(); }

  private:
    // Looks at every follower file in the folder again.
    void rescan();
    // Whether the follower file `name` is held by a live follower. A file that no process
    // holds locked is one a killed follower left: it is removed.
    bool live(const char* name) const;
    void check(const char* name);

    // By its path (the service ends when the folder is replaced): one descriptor less.
    std::string mFolder;
    int mInotifyFd = -1;
    std::set<std::string> mLive;  // names of the live followers' files
};

}  // namespace cameralogd
