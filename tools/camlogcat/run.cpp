#include "run.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "camera_log_folder.h"
#include "kesu/camera_log_files.h"
#include "kesu/fd_io.h"
#include "prescan.h"

namespace camlogcat {

namespace {

// How long main log errors wait for their camera copy: it comes right after them in a
// dump, but only when its buffer is saved when following.
constexpr Micros kDumpMirrorWindow = 2 * kMirrorDelay;
constexpr Micros kFollowMirrorWindow = 3600 * kMicrosPerSecond;
// Dumps of at least this much camera log text are parsed ahead on worker threads.
constexpr size_t kMinPrescanBytes = 8 << 20;
constexpr unsigned kMaxPrescanWorkers = 8;
// What a format adds to a line's own bytes, at most, but for escapes (json).
constexpr size_t kFormatSlack = 512;

bool useColor(const Options& options, int fd) {
    if (options.color == ColorWhen::kAlways) return true;
    if (options.color == ColorWhen::kNever) return false;
    const char* noColor = getenv("NO_COLOR");
    return isatty(fd) == 1 && (noColor == nullptr || noColor[0] == '\0');
}

}  // namespace

void note(int fd, const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (n < 0) return;
    size_t length = std::min(static_cast<size_t>(n), sizeof(line) - 2);
    line[length++] = '\n';
    const std::string text = "camlogcat: " + std::string(line, length);
    kesu::writeAll(fd, text.data(), text.size());
}

Micros localNow() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    return makeTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000));
}

Run::Run(const Options& options, int outFd, int errFd)
    : mOptions(options),
      mErrFd(errFd),
      mOut(outFd),
      mFormatter(options.format, useColor(options, outFd)),
      mMirrors(options.follow ? kFollowMirrorWindow : kDumpMirrorWindow) {}

bool Run::addSource(const std::string& path, bool mainLog) {
    auto source = std::make_unique<Source>(path, mNextIndex++, mainLog);
    std::string error;
    if (!source->open(&error, mOptions.follow)) {
        note(mErrFd, "cannot read %s", error.c_str());
        return false;
    }
    (mainLog ? mHasMainLog : mHasCamera) = true;
    source->setBeforeWait([this] { mOut.flush(); });
    mSources.push_back(std::move(source));
    return true;
}

bool Run::setUpFilter() {
    std::string error;
    if (mOptions.silent) mFilter.silenceByDefault();
    for (const std::string& rule : mOptions.rules) {
        if (!mFilter.addRule(rule, &error)) {
            note(mErrFd, "%s", error.c_str());
            return false;
        }
    }
    for (int pid : mOptions.pids)
        mFilter.addPid(pid);
    for (int tid : mOptions.tids)
        mFilter.addTid(tid);
    if (mOptions.hasRegex && !mFilter.setRegex(mOptions.regex, &error)) {
        note(mErrFd, "%s", error.c_str());
        return false;
    }
    mFiltering = mOptions.silent || !mOptions.rules.empty() || !mOptions.pids.empty() ||
                 !mOptions.tids.empty() || mOptions.hasRegex || !mOptions.since.empty() ||
                 !mOptions.until.empty() || !mOptions.around.empty();
    return setTimeRules(mOptions, mSources, &mFilter, mErrFd);
}

void Run::visit(const LogLine& line, const LineStream& stream) {
    if (line.priority == 'E' && mHasMainLog && mHasCamera) {
        if (line.fromMainLog) {
            mMirrors.noteMainError(line);
        } else if (mMirrors.takeCameraCopy(line)) {
            ++mIrregular.mirrorCopies;
            return;
        }
    }
    if (mOptions.health || mOptions.stats) mHealth.add(line, stream.index());
    if (mFiltering && !mFilter.accepts(line)) return;
    if (mOptions.stats) {
        mStats.add(line);
        return;
    }
    if (mOptions.health) return;
    show(line, stream);
}

