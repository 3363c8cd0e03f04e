// The store's pieces and descriptors: opening the folder, appending to a process's current
// piece, refusing planted files, and finding descriptors when the table is full. What goes
// when the folder is over its limit is in log_store_removal.cpp.
#include "log_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <kesu/camera_log_files.h>
#include <kesu/fd_io.h>

#include "event_log.h"
#include "events_file.h"
#include "log_file_tail.h"

namespace cameralogd {

namespace {

// The largest piece number a name can carry.
constexpr uint32_t kLastPiece = 999'999;
// Fresh pieces tried in one append when names are taken by planted files.
constexpr int kFreshPieces = 16;
// When no descriptor is free even after closing the store's own, the open is tried again
// this often for this long: descriptors of calls in flight come back meanwhile.
constexpr auto kRoomRetry = std::chrono::milliseconds(2);
constexpr int kRoomTries = 250;
// Opens of a piece that was removed before it could be checked, before the save gives up.
constexpr int kGoneRetries = 3;

// Errors of an open that mean a file that is not ours sits under the name.
bool plantedError(int error) {
    return error == ELOOP || error == ENXIO || error == EISDIR || error == EACCES ||
           error == EPERM || error == ETXTBSY || error == EEXIST;
}

// Writes `text` and, with `endLine`, a line feed after it. False, with errno set, when a
// write fails; some of the bytes may have been written.
bool writeText(int fd, std::string_view text, bool endLine) {
    if (!text.empty() && !kesu::writeAll(fd, text.data(), text.size())) return false;
    return !endLine || kesu::writeAll(fd, "\n", 1);
}

}  // namespace

bool processRuns(int64_t pid) {
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

LogStore::~LogStore() {
    {
        kesu::MutexLock lock(mMutex);
        mStopping = true;
        mRemoverCv.notify_all();
        mCompressStop = true;
        mCompressCv.notify_all();
        mCompressedCv.notify_all();
    }
    if (mRemover.joinable()) mRemover.join();
    if (mCompressor.joinable()) mCompressor.join();
    reportRemovals("at the stop");
    kesu::MutexLock lock(mMutex);
    for (auto& entry : mProcesses) {
        if (entry.second.fd >= 0) close(entry.second.fd);
    }
    if (mSpareFd >= 0) close(mSpareFd);
    if (mDirFd >= 0) close(mDirFd);
}

void LogStore::setLiveCheck(LiveCheck check) {
    kesu::MutexLock lock(mMutex);
    mLive = check;
}

bool LogStore::open(const std::string& dir, uint64_t maxBytes, std::string* error) {
    std::vector<std::pair<PieceKey, uint64_t>> removals;
    {
        kesu::MutexLock lock(mMutex);
        if (!scanLocked(dir, maxBytes, error)) return false;
        // Earlier runs' files go by the same rule, before anything is served.
        removals = chooseRemovalsLocked();
    }
    unlinkPieces(removals);
    {
        kesu::MutexLock lock(mMutex);
        dropGoneLocked(removals);
    }
    reportRemovals("at start-up");
    mRemover = std::thread([this] { removerLoop(); });
    startCompressor();
    return true;
}

void LogStore::processEnded(int64_t pid) {
    kesu::MutexLock lock(mMutex);
    endProcessLocked(pid);
}

void LogStore::endProcessLocked(int64_t pid) {
    const auto found = mProcesses.find(pid);
    if (found == mProcesses.end()) return;
    found->second.endAfterWrite = found->second.writing;
    if (found->second.writing) return;
    endLocked(pid, found->second);
    // Kept while a removal is under way: its last piece may be chosen and not unlinked yet
    // (dropGoneLocked forgets it then).
    const auto next = mPieces.lower_bound({pid, 0});
    if ((next == mPieces.end() || next->first.first != pid) && !mRemoving) {
        mOverAlone.erase(pid);
        mProcesses.erase(found);
    }
}

void LogStore::endLocked(int64_t pid, Process& process) {
    closeFile(pid, process);
    if (process.life == Life::kEnded) return;
    process.life = Life::kEnded;
    mUnknown.erase(pid);
    for (auto it = mPieces.lower_bound({pid, 0}); it != mPieces.end() && it->first.first == pid;
         ++it) {
        mEndedPieces.emplace(it->second.order, it->first);
    }
}

bool LogStore::liveLocked(int64_t pid) {
    if (mLive != nullptr) return mLive(pid);
    const auto found = mProcesses.find(pid);
    return found == mProcesses.end() ? processRuns(pid) : found->second.life != Life::kEnded;
}

void LogStore::resize(const PieceKey& key, Piece& piece, uint64_t size) {
    mTotal = mTotal - std::min(mTotal, piece.size) + size;
    Process& process = mProcesses[key.first];
    process.bytes = process.bytes - std::min(process.bytes, piece.size) + size;
    piece.size = size;
    if (process.bytes > mMaxBytes) {
        mOverAlone.insert(key.first);
    } else {
        mOverAlone.erase(key.first);
    }
}

void LogStore::reorder(const PieceKey& key, Piece& piece, uint64_t order) {
    if (mEndedPieces.erase({piece.order, key}) != 0) mEndedPieces.emplace(order, key);
    piece.order = order;
}

void LogStore::closeFile(int64_t pid, Process& process) {
    if (process.fd < 0) return;
    close(process.fd);
    process.fd = -1;
    --mOpenFiles;
    mOpenByUse.erase({process.used, pid});
}

void LogStore::touch(int64_t pid, Process& process) {
    if (process.fd >= 0) mOpenByUse.erase({process.used, pid});
    process.used = mNextOrder++;
    if (process.fd >= 0) mOpenByUse.emplace(process.used, pid);
}

bool LogStore::scanLocked(const std::string& dir, uint64_t maxBytes, std::string* error) {
    mDir = dir;
    mMaxBytes = maxBytes;
    mPieceBytes = std::max<uint64_t>(maxBytes / kPiecesPerLimit, 1);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        const rlim_t quarter = limit.rlim_cur / 4;
        mMaxOpen = quarter >= kMostOpenFiles    ? kMostOpenFiles
                   : quarter <= kLeastOpenFiles ? kLeastOpenFiles
                                                : static_cast<size_t>(quarter);
    }
    mDirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mDirFd < 0) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    const int listFd = fcntl(mDirFd, F_DUPFD_CLOEXEC, 0);
    DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (list == nullptr) {
        if (listFd >= 0) close(listFd);
        *error = dir + ": " + strerror(errno);
        return false;
    }
    struct Found {
        PieceKey key;
        uint64_t size;
        struct timespec mtime;
        bool compressed;
    };
    std::vector<Found> found;
    while (dirent* entry = readdir(list)) {
        kesu::CameraLogFileName name;
        bool compressed = false;
        if (!kesu::parseCameraLogFileName(entry->d_name, &name)) {
            PieceKey key;
            if (!scanCompressedLocked(entry->d_name, &key)) continue;
            compressed = true;
            name.pid = key.first;
            name.piece = key.second;
        }
        struct stat st {};
        if (fstatat(mDirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        found.push_back({{name.pid, name.piece},
                         static_cast<uint64_t>(st.st_size),
                         st.st_mtim,
                         compressed});
    }
    closedir(list);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.key < b.key;
    });
    // Both forms of a piece (a stop between the compressor's rename and unlink): the plain
    // one holds the text, the compressed one goes.
    std::set<PieceKey> plain;
    for (const Found& f : found) {
        if (!f.compressed) plain.insert(f.key);
    }
    for (const Found& f : found) {
        if (f.compressed && plain.count(f.key) != 0) {
            const std::string name = kesu::compressedCameraLogFileName(f.key.first, f.key.second);
            unlinkat(mDirFd, name.c_str(), 0);
            continue;
        }
        Piece& piece = mPieces[f.key];
        piece.order = mNextOrder++;
        piece.compressed = f.compressed;
        resize(f.key, piece, f.size);
        Process& process = mProcesses[f.key.first];
        process.piece = std::max(process.piece, f.key.second);
        mUnknown.insert(f.key.first);
    }
    // A process's last piece already compressed: its next text starts the next piece.
    for (auto& entry : mProcesses) {
        const auto last = mPieces.find({entry.first, entry.second.piece});
        if (last != mPieces.end() && last->second.compressed && entry.second.piece < kLastPiece) {
            ++entry.second.piece;
        }
    }
    // A spare descriptor, given up when the table is full so that a piece can be opened.
    mSpareFd = fcntl(mDirFd, F_DUPFD_CLOEXEC, 0);
    return true;
}

