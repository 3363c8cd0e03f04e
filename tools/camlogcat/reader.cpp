/*
 * Opens the log files, feeds them to one merge by time and passes each merged line through a
 * mirror check and the filter to the formatter or the statistics. A dump hands over each file's
 * full text once. Following repeats a cycle instead: read what was added, hand it to the streams,
 * merge, keep the unfinished rest. Sources are opened before the filter is set up, because a time
 * given without a year is resolved from their first lines. Damage counts gather over the whole run
 * and are summed up on the error descriptor at the end.
 */
#include "reader.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kesu/device_dir.h"
#include "prescan.h"

namespace camlogcat {

namespace {

// Largest read of one followed file in one round, so that a burst cannot take all memory.
constexpr size_t kMaxReadPerRound = 64 << 20;
// How long main log errors wait for their camera copy: it comes right after them in a
// dump, but only when its buffer is saved when following.
constexpr Micros kDumpMirrorWindow = 2 * kMirrorDelay;
// Long because the two copies of an error can reach a follower in quite different rounds.
constexpr Micros kFollowMirrorWindow = 3600 * kMicrosPerSecond;
// Dumps of at least this much camera log text are parsed ahead on worker threads.
constexpr size_t kMinPrescanBytes = 8 << 20;
constexpr unsigned kMaxPrescanWorkers = 8;

// The attribute lets the compiler check the arguments against the format, as it does for printf
// itself.
void note(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(int fd, const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the full message would have had, so it is capped at what the
    // buffer holds. A message of 5000 characters is cut to 4094, and the newline then replaces the
    // terminating NUL at index 4094.
    size_t length = std::min(static_cast<size_t>(n), sizeof(line) - 2);
    line[length++] = '\n';
    std::string text = "camlogcat: " + std::string(line, length);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A message that cannot be written is dropped, since there is no other place to report it.
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

// Builds the time from the local calendar fields, not from the epoch value, so that it compares
// with times made by makeTime from the fields of a log line.
Micros localNow() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    return makeTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000));
}

bool isCameraLogName(const char* name) {
    static constexpr char kPrefix[] = "cameralog-";
    static constexpr char kSuffix[] = ".log";
    const size_t length = strlen(name);
    // The strict comparison asks for at least one character between prefix and suffix:
    // "cameralog-.log" (14 characters) is refused, "cameralog-7.log" (15) is taken.
    return length > sizeof(kPrefix) - 1 + sizeof(kSuffix) - 1 &&
           strncmp(name, kPrefix, sizeof(kPrefix) - 1) == 0 &&
           strcmp(name + length - (sizeof(kSuffix) - 1), kSuffix) == 0;
}

// The cameralog-*.log regular files of `dir`, by the number in their name (the pid), then
// by name. False, with *error set, when the folder cannot be read.
bool listCameraLogs(const std::string& dir, std::vector<std::string>* paths, std::string* error) {
    DIR* list = opendir(dir.c_str());
    if (list == nullptr) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    std::vector<std::pair<unsigned long long, std::string>> found;
    while (dirent* entry = readdir(list)) {
        if (!isCameraLogName(entry->d_name)) continue;
        struct stat st {};
        // Symbolic links are judged as links and so skipped, as is an entry that vanished after
        // readdir returned it.
        if (fstatat(dirfd(list), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        // The 10 skips the prefix, and strtoull stops at the first character that is not a digit.
        // Sorting by the number puts 9 before 10, which sorting by name would not; a name without
        // digits there counts as 0.
        found.emplace_back(strtoull(entry->d_name + 10, nullptr, 10), entry->d_name);
    }
    closedir(list);
    std::sort(found.begin(), found.end());
    // Cleared only on success: when the folder cannot be read, the caller's list stays as it was.
    paths->clear();
    for (const auto& f : found)
        paths->push_back(dir + "/" + f.second);
    return true;
}

}  // namespace

// ---- Source ----

Source::~Source() {
    // Each is checked by itself because a Source whose open() failed halfway is destroyed too.
    if (mMap != nullptr) munmap(const_cast<char*>(mMap), mMapSize);
    if (mFd >= 0) close(mFd);
}

bool Source::open(std::string* error) {
    mFd = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (mFd < 0 || fstat(mFd, &st) != 0) {
        *error = mPath + ": " + strerror(errno);
        return false;
    }
    // Opening a folder for reading succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) {
        *error = mPath + ": " + strerror(EISDIR);
        return false;
    }
    // Kept to tell later, in replaced(), whether the path still leads to this file.
    mDev = st.st_dev;
    mIno = st.st_ino;
    if (S_ISREG(st.st_mode)) {
        mMapSize = static_cast<size_t>(st.st_size);
        // The mapping covers the size seen here, and readMore() goes on at exactly that offset. Of
        // a file with 5000 bytes, the mapping holds bytes 0 to 4999 and the next read starts at
        // 5000.
        mOffset = st.st_size;
        // mmap refuses a length of zero. An empty file is therefore left unmapped, and useAll()
        // hands over the empty mHeld.
        if (mMapSize == 0) return true;
        void* map = mmap(nullptr, mMapSize, PROT_READ, MAP_PRIVATE, mFd, 0);
        if (map != MAP_FAILED) {
            madvise(map, mMapSize, MADV_SEQUENTIAL);
            mMap = static_cast<const char*>(map);
            return true;
        }
        mMapSize = 0;
        // Nothing has been taken yet, and the loop below counts the offset up from the start
        // again.
        mOffset = 0;
    }
    // A pipe or anything else that cannot be mapped: read it to its end.
    char chunk[1 << 16];
    // On a pipe this blocks until the last writer closes it, so a source of that kind is complete
    // before anything is merged.
    for (;;) {
        const ssize_t n = read(mFd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = mPath + ": " + strerror(errno);
            return false;
        }
        if (n == 0) break;
        mHeld.append(chunk, static_cast<size_t>(n));
        mOffset += n;
    }
    return true;
}

void Source::useAll(bool final) {
    // The text is in one place at a time: in the mapping from open() until the first keepUnread(),
    // in mHeld otherwise.
    if (mMap != nullptr) {
        mStream.setData(std::string_view(mMap, mMapSize), final);
    } else {
        mStream.setData(mHeld, final);
    }
}

// Moves a source from the mapping to the growing buffer. With 5000 bytes mapped and 4980 consumed,
// the last 20 go to mHeld while mOffset stays 5000, so the next bytes read join directly onto the
// partial line. The copy has to be made before munmap.
void Source::keepUnread() {
    const size_t used = mStream.consumed();
    if (mMap != nullptr) {
        mHeld.assign(mMap + used, mMapSize - used);
        munmap(const_cast<char*>(mMap), mMapSize);
        mMap = nullptr;
        mMapSize = 0;
    } else {
        mHeld.erase(0, used);
    }
    // The bytes the stream was reading have been unmapped or shifted, so it gets empty data until
    // the next useAll().
    mStream.setData(std::string_view(), false);
}

bool Source::readMore(std::string* noteText) {
    struct stat st {};
    // Only regular files grow here; a pipe was already read to its end in open().
    if (mFd < 0 || fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size < mOffset) {
        *noteText = mPath + " got shorter; reading it again from its start";
        mOffset = 0;
        // The partial line held belongs to the old content and must not be joined to the new
        // start.
        mHeld.clear();
    }
    bool more = false;
    size_t budget = kMaxReadPerRound;
    char chunk[1 << 16];
    while (budget > 0) {
        // pread leaves the descriptor's own position alone, so mOffset is the one record of how
        // far the file was read. The budget allows 1024 full chunks of 64 KiB; what lies beyond
        // waits for the next round.
        const ssize_t n = pread(mFd, chunk, std::min(sizeof(chunk), budget), mOffset);
        if (n < 0 && errno == EINTR) continue;
        // The end of the file and a read error both end the round; bytes already appended are
        // kept.
        if (n <= 0) break;
        mHeld.append(chunk, static_cast<size_t>(n));
        mOffset += n;
        budget -= static_cast<size_t>(n);
        more = true;
    }
    return more;
}

bool Source::replaced() const {
    struct stat st {};
    if (stat(mPath.c_str(), &st) != 0) return true;
    // Both are compared because an inode number is unique only within its device. The descriptor
    // still open keeps the old inode from being reused, so a new file cannot pass for the old one.
    return st.st_dev != mDev || st.st_ino != mIno;
}

// ---- the run ----

namespace {

// One run from parsed options to exit status. It keeps a reference to the options, which must
// outlive it.
class Run {
  public:
    Run(const Options& options, int outFd, int errFd)
        : mOptions(options),
          mErrFd(errFd),
          mOut(outFd),
          mFormatter(options.format, useColor(options, outFd)),
          mMirrors(options.follow ? kFollowMirrorWindow : kDumpMirrorWindow) {}

