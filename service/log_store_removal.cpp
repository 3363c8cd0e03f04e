// The store's retention: which pieces go when the folder is over its limit, the remover
// thread that removes them after the appends that made the folder grow, and the one line
// per episode that says what went.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include <kesu/camera_log_files.h>

#include "event_log.h"
#include "events_file.h"
#include "log_store.h"

namespace cameralogd {

namespace {

// An episode of removals ends once none was needed for this long; a long one is reported
// this often while it lasts.
constexpr std::chrono::seconds kEpisodeQuiet(5);
constexpr std::chrono::seconds kEpisodeReport(60);
// Processes named in one report line at most.
constexpr size_t kReportedProcesses = 16;

// Lower goes first: finished processes' pieces, then live processes' older pieces, then
// the pieces live processes write to.
int tier(const PieceInfo& p) {
    return !p.live ? 0 : !p.current ? 1 : 2;
}

// Adds the lines of piece `name` and the times of its first and last line to `record`, read
// before the piece goes; nothing when it cannot be read.
void addPieceLines(int dirFd, const std::string& name, kesu::EventRecord* record) {
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    constexpr size_t kChunk = 256 << 10;
    constexpr size_t kTimeBytes = 26;
    std::string chunk(kChunk, '\0');
    uint64_t lines = 0;
    uint64_t offset = 0;
    uint64_t lastStart = 0;  // where the last whole line starts
    uint64_t nextStart = 0;  // where the line after the last line feed starts
    for (;;) {
        const ssize_t n = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (const char* p = chunk.data();
             (p = static_cast<const char*>(memchr(p, '\n', chunk.data() + n - p))) != nullptr;
             ++p) {
            ++lines;
            lastStart = nextStart;
            nextStart = offset + static_cast<uint64_t>(p - chunk.data()) + 1;
        }
        offset += static_cast<uint64_t>(n);
    }
    char first[kTimeBytes];
    char last[kTimeBytes];
    const bool hasFirst =
            lines > 0 && pread(fd, first, kTimeBytes, 0) == static_cast<ssize_t>(kTimeBytes);
    const bool hasLast = lines > 0 && pread(fd, last, kTimeBytes, static_cast<off_t>(lastStart)) ==
                                              static_cast<ssize_t>(kTimeBytes);
    close(fd);
    record->addNumber(kesu::event::kLines, lines);
    const std::string firstTime = hasFirst ? lineTimeOf(std::string_view(first, kTimeBytes)) : "";
    const std::string lastTime = hasLast ? lineTimeOf(std::string_view(last, kTimeBytes)) : "";
    if (!firstTime.empty()) record->add(kesu::event::kFirst, firstTime);
    if (!lastTime.empty()) record->add(kesu::event::kLast, lastTime);
}

}  // namespace

std::vector<size_t> piecesToRemove(const std::vector<PieceInfo>& pieces, uint64_t maxBytes) {
    std::vector<size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const PieceInfo& x = pieces[a];
        const PieceInfo& y = pieces[b];
        if (tier(x) != tier(y)) return tier(x) < tier(y);
        return x.order < y.order;
    });
    uint64_t total = 0;
    std::map<int64_t, uint64_t> perProcess;
    for (const PieceInfo& p : pieces) {
        total += p.size;
        perProcess[p.pid] += p.size;
    }
    std::vector<bool> gone(pieces.size(), false);
    std::vector<size_t> removals;
    while (total > maxBytes) {
        // One process over the limit by itself pays for it alone.
        int64_t alone = 0;
        for (const auto& entry : perProcess) {
            if (entry.second > maxBytes) alone = entry.first;
        }
        size_t chosen = pieces.size();
        for (size_t i : order) {
            if (gone[i] || (alone != 0 && pieces[i].pid != alone)) continue;
            chosen = i;
            break;
        }
        if (chosen == pieces.size()) break;
        gone[chosen] = true;
        removals.push_back(chosen);
        total -= pieces[chosen].size;
        perProcess[pieces[chosen].pid] -= pieces[chosen].size;
    }
    return removals;
}

