// The sources that camlogcat reads and the two ways it reads them: one dump of what is
// there, or a dump followed by everything that is added later.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "filter.h"
#include "merge.h"
#include "options.h"
#include "output.h"
#include "stats.h"

namespace camlogcat {

// One file read as a stream of lines: mapped whole for the dump, read as it grows when
// followed.
class Source {
  public:
    Source(std::string path, int index, bool mainLog)
        : mPath(std::move(path)), mStream(index, mainLog) {
        mStream.setName(mPath);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();

    const std::string& path() const { return mPath; }
    LineStream& stream() { return mStream; }

    // Opens the file and maps (or, when it cannot be mapped, reads) what it holds.
    bool open(std::string* error);
    // Sets the stream's data to everything held; `final` as for LineStream::setData.
    void useAll(bool final);
    // After the stream has been read: keeps what it left (a partial line), drops the rest
    // and the mapping.
    void keepUnread();
    // Reads what was added since; true when there is new data. A file that got shorter is
    // read again from its start.
    bool readMore(std::string* note);
    // True when the file at the path is no longer the one open (removed or replaced).
    bool replaced() const;

  private:
    std::string mPath;
    LineStream mStream;
    int mFd = -1;
    dev_t mDev = 0;
    ino_t mIno = 0;
    const char* mMap = nullptr;
    size_t mMapSize = 0;
    std::string mHeld;  // read bytes not yet taken as whole lines
    off_t mOffset = 0;  // where the next read starts
};

// Runs camlogcat with parsed options; the exit status.
int runCamlogcat(const Options& options, int outFd, int errFd);

}  // namespace camlogcat