    int run();

  private:
    // An explicit choice wins over the environment. With automatic colour, NO_COLOR counts only
    // when it is set to something other than an empty string.
    static bool useColor(const Options& options, int fd) {
        if (options.color == ColorWhen::kAlways) return true;
        if (options.color == ColorWhen::kNever) return false;
        const char* noColor = getenv("NO_COLOR");
        return isatty(fd) == 1 && (noColor == nullptr || noColor[0] == '\0');
    }
    bool setUpFilter();
    bool addSource(const std::string& path, bool mainLog);
    void visit(const LogLine& line, const LineStream& stream);
    void mergeAll();
    void dump();
    int follow();
    void scanDirs();
    int finish();

    const Options& mOptions;
    int mErrFd;
    Output mOut;
    LineFormatter mFormatter;
    Filter mFilter;
    Stats mStats;
    MirrorIndex mMirrors;
    Damage mDamage;
    // Both flags are set when a source of their kind opens and are not reset when one is dropped,
    // so the mirror check stays on while a replaced file is away.
    bool mHasMainLog = false;
    bool mHasCamera = false;
    bool mFiltering = false;         // any filter given: lines are checked one by one
    std::vector<std::string> mDirs;  // folders whose cameralog-*.log files are read
    // Files named one by one (and whether each is the main log): picked up again when
    // followed after they were replaced or first appear.
    std::vector<std::pair<std::string, bool>> mSingles;
    // Held by pointer so that the stream addresses given to the merge and the workers do not
    // depend on the vector's storage.
    std::vector<std::unique_ptr<Source>> mSources;
    int mNextIndex = 0;
};

bool Run::addSource(const std::string& path, bool mainLog) {
    auto source = std::make_unique<Source>(path, mNextIndex++, mainLog);
    std::string error;
    if (!source->open(&error)) {
        note(mErrFd, "cannot read %s", error.c_str());
        return false;
    }
    (mainLog ? mHasMainLog : mHasCamera) = true;
    mSources.push_back(std::move(source));
    return true;
}

// Needs the sources to be open already. False ends the run with status 2.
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
                 !mOptions.until.empty();
    // A time without a year takes the year that puts it nearest the first camera line.
    Micros reference = 0;
    bool haveReference = false;
    for (auto& source : mSources) {
        if (source->stream().mainLog()) continue;
        source->useAll(true);
        // Thrown away because run() calls useAll() again and the merge counts the same damage
        // then; counting it here too would double it.
        Damage ignored;
        if (source->stream().next(&ignored) &&
            (!haveReference || source->stream().head().time < reference)) {
            reference = source->stream().head().time;
            haveReference = true;
        }
    }
    // Without any camera line the current time is the best anchor for the year.
    if (!haveReference) reference = localNow();
    for (const auto& [text, isSince] :
         {std::pair<const std::string&, bool>{mOptions.since, true}, {mOptions.until, false}}) {
        if (text.empty()) continue;
        bool needsYear = false;
        Micros time = 0;
        MainStamp stamp;
        if (!parseTimeRule(text, &needsYear, &time, &stamp)) {
            note(mErrFd,
                 "%s: not a time: '%s' (use 'YYYY-MM-DD HH:MM:SS[.ffffff]' or "
                 "'MM-DD HH:MM:SS[.mmm]')",
                 isSince ? "--since" : "--until", text.c_str());
            return false;
        }
        // Each value gets its own resolver, so --until does not depend on --since. With a first
        // camera line at 2024-12-31 23:50, '01-01 00:10:00' falls in 2025, twenty minutes later,
        // not a year earlier.
        if (needsYear) time = YearResolver(reference).resolve(stamp);
        if (isSince) {
            mFilter.setSince(time);
        } else {
            mFilter.setUntil(time);
        }
    }
    return true;
}

void Run::visit(const LogLine& line, const LineStream& stream) {
    // Comes before the filter so that a main log error is noted even if the filter then hides it;
    // its camera copy is dropped all the same. With only one kind of log there can be no pair, and
    // the lookup is skipped.
    if (line.priority == 'E' && mHasMainLog && mHasCamera) {
        if (line.fromMainLog) {
            mMirrors.noteMainError(line);
        } else if (mMirrors.takeCameraCopy(line)) {
            ++mDamage.mirrorCopies;
            return;
        }
    }
    if (mFiltering && !mFilter.accepts(line)) return;
    // Statistics replace the lines: nothing is written until finish() prints the table.
    if (mOptions.stats) {
        mStats.add(line);
        return;
    }
    mFormatter.write(mOut, line, stream.name());
}

// Lines are in time order only within one call. When following, a line read in a later round comes
// after those already written, even if its time is earlier.
void Run::mergeAll() {
    std::vector<LineStream*> streams;
    for (auto& source : mSources)
        streams.push_back(&source->stream());
    mergeStreams(streams, localNow(), &mDamage,
                 [this](const LogLine& line, const LineStream& stream) { visit(line, stream); });
}

void Run::dump() {
    // Large dumps of several files are parsed ahead on worker threads.
    std::vector<LineStream*> camera;
    size_t bytes = 0;
    for (auto& source : mSources) {
        if (source->stream().mainLog()) continue;
        camera.push_back(&source->stream());
        bytes += source->stream().data().size();
    }
    const unsigned cores = std::thread::hardware_concurrency();
    // A single stream or little text does not repay the threads. hardware_concurrency may return 0
    // when it cannot tell, which also leads to the plain merge.
    if (camera.size() < 2 || bytes < kMinPrescanBytes || cores < 2) {
        mergeAll();
        return;
    }
    // Plain camera output copies the bytes of a line, so its fields are needed only by a filter,
    // the statistics or another format. The mirror check looks at errors alone, hence the middle
    // setting.
    const bool allFields = mFiltering || mOptions.stats || mOptions.format != Format::kCamera;
    const bool mirrors = mHasMainLog && mHasCamera;
    for (LineStream* stream : camera) {
        stream->setFieldsNeeded(allFields ? LineStream::Fields::kAll
                                : mirrors ? LineStream::Fields::kErrors
                                          : LineStream::Fields::kNone);
    }
    // One core is left to the merging thread: 4 cores give 3 workers, 16 give the maximum of 8.
    Prescanner prescanner(camera, static_cast<int>(std::min(cores - 1, kMaxPrescanWorkers)));
    mergeAll();
    // What the workers skipped reaches mDamage only here, so this has to come before the summary
    // is printed.
    prescanner.finish(&mDamage);
}

// Looks for paths without an open source, in every round of following. A single file that does not
// exist and a folder that cannot be read are passed over silently, as they would otherwise be
// reported each round.
void Run::scanDirs() {
    std::vector<std::pair<std::string, bool>> candidates;
    for (const auto& single : mSingles) {
        if (access(single.first.c_str(), F_OK) == 0) candidates.push_back(single);
    }
    for (const std::string& dir : mDirs) {
        std::vector<std::string> paths;
        std::string error;
        if (!listCameraLogs(dir, &paths, &error)) continue;
        for (const std::string& path : paths)
            candidates.emplace_back(path, false);
    }
    for (const auto& candidate : candidates) {
        const std::string& path = candidate.first;
        const bool mainLog = candidate.second;
        {
            // A replaced file loses its source at the end of a round, so its path is unknown here
            // in the next one and is opened afresh.
            const bool known = std::any_of(mSources.begin(), mSources.end(),
                                           [&](const auto& s) { return s->path() == path; });
            if (known) continue;
            auto source = std::make_unique<Source>(path, mNextIndex++, mainLog);
            std::string openError;
            if (!source->open(&openError)) {
                note(mErrFd, "cannot read %s", openError.c_str());
                continue;
            }
            // Everything it holds is new: read it as followed data from its start.
            source->useAll(false);
            // Nothing has been consumed yet, so this copies the whole content into mHeld, where
            // readMore() can append to it.
            source->keepUnread();
            (mainLog ? mHasMainLog : mHasCamera) = true;
            mSources.push_back(std::move(source));
        }
    }
}

// Expects that the existing content was merged and keepUnread() called on each source.
int Run::follow() {
    // SIGINT, SIGTERM and SIGHUP end the loop after one last round, so that what the files
    // hold is written out and the summary printed.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    int signalFd = -1;
    // The signals must be blocked first, or their default action would end the process before
    // signalfd could deliver them. If no descriptor can be had they are unblocked, so that they
    // still stop the program.
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) == 0) {
        signalFd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFd < 0) sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    }
    const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd < 0) {
        note(mErrFd, "inotify: %s; looking for changes every second instead", strerror(errno));
    } else {
        std::vector<std::string> watched = mDirs;
        for (const auto& source : mSources) {
            const std::string& path = source->path();
            const size_t slash = path.rfind('/');
            // The folder is watched, not the file, so that a new file under the same name is
            // noticed: "a/b.log" gives "a", "/b.log" gives "/", "b.log" gives ".".
            watched.push_back(slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : path.substr(0, slash));
        }
        std::sort(watched.begin(), watched.end());
        watched.erase(std::unique(watched.begin(), watched.end()), watched.end());
        for (const std::string& dir : watched) {
            if (inotify_add_watch(inotifyFd, dir.c_str(),
                                  IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
                note(mErrFd, "cannot watch %s: %s", dir.c_str(), strerror(errno));
            }
        }
    }
    for (;;) {
        // Shows the lines of the previous round, or of the first merge, before waiting. A failed
        // write ends the loop, and finish() turns it into status 1.
        if (!mOut.flush()) break;
        // A negative descriptor is ignored by poll. The timeout also catches changes that
        // inotify does not report (a network file system, a folder that did not exist yet).
        struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
        const int ready = poll(fds, 2, 1000);
        // An interrupted poll counts as an ordinary round; revents was set to 0 above, so it is
        // not taken for a stop.
        if (ready < 0 && errno != EINTR) {
            note(mErrFd, "poll: %s", strerror(errno));
            break;
        }
        // Stopping: one more round reads what the files hold by now.
        const bool stopping = signalFd >= 0 && (fds[0].revents & POLLIN) != 0;
        if (inotifyFd >= 0) {
            alignas(struct inotify_event) char events[8192];
            // The events serve only to wake the loop, since each round checks all files anyway.
            // They must be drained, or poll would return at once from then on; the descriptor does
            // not block, so the read fails when none are left.
            while (read(inotifyFd, events, sizeof(events)) > 0) {
            }
        }
        scanDirs();
        for (auto& source : mSources) {
            std::string text;
            // All reading is done before useAll(), because appending may move the buffer that a
            // stream looks at.
            source->readMore(&text);
            if (!text.empty()) note(mErrFd, "%s", text.c_str());
        }
        for (auto& source : mSources)
            source->useAll(false);
        mergeAll();
        // Files removed (the service keeps its folder within --max-bytes) or replaced:
        // what was read of them stays shown; the path is picked up anew when it returns.
        for (auto it = mSources.begin(); it != mSources.end();) {
            (*it)->keepUnread();
            // Checked after the merge, so that what this round read from a removed file is shown
            // before its source goes.
            if ((*it)->replaced()) {
                it = mSources.erase(it);
            } else {
                ++it;
            }
        }
        if (stopping) break;
    }
    if (inotifyFd >= 0) close(inotifyFd);
    if (signalFd >= 0) close(signalFd);
    return finish();
}

