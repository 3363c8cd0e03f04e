#include "run.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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
      mFormatter(options.style, useColor(options, outFd)),
      mMirrors(options.follow ? kFollowMirrorWindow : kDumpMirrorWindow) {}

bool Run::addSource(const std::string& path, bool mainLog, bool raw, int* index) {
    // A file named twice (by two paths, or by --file and in a folder given too) is read
    // once, so that its lines are shown once.
    struct stat file {};
    if (path != "-" && stat(path.c_str(), &file) == 0) {
        for (const auto& known : mSources) {
            if (!known->isFile(file.st_dev, file.st_ino)) continue;
            if (index != nullptr) *index = known->stream().index();
            return true;
        }
    }
    if (index != nullptr) *index = mNextIndex;
    auto source = std::make_unique<Source>(path, mNextIndex++, mainLog);
    if (raw) source->stream().setRawMainLog();
    std::string error;
    if (!source->open(&error, mOptions.follow)) {
        note(mErrFd, "cannot read %s", error.c_str());
        return false;
    }
    (mainLog ? mHasMainLog : mHasCamera) = true;
    // A camera log file is its writer's by its name: the service names it by the caller's
    // credentials, whatever pid its lines claim.
    kesu::CameraLogFileName name;
    const size_t slash = path.rfind('/');
    if (!mainLog && kesu::parseCameraLogFileName(
                            path.c_str() + (slash == std::string::npos ? 0 : slash + 1), &name)) {
        source->stream().setFilePid(static_cast<int>(name.pid));
    }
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
    for (int uid : mOptions.uids)
        mFilter.addUid(uid);
    if (mOptions.hasRegex && !mFilter.setRegex(mOptions.regex, &error)) {
        note(mErrFd, "%s", error.c_str());
        return false;
    }
    mFiltering = mOptions.silent || !mOptions.rules.empty() || !mOptions.pids.empty() ||
                 !mOptions.tids.empty() || !mOptions.uids.empty() || mOptions.hasRegex ||
                 !mOptions.since.empty() || !mOptions.until.empty() || !mOptions.around.empty();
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
    // One matcher of held copies for the merged view and the health view.
    const bool health = mOptions.health || mOptions.stats;
    const CopyRole role = health || !mCopies.empty() ? mCopies.see(line) : CopyRole::kNone;
    if (health) mHealth.add(line, stream.index(), role);
    if (role == CopyRole::kSaved) {
        // A held buffer's line that the camera log holds too: shown from there.
        ++mSavedCopies;
        return;
    }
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
        const size_t worst = mOptions.style.format == Format::kJson
                                     ? (line.raw.size() + stream.name().size()) * 6 + kFormatSlack
                                     : line.raw.size() + kFormatSlack;
        if (mOut.room() < worst) {
            mOut.flush();
            if (stream.headGone(true)) return;
        }
        ++mShown;
        appendDivider(mOut, line);
        mFormatter.write(mOut, line, stream.name());
        return;
    }
    ++mShown;
    // The last N lines of the dump, formatted now: their bytes may be gone when it ends.
    mScratch.clear();
    {
        Output into(&mScratch);
        appendDivider(into, line);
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

// -D: logcat's line before the first line of each log, and where the next line comes from
// the other one.
void Run::appendDivider(Output& out, const LogLine& line) {
    if (!mOptions.dividers) return;
    const int buffer = line.fromMainLog ? 0 : 1;
    if (buffer == mLastBuffer) return;
    out.append(mLastBuffer < 0 ? "--------- beginning of " : "--------- switch to ");
    out.append(buffer == 0 ? "main\n" : "camera\n");
    mLastBuffer = buffer;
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
    const bool allFields = mFiltering || mOptions.stats || mOptions.health ||
                           mOptions.style.format != Format::kCamera || !mCopies.empty();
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
            {mIrregular.gluedLines,
             "line(s) not whole inside a file (a cut-off line with the next one after it)"},
            {mSavedCopies, "line(s) copied from a held buffer shown once, from the camera log"},
            {mFormatter.invalidUtf8Lines(), "line(s) with invalid UTF-8 shown with U+FFFD"},
    };
    std::string summary;
    for (const auto& [count, what] : counts) {
        if (count == 0) continue;
        if (!summary.empty()) summary += ", ";
        summary += std::to_string(count) + " " + what;
    }
    if (!summary.empty()) note(mErrFd, "%s", summary.c_str());
    noteUnreadLayouts();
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
    if (!addMainLogs()) return 1;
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
            int index = -1;
            if (!addSource(path, false, false, &index)) return 1;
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
    struct stat output {};
    if (!mOptions.outputFile.empty() && fstat(mOut.fd(), &output) == 0) {
        for (const auto& source : mSources) {
            if (source->isFile(output.st_dev, output.st_ino)) {
                note(mErrFd, "-f %s is one of the files read; write the output elsewhere",
                     mOptions.outputFile.c_str());
                return 2;
            }
        }
    }
    mHealth.setMainLogRead(mHasMainLog);

    mHoldingTail = mOptions.tail > 0 && !mOptions.stats && !mOptions.health;
    const Tail tail = mOptions.follow ? Tail::kPending : Tail::kFinal;
    for (auto& source : mSources)
        source->streamAll(tail);
    if (!mOptions.follow) {
        findHeldCopies();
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

bool Run::addMainLogs() {
    if (mOptions.buffers == Buffers::kCamera) return true;
    struct Main {
        std::string path;
        bool raw;
        bool required;
    };
    std::vector<Main> mains;
    // A logcat rotation set is read whole, oldest first: "main.log.2", "main.log.1",
    // "main.log".
    auto withRotation = [&mains](const std::string& path, bool raw, bool required) {
        if (path != "-") {
            for (const std::string& older : rotatedSiblings(path))
                mains.push_back({older, raw, true});
        }
        mains.push_back({path, raw, required});
    };
    if (mOptions.mainLogGiven) {
        for (const std::string& path : mOptions.mainLogs)
            withRotation(path, false, true);
        for (const std::string& path : mOptions.rawMainLogs)
            withRotation(path, true, true);
    } else if (!mOptions.noMainLog) {
        const char* env = getenv("KESU_MAIN_LOG");
        if (env != nullptr && env[0] != '\0') withRotation(env, false, false);
    }
    std::vector<std::string> added;
    for (const Main& main : mains) {
        if (std::find(added.begin(), added.end(), main.path) != added.end()) continue;
        added.push_back(main.path);
        if (main.path != "-") mSingles.emplace_back(main.path, true);
        if (!main.required && main.path != "-" && access(main.path.c_str(), F_OK) != 0) continue;
        if (!addSource(main.path, true, main.raw)) return false;
    }
    return true;
}

// The copies of held buffers in the main logs that can be read twice (not a stream).
void Run::findHeldCopies() {
    if (!mHasMainLog) return;
    static constexpr std::string_view kMark = ": no service took it back; copying its ";
    for (auto& source : mSources) {
        LineStream& stream = source->stream();
        if (!stream.mainLog() || source->streamed()) continue;
        const std::string_view data = stream.data();
        if (data.find(kMark) == std::string_view::npos) continue;
        LineStream scan(stream.index(), true);
        scan.setData(data, true);
        if (stream.bugreport()) scan.setBugreport();
        IrregularLineCounts ignored;
        while (scan.next(&ignored))
            mCopies.addMainLine(scan.head());
    }
}

// One line for each file of which no line was read, naming what is read; and for the main
// logs whose lines cannot be placed in time, that they keep their order.
void Run::noteUnreadLayouts() {
    for (const auto& source : mSources) {
        const LineStream& stream = source->stream();
        const char* path = source->path().c_str();
        if (stream.parsedLines() == 0 && stream.foreignLines() > 0) {
            if (stream.mainLog()) {
                note(mErrFd,
                     "%s: no line of a main log layout that camlogcat reads: %s; camera log "
                     "lines; logcat's raw layout with --raw-main-log",
                     path, kMainLayoutNames);
            } else {
                note(mErrFd,
                     "%s: no camera log line (YYYY-MM-DD HH:MM:SS.uuuuuu PID TID P TAG: text); "
                     "a device's main log is read with --main-log",
                     path);
            }
            continue;
        }
        if (!stream.mainLog() || !mHasCamera) continue;
        if (stream.mainParser().sawMonotonic()) {
            note(mErrFd,
                 "%s: times since boot (monotonic) cannot be placed beside the camera log's "
                 "times; those lines keep the file's order, after the line before them",
                 path);
        } else if (stream.mainParser().sawUntimed()) {
            note(mErrFd,
                 "%s: a layout without times; its lines keep the file's order, after the "
                 "line before them",
                 path);
        }
    }
}

int runCamlogcat(const Options& given, int outFd, int errFd) {
    Options options = given;
    if (options.keep == Keep::kAuto) {
        // As logcat follows its buffers: a folder that a running cameralogd serves is
        // followed; files alone are dumped.
        std::vector<std::string> folders;
        if (options.buffers != Buffers::kMain) {
            folders = options.dirs;
            if (options.dirs.empty() && options.files.empty())
                folders.push_back(kesu::cameraLogFolder());
        }
        options.follow = std::any_of(folders.begin(), folders.end(), servedByCameralogd);
    }
    int fd = outFd;
    if (!options.outputFile.empty()) {
        // -f FILE: appended to, as logcat does.
        fd = open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY,
                  0644);
        if (fd < 0) {
            note(errFd, "cannot write %s: %s", options.outputFile.c_str(), strerror(errno));
            return 1;
        }
    }
    const int status = Run(options, fd, errFd).run();
    if (fd != outFd) {
        if (close(fd) != 0 && status == 0) {
            note(errFd, "cannot write %s: %s", options.outputFile.c_str(), strerror(errno));
            return 1;
        }
    }
    return status;
}

}  // namespace camlogcat
