/*
 * Turns a zstd stream into plain bytes, handed out in whatever sizes the caller asks for. The
 * first read decodes directly into the caller's buffer; the second starts a thread that becomes
 * the only user of the decoder and fills a short queue, from which later reads copy. The mutex
 * guards the queue and the final result, while the decoder's own state needs no lock because the
 * two threads never use it at the same time. Without libzstd, every read fails with a message.
 */
#include "zstd_reader.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "kesu/thread_annotations.h"

#if KESU_HAVE_ZSTD
#include <zstd.h>
#endif

namespace camlogcat {

namespace {

// Decompressed ahead at most: chunks of kChunk bytes, so that whole blocks of the frame
// are decompressed straight into them.
constexpr size_t kAhead = 3;
// With three chunks queued and a fourth filled or waiting for room, read-ahead holds about 4 MiB
// of output.
constexpr size_t kChunk = 1 << 20;

}  // namespace

// The path must be longer than the suffix: "a.zst" matches, a bare ".zst" does not.
bool compressedPath(const std::string& path) {
    static constexpr char kSuffix[] = ".zst";
    constexpr size_t kLength = sizeof(kSuffix) - 1;
    return path.size() > kLength && path.compare(path.size() - kLength, kLength, kSuffix) == 0;
}

#if KESU_HAVE_ZSTD

struct ZstdReader::Context {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    // Creation can fail and leave null, which ZSTD_freeDCtx accepts; decode() checks for it before
    // use.
    ~Context() { ZSTD_freeDCtx(dctx); }
};

ZstdReader::ZstdReader() : mContext(new Context), mInput(ZSTD_DStreamInSize()) {}

// The lock is released before the join, since the thread needs it to see mStop. A thread busy
// decoding finishes its chunk first.
ZstdReader::~ZstdReader() {
    {
        kesu::MutexLock lock(mMutex);
        mStop = true;
        mChanged.notify_all();
    }
    if (mThread.joinable()) mThread.join();
}

ssize_t ZstdReader::read(int fd, char* out, size_t size, std::string* error) {
    if (++mReads == 1) return decode(fd, out, size, error);
    // A finished thread stays joinable until joined, so this starts one only once.
    if (!mThread.joinable()) mThread = std::thread([this, fd] { readAhead(fd, kChunk); });
    kesu::MutexLock lock(mMutex);
    while (mReady.empty() && !mFinished)
        lock.wait(mChanged);
    // Queued chunks go out before the final result, which later calls then get again.
    if (mReady.empty()) {
        *error = mError;
        return mFinal;
    }
    std::string& front = mReady.front();
    // With 100 bytes in front, 70 of them read and `size` 50, this gives 30 and drops the chunk; a
    // short count is not the end.
    const size_t n = std::min(size, front.size() - mFrontRead);
    memcpy(out, front.data() + mFrontRead, n);
    mFrontRead += n;
    if (mFrontRead == front.size()) {
        mReady.pop_front();
        mFrontRead = 0;
    }
    mChanged.notify_all();
    return static_cast<ssize_t>(n);
}

void ZstdReader::readAhead(int fd, size_t size) {
    for (;;) {
        std::string chunk(size, '\0');
        std::string error;
        // Filled as far as the data goes, so that a chunk holds up to kChunk bytes.
        size_t filled = 0;
        ssize_t n = 0;
        while (filled < size) {
            n = decode(fd, chunk.data() + filled, size - filled, &error);
            if (n <= 0) break;
            filled += static_cast<size_t>(n);
        }
        if (filled > 0) {
            chunk.resize(filled);
            kesu::MutexLock lock(mMutex);
            while (!mStop && mReady.size() >= kAhead)
                lock.wait(mChanged);
            if (mStop) return;
            mReady.push_back(std::move(chunk));
            mChanged.notify_all();
            // A positive n means the chunk was filled; otherwise the data before an end or error
            // is already queued, and the result follows it.
            if (n > 0) continue;
        }
        kesu::MutexLock lock(mMutex);
        mFinished = true;
        mFinal = n;
        mError = error;
        mChanged.notify_all();
        return;
    }
}

ssize_t ZstdReader::decode(int fd, char* out, size_t size, std::string* error) {
    if (mContext->dctx == nullptr) {
        *error = "cannot decompress it: out of memory";
        return -1;
    }
    for (;;) {
        // A full output buffer can leave decoded bytes inside the decoder, so it is called again
        // even with no input left.
        if (mInPos < mInSize || mOutputFull) {
            ZSTD_inBuffer from = {mInput.data(), mInSize, mInPos};
            ZSTD_outBuffer to = {out, size, 0};
            const size_t result = ZSTD_decompressStream(mContext->dctx, &to, &from);
            if (ZSTD_isError(result)) {
                *error = std::string("compressed data is damaged (") + ZSTD_getErrorName(result) +
                         "); the rest of it is not shown";
                return -1;
            }
            mInPos = from.pos;
            mLast = result;
            mOutputFull = to.pos == to.size;
            if (to.pos > 0) return static_cast<ssize_t>(to.pos);
            if (mInPos < mInSize) continue;
        }
        if (mEnd) {
            if (mAny && mLast == 0) return 0;
            *error = mAny ? "compressed data is cut short; the rest of it is not shown"
                          : "empty, not compressed data";
            return -1;
        }
        ssize_t n;
        do {
            n = ::read(fd, mInput.data(), mInput.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            *error = std::string("read failed: ") + strerror(errno);
            return -1;
        }
        mEnd = n == 0;
        mAny = mAny || n > 0;
        // Reached only once the old input is used up, so overwriting the buffer loses nothing.
        mInPos = 0;
        mInSize = static_cast<size_t>(n);
    }
}

#else  // !KESU_HAVE_ZSTD

struct ZstdReader::Context {};

ZstdReader::ZstdReader() = default;

// Defined here because unique_ptr needs the complete Context to destroy it.
ZstdReader::~ZstdReader() = default;

ssize_t ZstdReader::read(int, char*, size_t, std::string* error) {
    *error = "compressed, and this camlogcat is built without libzstd";
    return -1;
}

ssize_t ZstdReader::decode(int, char*, size_t, std::string*) {
    return -1;
}

void ZstdReader::readAhead(int, size_t) {}

#endif

}  // namespace camlogcat