uint64_t LogStore::totalBytes() const {
    kesu::MutexLock lock(mMutex);
    return mTotal;
}

void LogStore::closeIdle(int64_t keep, size_t most) {
    // A file being written stays open: its writer holds the descriptor without the lock.
    auto oldest = mOpenByUse.begin();
    while (mOpenFiles > most && oldest != mOpenByUse.end()) {
        const int64_t pid = oldest->second;
        Process& process = mProcesses[pid];
        ++oldest;
        if (pid != keep && !process.writing) closeFile(pid, process);
    }
}

void LogStore::startPiece(int64_t pid, Process& process) {
    closeFile(pid, process);
    if (process.piece < kLastPiece) ++process.piece;
    // The piece it wrote to is complete now.
    mCompressCv.notify_one();
}

int LogStore::openWithRoom(const std::string& name, int64_t pid, int* error) {
    // O_NONBLOCK: a FIFO put in the folder must not stall the service. Read and write: a
    // resumed append reads what the piece ends with.
    constexpr int kFlags =
            O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (int tries = 0;; ++tries) {
        const int fd = openat(mDirFd, name.c_str(), kFlags, 0600);
        if (fd >= 0) {
            if (mSpareFd < 0) mSpareFd = fcntl(mDirFd, F_DUPFD_CLOEXEC, 0);
            return fd;
        }
        *error = errno;
        if ((*error != EMFILE && *error != ENFILE) || tries == kRoomTries) return -1;
        // The table is full: give back what the store holds, then wait for calls in flight
        // to give back theirs.
        closeIdle(pid, 0);
        if (mSpareFd >= 0) {
            close(mSpareFd);
            mSpareFd = -1;
        } else if (tries > 0) {
            const struct timespec pause = {0, std::chrono::nanoseconds(kRoomRetry).count()};
            nanosleep(&pause, nullptr);
        }
    }
}