void Run::show(const LogLine& line, const LineStream& stream) {
    if (done()) return;
    if (!mHoldingTail) {
        // A write may wait on a slow reader, and a mapped file may be cut meanwhile: the
        // wait comes before the line's bytes are copied, and a line cut away is not shown.
        const size_t worst = mOptions.format == Format::kJson
                                     ? (line.raw.size() + stream.name().size()) * 6 + kFormatSlack
                                     : line.raw.size() + kFormatSlack;
        if (mOut.room() < worst) {
            mOut.flush();
            if (stream.headGone(true)) return;
        }
        ++mShown;
        mFormatter.write(mOut, line, stream.name());
        return;
    }
    ++mShown;
    // The last N lines of the dump, formatted now: their bytes may be gone when it ends.
    mScratch.clear();
    {
        Output into(&mScratch);
        mFormatter.write(into, line, stream.name());
    }
    if (mTail.size() == mOptions.tail) {
        mTail.front().swap(mScratch);
        mTail.push_back(std::move(mTail.front()));
        mTail.pop_front();
    } else {
        mTail.push_back(mScratch);
    }
}

void Run::flushTail() {
    if (!mHoldingTail) return;
    for (const std::string& line : mTail)
        mOut.append(line);
    mTail.clear();
    mHoldingTail = false;
    // -m counts what is shown: the held lines only.
    mShown = std::min<uint64_t>(mShown, mOptions.tail);
}

void Run::mergeAll() {
    std::vector<LineStream*> streams;
    for (auto& source : mSources)
        streams.push_back(&source->stream());
    mergeStreams(streams, localNow(), &mIrregular,
                 [this](const LogLine& line, const LineStream& stream) { visit(line, stream); });
}

void Run::dump() {
    // Large dumps of several files are parsed ahead on worker threads.
    std::vector<LineStream*> camera;
    size_t bytes = 0;
    bool streamed = false;
    for (auto& source : mSources) {
        if (source->stream().mainLog()) continue;
        streamed = streamed || source->streamed();
        camera.push_back(&source->stream());
        bytes += source->stream().data().size();
    }
    const unsigned cores = std::thread::hardware_concurrency();
    if (camera.size() < 2 || bytes < kMinPrescanBytes || cores < 2 || streamed) {
        mergeAll();
        return;
    }
    const bool allFields =
            mFiltering || mOptions.stats || mOptions.health || mOptions.format != Format::kCamera;
    const bool mirrors = mHasMainLog && mHasCamera;
    for (LineStream* stream : camera) {
        stream->setFieldsNeeded(allFields ? LineStream::Fields::kAll
                                : mirrors ? LineStream::Fields::kErrors
                                          : LineStream::Fields::kNone);
    }
    Prescanner prescanner(camera, static_cast<int>(std::min(cores - 1, kMaxPrescanWorkers)));
    mergeAll();
    prescanner.finish(&mIrregular);
}

int Run::finish() {
    if (mOptions.stats) mStats.print(mOut);
    if (mOptions.stats || mOptions.health) {
        mHealth.print(mOut, mOptions.pids);
    }
    const bool written = mOut.flush();
    // What was not shown as read, named only when it happened.
    const std::pair<uint64_t, const char*> counts[] = {
            {mIrregular.foreignLines, "foreign line(s) skipped"},
            {mIrregular.tornShown, "torn last line(s) shown"},
            {mIrregular.tornSkipped, "torn last line(s) skipped"},
            {mIrregular.nulBytes, "NUL padding byte(s) skipped"},
            {mIrregular.cutLines, "line(s) longer than 1 MiB cut"},
            {mFormatter.invalidUtf8Lines(), "line(s) with invalid UTF-8 shown with U+FFFD"},
    };
    std::string summary;
    for (const auto& [count, what] : counts) {
        if (count == 0) continue;
        if (!summary.empty()) summary += ", ";
        summary += std::to_string(count) + " " + what;
    }
    if (!summary.empty()) note(mErrFd, "%s", summary.c_str());
    for (const auto& source : mSources) {
        if (!source->abandoned().empty()) {
            note(mErrFd, "%s: %s", source->path().c_str(), source->abandoned().c_str());
        }
    }
    if (!written) {
        note(mErrFd, "cannot write the output: %s", strerror(mOut.error()));
        return 1;
    }
    return 0;
}