int Run::finish() {
    // The table goes through the same output as the lines, so it has to be printed before the
    // flush whose result decides the status.
    if (mOptions.stats) mStats.print(mOut);
    const bool written = mOut.flush();
    // What was not shown as read, named only when it happened.
    const std::pair<uint64_t, const char*> counts[] = {
            {mDamage.foreignLines, "foreign line(s) skipped"},
            {mDamage.tornShown, "torn last line(s) shown"},
            {mDamage.tornSkipped, "torn last line(s) skipped"},
            {mDamage.nulBytes, "NUL padding byte(s) skipped"},
            {mFormatter.invalidUtf8Lines(), "line(s) with invalid UTF-8 shown with U+FFFD"},
    };
    std::string summary;
    for (const auto& [count, what] : counts) {
        // One torn line shown and 512 padding bytes give "1 torn last line(s) shown, 512 NUL
        // padding byte(s) skipped"; with all counts at zero no summary appears.
        if (count == 0) continue;
        if (!summary.empty()) summary += ", ";
        summary += std::to_string(count) + " " + what;
    }
    if (!summary.empty()) note(mErrFd, "%s", summary.c_str());
    if (!written) {
        note(mErrFd, "cannot write the output: %s", strerror(mOut.error()));
        return 1;
    }
    return 0;
}

