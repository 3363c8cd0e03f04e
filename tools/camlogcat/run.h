// One run of camlogcat: its sources, the filters, one dump of what is there or a dump
// followed by everything added later, and the summary. run.cpp sets up and dumps,
// follow.cpp follows, time_rules.cpp turns the time operands into times.
#pragma once

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filter.h"
#include "health.h"
#include "held_copies.h"
#include "merge.h"
#include "options.h"
#include "output.h"
#include "source.h"
#include "stats.h"

namespace camlogcat {

// Runs camlogcat with parsed options; the exit status.
int runCamlogcat(const Options& options, int outFd, int errFd);

// Writes "camlogcat: <text>\n" to `fd` with one write.
void note(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The local time now, as the files hold it.
Micros localNow();

// Turns --since, --until, -t TIME and --around into the filter's window; years come from
// the earliest first camera line of `sources` (or now). False after a note on `errFd`.
bool setTimeRules(const Options& options, std::vector<std::unique_ptr<Source>>& sources,
                  Filter* filter, int errFd);

class Run {
  public:
    Run(const Options& options, int outFd, int errFd);
    int run();

  private:
    bool setUpFilter();
    // False after a note when it cannot be read; *index is the stream that reads it.
    bool addSource(const std::string& path, bool mainLog, bool raw = false, int* index = nullptr);
    bool addMainLogs();
    void findHeldCopies();
    void appendDivider(Output& out, const LogLine& line);
    void noteUnreadLayouts();
    void visit(const LogLine& line, const LineStream& stream);
    void show(const LogLine& line, const LineStream& stream);
    void mergeAll();
    void dump();
    void flushTail();
    int follow();
    void scanDirs();
    int finish();
    bool done() const { return mOptions.maxCount != 0 && mShown >= mOptions.maxCount; }

    const Options& mOptions;
    int mErrFd;
    Output mOut;
    LineFormatter mFormatter;
    Filter mFilter;
    Stats mStats;
    Health mHealth;
    MirrorIndex mMirrors;
    HeldCopies mCopies;
    uint64_t mSavedCopies = 0;  // held-buffer copies shown once, from the camera log
    int mLastBuffer = -1;       // -D: 0 main, 1 camera, -1 none yet
    IrregularLineCounts mIrregular;
    bool mHasMainLog = false;
    bool mHasCamera = false;
    bool mFiltering = false;         // any filter given: lines are checked one by one
    std::vector<std::string> mDirs;  // folders whose camera log files are read
    // Files named one by one (and whether each is the main log): picked up again when
    // followed after they were replaced or first appear.
    std::vector<std::pair<std::string, bool>> mSingles;
    std::vector<std::unique_ptr<Source>> mSources;
    // Followed: the plain pieces read so far, so that a piece compressed meanwhile is not
    // shown again from its compressed form.
    std::set<std::string> mPlainRead;
    int mNextIndex = 0;
    uint64_t mShown = 0;
    // -t N: the last N formatted lines of the dump, written when it ends.
    bool mHoldingTail = false;
    std::deque<std::string> mTail;
    std::string mScratch;
};

}  // namespace camlogcat