void LogStore::countRemovalLocked(const PieceKey& key, uint64_t bytes, Process* process) {
    const auto now = std::chrono::steady_clock::now();
    if (mRemoved.empty()) mEpisodeStart = now;
    mLastRemoval = now;
    mRemovedBytes += bytes;
    auto named = mRemoved.find(key.first);
    if (named == mRemoved.end()) {
        if (mRemoved.size() == kReportedProcesses) {
            if (key.first > mRemoved.rbegin()->first) {
                // Beyond the names of the report: counted once per process.
                ++mRemovedOtherPieces;
                if (process != nullptr && process->countedIn == mEpisode) return;
                if (process != nullptr) process->countedIn = mEpisode;
                ++mRemovedOthers;
                return;
            }
            // A lower pid takes the place of the highest named one, which is counted.
            const auto highest = std::prev(mRemoved.end());
            const auto known = mProcesses.find(highest->first);
            if (known != mProcesses.end()) known->second.countedIn = mEpisode;
            ++mRemovedOthers;
            mRemovedOtherPieces += highest->second.count;
            mRemoved.erase(highest);
        }
        named = mRemoved.emplace(key.first, Removed{key.second, key.second, 0}).first;
    }
    Removed& removed = named->second;
    removed.first = std::min(removed.first, key.second);
    removed.last = std::max(removed.last, key.second);
    ++removed.count;
}

void LogStore::forgetPieceLocked(const PieceKey& key,
                                 std::vector<std::pair<PieceKey, uint64_t>>* removals) {
    const auto found = mPieces.find(key);
    if (found == mPieces.end()) return;
    Piece& piece = found->second;
    removals->emplace_back(key, piece.size);
    mEndedPieces.erase({piece.order, key});
    resize(key, piece, 0);
    mPieces.erase(found);
    const auto process = mProcesses.find(key.first);
    countRemovalLocked(key, removals->back().second,
                       process == mProcesses.end() ? nullptr : &process->second);
    if (process == mProcesses.end()) return;
    // Its writer's next append starts a fresh piece. The entry stays until the piece is
    // unlinked (dropGoneLocked): a new entry would number its pieces from 0 again, and an
    // append could land in a chosen piece of that name before it goes.
    if (process->second.piece == key.second) startPiece(key.first, process->second);
}

void LogStore::dropGoneLocked(const std::vector<std::pair<PieceKey, uint64_t>>& removed) {
    for (const auto& piece : removed) {
        const int64_t pid = piece.first.first;
        const auto process = mProcesses.find(pid);
        if (process == mProcesses.end()) continue;
        // A process that is gone and has no pieces left needs no entry.
        const auto next = mPieces.lower_bound({pid, 0});
        const bool hasPieces = next != mPieces.end() && next->first.first == pid;
        if (!hasPieces && process->second.fd < 0 && !process->second.writing && !liveLocked(pid)) {
            mOverAlone.erase(pid);
            mUnknown.erase(pid);
            mProcesses.erase(process);
        }
    }
}

void LogStore::chooseByRuleLocked(std::vector<std::pair<PieceKey, uint64_t>>* removals) {
    std::vector<PieceInfo> pieces;
    std::vector<PieceKey> keys;
    std::map<int64_t, bool> live;
    for (const auto& entry : mPieces) {
        const int64_t pid = entry.first.first;
        const auto process = mProcesses.find(pid);
        // The piece being written stays: text written into a piece chosen meanwhile would
        // go with it unreported. The write's end asks for removals again.
        if (process != mProcesses.end() && process->second.writing &&
            process->second.piece == entry.first.second) {
            continue;
        }
        auto known = live.find(pid);
        if (known == live.end()) known = live.emplace(pid, liveLocked(pid)).first;
        PieceInfo info;
        info.pid = pid;
        info.piece = entry.first.second;
        info.size = entry.second.size;
        info.order = entry.second.order;
        info.live = known->second;
        info.current = process != mProcesses.end() && process->second.piece == info.piece;
        pieces.push_back(info);
        keys.push_back(entry.first);
    }
    for (size_t i : piecesToRemove(pieces, mMaxBytes))
        forgetPieceLocked(keys[i], removals);
}

std::vector<std::pair<LogStore::PieceKey, uint64_t>> LogStore::chooseRemovalsLocked() {
    std::vector<std::pair<PieceKey, uint64_t>> removals;
    if (mTotal <= mMaxBytes) return removals;
    if (mLive == nullptr) {
        // Earlier runs' processes that have ended since go with the other finished ones.
        for (auto it = mUnknown.begin(); it != mUnknown.end();) {
            const int64_t pid = *it++;
            if (!processRuns(pid)) endLocked(pid, mProcesses[pid]);
        }
        // While no process alone is over the limit the rule takes finished processes'
        // pieces first, oldest first: the index has them in that order.
        while (mTotal > mMaxBytes && mOverAlone.empty() && !mEndedPieces.empty()) {
            const PieceKey key = mEndedPieces.begin()->second;
            forgetPieceLocked(key, &removals);
        }
    }
    if (mTotal > mMaxBytes) chooseByRuleLocked(&removals);
    return removals;
}

