// The store's compressor: a thread at the lowest priority that replaces complete pieces by
// their compressed form, oldest first, one at a time, off every call's path. The rename
// into place and the update of the piece's size happen under the store's lock, so that the
// remover either sees the plain piece (and the compressed form is dropped) or the compressed
// one (and removes both names).
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <kesu/camera_log_files.h>

#include "event_log.h"
#include "log_store.h"

namespace cameralogd {

namespace {

// How long a removal waits at most for the compressor's pending pieces: the folder may be
// over its limit by what arrives meanwhile.
constexpr std::chrono::milliseconds kRemovalWaitsForCompression(500);

// The calling thread at the lowest priority of normal threads: it gets the CPU others leave,
// and still a small share when the camera keeps every core busy (SCHED_IDLE would starve it
// for as long as that lasts, and the folder would fill with plain pieces).
void lowerPriority() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
}

}  // namespace

void LogStore::setCompression(int level) {
    kesu::MutexLock lock(mMutex);
    mCompressLevel = compressionBuiltIn() ? level : 0;
}

void LogStore::stopCompressorAt(CompressStep step) {
    kesu::MutexLock lock(mMutex);
    mCompressStopAt = step;
}

bool LogStore::scanCompressedLocked(const char* name, PieceKey* key) {
    // A compressed form that a stop left half made: the plain piece still holds the text.
    if (isCompressTempName(name)) {
        unlinkat(mDirFd, name, 0);
        return false;
    }
    kesu::CameraLogFileName parsed;
    if (!kesu::parseCompressedCameraLogFileName(name, &parsed)) return false;
    *key = {parsed.pid, parsed.piece};
    return true;
}

void LogStore::startCompressor() {
    bool start = false;
    {
        kesu::MutexLock lock(mMutex);
        start = mCompressLevel > 0;
        mCompressDone = !start;
    }
    if (start) mCompressor = std::thread([this] { compressorLoop(); });
}

bool LogStore::nextToCompressLocked(PieceKey* key) {
    const Piece* oldest = nullptr;
    for (const auto& entry : mPieces) {
        const Piece& piece = entry.second;
        if (piece.compressed || piece.keepPlain || piece.size == 0) continue;
        if (oldest != nullptr && piece.order >= oldest->order) continue;
        // The piece its process writes to stays plain.
        const auto process = mProcesses.find(entry.first.first);
        if (process != mProcesses.end() && process->second.piece == entry.first.second) continue;
        oldest = &piece;
        *key = entry.first;
    }
    return oldest != nullptr;
}

void LogStore::awaitCompressionLocked(kesu::MutexLock& lock) {
    const auto deadline = std::chrono::steady_clock::now() + kRemovalWaitsForCompression;
    PieceKey key;
    while (!mStopping && !mCompressDone && (mCompressBusy || nextToCompressLocked(&key)) &&
           std::chrono::steady_clock::now() < deadline) {
        lock.waitUntil(mCompressedCv, deadline);
    }
}

void LogStore::settleCompression() {
    kesu::MutexLock lock(mMutex);
    PieceKey key;
    while (!mCompressDone && (mCompressBusy || nextToCompressLocked(&key)))
        lock.wait(mCompressedCv);
}

void LogStore::compressorLoop() {
    lowerPriority();
    for (;;) {
        PieceKey key;
        {
            kesu::MutexLock lock(mMutex);
            for (;;) {
                if (mStopping) {
                    mCompressDone = true;
                    mCompressBusy = false;
                    mCompressedCv.notify_all();
                    return;
                }
                if (nextToCompressLocked(&key)) break;
                mCompressBusy = false;
                mCompressedCv.notify_all();
                lock.wait(mCompressCv);
            }
            mCompressBusy = true;
        }
        const bool goOn = compressOne(key);
        {
            // A removal may wait for this piece.
            kesu::MutexLock lock(mMutex);
            mCompressedCv.notify_all();
        }
        if (!goOn) {
            kesu::MutexLock lock(mMutex);
            mCompressDone = true;
            mCompressBusy = false;
            mCompressedCv.notify_all();
            return;
        }
    }
}

bool LogStore::takePieceSpan(const PieceKey& key, kesu::EventRecord* record) {
    kesu::MutexLock lock(mMutex);
    const auto span = mSpans.find(key);
    if (span == mSpans.end()) return false;
    addPieceSpan(span->second, record);
    mSpans.erase(span);
    return true;
}

void LogStore::keepPlainLocked(const PieceKey& key, const std::string& why) {
    const auto piece = mPieces.find(key);
    if (piece != mPieces.end()) piece->second.keepPlain = true;
    // Once per episode of failures; the piece stays plain and counted as it is.
    if (mCompressFailing) return;
    mCompressFailing = true;
    logEvent("cannot compress %s/%s: %s; it stays plain", mDir.c_str(),
             kesu::cameraLogFileName(key.first, key.second).c_str(), why.c_str());
}

bool LogStore::compressOne(const PieceKey& key) {
    int level = 0;
    CompressStep stopAt = CompressStep::kNone;
    {
        kesu::MutexLock lock(mMutex);
        level = mCompressLevel;
        stopAt = mCompressStopAt;
    }
    const std::string name = kesu::cameraLogFileName(key.first, key.second);
    const std::string temp = compressTempName(name);
    const std::string compressed = name + kesu::kCompressedSuffix;
    uint64_t bytes = 0;
    PieceSpan span;
    std::string error;
    if (!writeCompressedPiece(mDirFd, name, level, mCompressStop, stopAt, &bytes, &span, &error)) {
        if (stopAt == CompressStep::kWrite || stopAt == CompressStep::kSyncFile) return false;
        if (error.empty()) return false;  // stopping
        kesu::MutexLock lock(mMutex);
        keepPlainLocked(key, error);
        return true;
    }
    uint64_t plainBytes = 0;
    {
        kesu::MutexLock lock(mMutex);
        if (stopAt == CompressStep::kRename) return false;
        const auto piece = mPieces.find(key);
        // Removed by the folder limit meanwhile: the compressed form is not wanted.
        if (piece == mPieces.end() || piece->second.compressed) {
            unlinkat(mDirFd, temp.c_str(), 0);
            return true;
        }
        if (renameat(mDirFd, temp.c_str(), mDirFd, compressed.c_str()) != 0) {
            const std::string why = compressed + ": " + strerror(errno);
            unlinkat(mDirFd, temp.c_str(), 0);
            keepPlainLocked(key, why);
            return true;
        }
        plainBytes = piece->second.size;
        resize(key, piece->second, bytes);
        piece->second.compressed = true;
        mSpans[key] = std::move(span);
        mCompressFailing = false;
    }
    if (stopAt == CompressStep::kSyncFolder) return false;
    // The rename is on disk before the plain piece goes.
    fsync(mDirFd);
    if (stopAt == CompressStep::kUnlink) return false;
    if (unlinkat(mDirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        // Both forms would stand: the compressed one goes again, the plain one stays.
        const std::string why = name + ": " + strerror(errno);
        kesu::MutexLock lock(mMutex);
        const auto piece = mPieces.find(key);
        if (piece != mPieces.end() && piece->second.compressed) {
            unlinkat(mDirFd, compressed.c_str(), 0);
            resize(key, piece->second, plainBytes);
            piece->second.compressed = false;
            mSpans.erase(key);
        }
        keepPlainLocked(key, why);
    }
    return true;
}

}  // namespace cameralogd