int Run::run() {
    // The main log first: at equal times its line comes before a camera line, so that a
    // mirrored error's main copy is seen before its camera copy.
    std::string mainLog;
    bool mainLogRequired = false;
    const bool mainWanted = mOptions.buffers != Buffers::kCamera;
    if (mainWanted && mOptions.mainLogGiven) {
        mainLog = mOptions.mainLog;
        mainLogRequired = true;
    } else if (mainWanted && !mOptions.noMainLog) {
        const char* env = getenv("KESU_MAIN_LOG");
        if (env != nullptr) mainLog = env;
    }
    if (!mainLog.empty()) {
        if (mainLog != "-") mSingles.emplace_back(mainLog, true);
        if (mainLogRequired || mainLog == "-") {
            if (!addSource(mainLog, true)) return 1;
        } else if (access(mainLog.c_str(), F_OK) == 0) {
            if (!addSource(mainLog, true)) return 1;
        }
    }
    const bool cameraWanted = mOptions.buffers != Buffers::kMain;
    if (cameraWanted) {
        for (const std::string& file : mOptions.files) {
            if (!addSource(file, false)) return 1;
            if (file != "-") mSingles.emplace_back(file, false);
        }
        mDirs = mOptions.dirs;
    }
    const bool defaultDir = cameraWanted && mOptions.dirs.empty() && mOptions.files.empty();
    if (defaultDir) mDirs.push_back(kesu::cameraLogFolder());
    for (const std::string& dir : mDirs) {
        std::vector<std::string> paths;
        std::string error;
        if (!listCameraLogs(dir, &paths, &error)) {
            if (defaultDir && errno == ENOENT) {
                if (mOptions.follow) {
                    // cameralogd makes it at its start: followed from then on.
                    note(mErrFd, "no camera log folder %s yet; waiting for cameralogd to make it",
                         dir.c_str());
                    continue;
                }
                note(mErrFd,
                     "no camera log folder %s: has cameralogd run with this "
                     "KESU_DEVICE_DIR?",
                     dir.c_str());
                if (mSources.empty()) return 1;
                continue;
            }
            note(mErrFd, "cannot read %s", error.c_str());
            return 1;
        }
        const bool health = mOptions.health || mOptions.stats;
        for (const std::string& path : paths) {
            const int index = mNextIndex;
            if (!addSource(path, false)) return 1;
            kesu::CameraLogFileName name;
            const std::string base = path.substr(path.rfind('/') + 1);
            bool compressed = false;
            if (health && parsePieceName(base.c_str(), &name, &compressed))
                mHealth.addPiece(index, static_cast<int>(name.pid), name.piece);
        }
        // What cameralogd recorded of this folder's text.
        if (health) mHealth.setFolderRead();
        std::string eventsError;
        if (health && !mHealth.readEventsFiles(dir, &eventsError)) {
            note(mErrFd, "cannot read %s", eventsError.c_str());
            return 1;
        }
    }
    for (const std::string& path : mOptions.daemonLogs) {
        std::string error;
        if (!mHealth.readDaemonLog(path, localNow(), &error)) {
            note(mErrFd, "cannot read %s", error.c_str());
            return 1;
        }
    }
    if (!setUpFilter()) return 2;
    mHealth.setMainLogRead(mHasMainLog);

    mHoldingTail = mOptions.tail > 0 && !mOptions.stats && !mOptions.health;
    const Tail tail = mOptions.follow ? Tail::kPending : Tail::kFinal;
    for (auto& source : mSources)
        source->streamAll(tail);
    if (!mOptions.follow) {
        dump();
        flushTail();
        return finish();
    }
    mergeAll();
    flushTail();
    for (auto& source : mSources)
        source->keepUnread();
    return follow();
}

int runCamlogcat(const Options& options, int outFd, int errFd) {
    return Run(options, outFd, errFd).run();
}

}  // namespace camlogcat