void LogStore::unlinkPieces(const std::vector<std::pair<PieceKey, uint64_t>>& pieces) {
    for (const auto& piece : pieces) {
        const std::string name = kesu::cameraLogFileName(piece.first.first, piece.first.second);
        // What the piece held, recorded as it goes: a kill right after loses no account of it.
        kesu::EventRecord removed(kesu::event::kRemoved);
        removed.add(kesu::event::kPid, piece.first.first)
                .addNumber(kesu::event::kPiece, piece.first.second)
                .addNumber(kesu::event::kBytes, piece.second);
        // Compressed pieces: read through their .zst form, and both forms go.
        if (!takePieceSpan(piece.first, &removed) &&
            !addCompressedPieceLines(mDirFd, name, &removed)) {
            addPieceLines(mDirFd, name, &removed);
        }
        // Counted as gone either way, so that one stuck file cannot stop all logging.
        if (unlinkat(mDirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            logEvent("cannot remove %s/%s: %s", mDir.c_str(), name.c_str(), strerror(errno));
        }
        const std::string compressed = name + kesu::kCompressedSuffix;
        if (unlinkat(mDirFd, compressed.c_str(), 0) != 0 && errno != ENOENT) {
            logEvent("cannot remove %s/%s: %s", mDir.c_str(), compressed.c_str(), strerror(errno));
        }
        recordEvent(removed);
    }
}

void LogStore::reportRemovals(const char* when) {
    std::map<int64_t, Removed> removed;
    uint64_t bytes = 0, others = 0, count = 0;
    {
        kesu::MutexLock lock(mMutex);
        removed.swap(mRemoved);
        std::swap(bytes, mRemovedBytes);
        std::swap(others, mRemovedOthers);
        std::swap(count, mRemovedOtherPieces);
        ++mEpisode;
    }
    if (removed.empty()) return;
    std::string which;
    size_t named = 0;
    for (const auto& entry : removed) {
        count += entry.second.count;
        if (named == kReportedProcesses) continue;
        ++named;
        which += which.empty() ? "" : ", ";
        which += "pid " + std::to_string(entry.first);
        which += entry.second.first == entry.second.last
                         ? " piece " + std::to_string(entry.second.first)
                         : " pieces " + std::to_string(entry.second.first) + "-" +
                                   std::to_string(entry.second.last);
        if (entry.second.count != entry.second.last - entry.second.first + 1) {
            which += " (" + std::to_string(entry.second.count) + ")";
        }
    }
    others += removed.size() - named;
    if (others != 0) which += " and " + std::to_string(others) + " more processes";
    logEvent("folder limit %llu bytes, %s: removed %llu piece(s), %llu bytes, oldest first: %s",
             static_cast<unsigned long long>(mMaxBytes), when,
             static_cast<unsigned long long>(count), static_cast<unsigned long long>(bytes),
             which.c_str());
}

void LogStore::settle() {
    kesu::MutexLock lock(mMutex);
    while (!mStopping && mRemover.joinable() && (mRemoving || mOverLimit))
        lock.wait(mSettledCv);
}

void LogStore::removerLoop() {
    for (;;) {
        std::vector<std::pair<PieceKey, uint64_t>> removals;
        const char* report = nullptr;
        {
            kesu::MutexLock lock(mMutex);
            for (;;) {
                if (mStopping) return;
                if (mOverLimit) break;
                mSettledCv.notify_all();
                if (mRemoved.empty()) {
                    lock.wait(mRemoverCv);
                    continue;
                }
                // An episode is open: report it once it is over, or once it has lasted long.
                const auto now = std::chrono::steady_clock::now();
                const auto quietEnd = mLastRemoval + kEpisodeQuiet;
                const auto longEnd = mEpisodeStart + kEpisodeReport;
                if (now >= quietEnd || now >= longEnd) {
                    report = now >= quietEnd ? "in the last episode" : "so far in this episode";
                    break;
                }
                lock.waitUntil(mRemoverCv, std::min(quietEnd, longEnd));
            }
            if (report == nullptr) {
                // Until the next append over the limit, when nothing more may go.
                mOverLimit = false;
                mRemoving = true;
                // Complete pieces about to be compressed count as what they will be.
                awaitCompressionLocked(lock);
                removals = chooseRemovalsLocked();
            }
        }
        if (report != nullptr) {
            reportRemovals(report);
            continue;
        }
        unlinkPieces(removals);
        kesu::MutexLock lock(mMutex);
        dropGoneLocked(removals);
        mRemoving = false;
        if (!removals.empty() && mTotal > mMaxBytes) mOverLimit = true;
    }
}

}  // namespace cameralogd