LogStore::Opened LogStore::openCurrent(int64_t pid, Process& process, int* error) {
    const std::string name = kesu::cameraLogFileName(pid, process.piece);
    if (process.fd >= 0) {
        // Still the file under its name, unless someone removed, moved or replaced it: then
        // whatever the name holds now is opened and checked afresh.
        struct stat held {};
        struct stat named {};
        if (fstat(process.fd, &held) == 0 && held.st_nlink == 1 &&
            fstatat(mDirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            return Opened::kOpen;
        }
        closeFile(pid, process);
    }
    int fd = -1;
    struct stat st {};
    for (int tries = 0;; ++tries) {
        fd = openWithRoom(name, pid, error);
        if (fd < 0) {
            if (!plantedError(*error)) return Opened::kFailed;
            refuse(name, strerror(*error));
            return Opened::kRefused;
        }
        if (fstat(fd, &st) != 0) {
            *error = errno;
            close(fd);
            return Opened::kFailed;
        }
        // Removed between the open and the check (the folder limit, a user): gone, not
        // planted. The name is opened afresh; its text waits for the next save if it keeps
        // going.
        if (st.st_nlink != 0) break;
        close(fd);
        if (tries == kGoneRetries) {
            *error = ENOENT;
            return Opened::kFailed;
        }
    }
    // Only a file of this user with no other name: text must not land in a file that a
    // link planted in the folder makes visible elsewhere.
    const char* unsafe = nullptr;
    if (!S_ISREG(st.st_mode)) {
        unsafe = "not a regular file";
    } else if (st.st_nlink != 1) {
        unsafe = "it has more than one link";
    } else if (st.st_uid != geteuid()) {
        unsafe = "it belongs to another user";
    }
    if (unsafe != nullptr) {
        close(fd);
        refuse(name, unsafe);
        return Opened::kRefused;
    }
    // What this store did not just write itself (an earlier run killed mid-write, a cut that
    // failed) may end in the middle of a line: nothing is appended after a fragment.
    uint64_t size = 0;
    if (!cutToWholeLines(fd, static_cast<uint64_t>(st.st_size), name, &size)) {
        const int cutError = errno;
        close(fd);
        refuse(name, std::string("it ends in the middle of a line and cannot be cut back: ") +
                             strerror(cutError));
        return Opened::kRefused;
    }
    process.fd = fd;
    ++mOpenFiles;
    process.used = mNextOrder++;
    mOpenByUse.emplace(process.used, pid);
    closeIdle(pid, mMaxOpen);
    const PieceKey key{pid, process.piece};
    Piece& piece = mPieces[key];
    resize(key, piece, size);
    if (piece.order == 0) reorder(key, piece, mNextOrder++);
    return Opened::kOpen;
}

void LogStore::refuse(const std::string& name, const std::string& why) {
    // Once per name, so that a planted file cannot flood stderr.
    if (!mRefused.insert(name).second) return;
    logEvent("refusing %s/%s: %s; its process's text goes on in a fresh piece", mDir.c_str(),
             name.c_str(), why.c_str());
    recordEvent(pieceEvent(kesu::event::kRefusedFile, name).add(kesu::event::kWhy, why));
}

void LogStore::lose(const std::string& name, const char* why, int error) {
    // One line per episode of failures, however many appends it spans.
    if (mFailedWrites == 0) {
        logEvent("cannot write %s/%s: %s; text is kept unsaved until writing works again",
                 mDir.c_str(), name.c_str(), why);
        const bool descriptors = error == EMFILE || error == ENFILE;
        kesu::EventRecord failed = pieceEvent(
                descriptors ? kesu::event::kNoDescriptors : kesu::event::kWriteFailed, name);
        recordEvent(failed.add(kesu::event::kWhy, why));
    }
    // Attempts, not bytes: the same unsaved text is offered again at every attempt.
    ++mFailedWrites;
}

bool LogStore::append(pid_t pid, std::string_view text, bool resumed, size_t* kept, bool endLine) {
    if (kept != nullptr) *kept = 0;
    if (text.empty()) return true;
    kesu::MutexLock lock(mMutex);
    Process& process = mProcesses[pid];
    // Written for: it runs (a new process with a pid that ended lives again).
    if (process.life != Life::kClient) {
        for (auto it = mPieces.lower_bound({pid, 0}); it != mPieces.end() && it->first.first == pid;
             ++it) {
            mEndedPieces.erase({it->second.order, it->first});
        }
        mUnknown.erase(pid);
        process.life = Life::kClient;
    }
    // A full piece: the next one. A resumed text first looks for its start at the end of
    // the piece the earlier run wrote it to.
    const auto current = mPieces.find({pid, process.piece});
    if (!resumed && current != mPieces.end() && current->second.size >= mPieceBytes) {
        startPiece(pid, process);
    }
    if (!openPiece(pid, process)) return false;
    touch(pid, process);
    PieceKey key{pid, process.piece};
    Piece* piece = &mPieces[key];
    size_t skipped = 0;
    if (resumed) {
        skipped = alreadySaved(process.fd, piece->size, text);
        if (skipped != 0) {
            logEvent(
                    "%s already holds the first %zu bytes of a buffer of an earlier run; "
                    "saving the rest",
                    kesu::cameraLogFileName(pid, process.piece).c_str(), skipped);
            text.remove_prefix(skipped);
        } else if (piece->size >= mPieceBytes) {
            startPiece(pid, process);
            if (!openPiece(pid, process)) return false;
            key = {pid, process.piece};
            piece = &mPieces[key];
        }
    }
    // The text, and a line feed after it with `endLine`: `total` bytes, written piece by
    // piece while a file size limit stops a piece short.
    const size_t total = text.size() + (endLine ? 1 : 0);
    size_t done = 0;
    bool whole = true;
    for (int fresh = 0; done < total;) {
        const uint64_t before = piece->size;
        const std::string_view rest = text.substr(std::min(done, text.size()));
        const size_t restSize = total - done;
        // The write itself runs without the lock, so that other processes' appends and the
        // remover go on meanwhile; while it runs the file stays open and its piece stays
        // (closeIdle, removals and processEnded leave a process that writes alone).
        process.writing = true;
        const int fd = process.fd;
        lock.unlock();
        const bool wrote = writeText(fd, rest, endLine);
        const int writeError = errno;
        lock.lock();
        process.writing = false;
        piece = &mPieces[key];
        if (wrote) {
            account(key, *piece, restSize);
            done = total;
            if (mFailedWrites != 0) {
                logEvent("writing again in %s; %llu write attempt(s) had failed meanwhile",
                         mDir.c_str(), static_cast<unsigned long long>(mFailedWrites));
                recordEvent(kesu::EventRecord(kesu::event::kWritingAgain)
                                    .addNumber(kesu::event::kCount, mFailedWrites));
                mFailedWrites = 0;
            }
            mCannotGrow = false;
            break;
        }
        const int error = writeError;
        const std::string name = kesu::cameraLogFileName(pid, process.piece);
        // A short write (full disk, file size limit): keep the whole lines that made it and
        // cut the file back to the end of the last of them, so that the next append starts
        // on a line of its own.
        struct stat st {};
        const size_t written =
                fstat(process.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > before
                        ? std::min<size_t>(static_cast<size_t>(st.st_size - before), restSize)
                        : 0;
        size_t lines = 0;
        if (endLine && written == restSize) {
            lines = written;
        } else if (const size_t in = std::min(written, rest.size()); in != 0) {
            const size_t end = rest.rfind('\n', in - 1);
            lines = end == std::string_view::npos ? 0 : end + 1;
        }
        if (lines < written && ftruncate(process.fd, static_cast<off_t>(before + lines)) != 0) {
            logEvent("cannot cut %s/%s back to whole lines: %s", mDir.c_str(), name.c_str(),
                     strerror(errno));
            // Never appended to again as it is: the next open cuts it or moves on.
            closeFile(pid, process);
        } else if (lines < written) {
            recordCut(pid, process.piece, written - lines, "a short write");
        }
        account(key, *piece, lines);
        done += lines;
        // A file size limit ends this piece, not the text: the rest goes on in the next.
        if (error == EFBIG && fresh < kFreshPieces) {
            if (lines == 0 && before == 0) {
                cannotGrow(name);
            } else {
                ++fresh;
                startPiece(pid, process);
                if (!openPiece(pid, process)) {
                    whole = false;
                    break;
                }
                key = {pid, process.piece};
                piece = &mPieces[key];
                continue;
            }
        }
        lose(name, strerror(error), error);
        whole = false;
        break;
    }
    if (kept != nullptr) *kept = skipped + done;
    // An end told while the text was being written takes effect now.
    if (process.endAfterWrite) endProcessLocked(pid);
    if (mTotal > mMaxBytes) {
        mOverLimit = true;
        mRemoverCv.notify_one();
    }
    return whole;
}

void LogStore::account(const PieceKey& key, Piece& piece, size_t bytes) {
    resize(key, piece, piece.size + bytes);
    reorder(key, piece, mNextOrder++);
    mAppended.fetch_add(bytes, std::memory_order_relaxed);
}

bool LogStore::openPiece(int64_t pid, Process& process) {
    int error = 0;
    Opened opened = Opened::kFailed;
    for (int tries = 0; tries < kFreshPieces; ++tries) {
        opened = openCurrent(pid, process, &error);
        if (opened != Opened::kRefused) break;
        startPiece(pid, process);
    }
    if (opened == Opened::kOpen) return true;
    lose(kesu::cameraLogFileName(pid, process.piece),
         opened == Opened::kRefused ? "every fresh piece's name is taken" : strerror(error),
         opened == Opened::kRefused ? 0 : error);
    return false;
}

void LogStore::cannotGrow(const std::string& name) {
    if (mCannotGrow) return;
    mCannotGrow = true;
    logEvent(
            "%s/%s cannot grow at all under the file size limit: a line does not fit in a fresh "
            "piece; its text is kept unsaved until it can be written",
            mDir.c_str(), name.c_str());
}

}  // namespace cameralogd