// Returns 0 on success, 1 when a source cannot be read or the output not written, and 2 when a
// filter option is wrong.
int Run::run() {
    // The main log first: at equal times its line comes before a camera line, so that a
    // mirrored error's main copy is seen before its camera copy.
    std::string mainLog;
    bool mainLogRequired = false;
    if (mOptions.mainLogGiven) {
        mainLog = mOptions.mainLog;
        mainLogRequired = true;
    } else if (!mOptions.noMainLog) {
        const char* env = getenv("KESU_MAIN_LOG");
        if (env != nullptr) mainLog = env;
    }
    if (!mainLog.empty()) {
        // Remembered even if the file is missing, so that following picks it up once it appears.
        mSingles.emplace_back(mainLog, true);
        if (mainLogRequired) {
            if (!addSource(mainLog, true)) return 1;
        } else if (access(mainLog.c_str(), F_OK) == 0) {
            if (!addSource(mainLog, true)) return 1;
        }
    }
    for (const std::string& file : mOptions.files) {
        if (!addSource(file, false)) return 1;
        mSingles.emplace_back(file, false);
    }
    mDirs = mOptions.dirs;
    // The default folder is used only when neither files nor folders were named; a main log alone
    // does not replace it.
    const bool defaultDir = mOptions.dirs.empty() && mOptions.files.empty();
    if (defaultDir) mDirs.push_back(kesu::deviceDir() + "/cameralog");
    for (const std::string& dir : mDirs) {
        std::vector<std::string> paths;
        std::string error;
        if (!listCameraLogs(dir, &paths, &error)) {
            if (defaultDir && errno == ENOENT) {
                note(mErrFd,
                     "no camera log folder %s: has cameralogd run with this "
                     "KESU_DEVICE_DIR?",
                     dir.c_str());
                // A missing default folder is fatal only if there is nothing else to read. When
                // following, scanDirs() finds its files once it exists.
                if (mSources.empty() && !mOptions.follow) return 1;
                continue;
            }
            note(mErrFd, "cannot read %s", error.c_str());
            return 1;
        }
        for (const std::string& path : paths) {
            if (!addSource(path, false)) return 1;
        }
    }
    if (!setUpFilter()) return 2;

    // Set anew because setUpFilter() already took the first line of each camera stream. When
    // following, the data is not final, so an unfinished last line can wait for its rest.
    for (auto& source : mSources)
        source->useAll(!mOptions.follow);
    if (!mOptions.follow) {
        dump();
        return finish();
    }
    mergeAll();
    for (auto& source : mSources)
        source->keepUnread();
    return follow();
}

}  // namespace

int runCamlogcat(const Options& options, int outFd, int errFd) {
    return Run(options, outFd, errFd).run();
}

}  // namespace camlogcat
