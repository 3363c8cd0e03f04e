#include "source.h"

#include <time.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "run.h"
#include "unpack.h"
#include "zstd_reader.h"

namespace camlogcat {

namespace {

// A bugreport's text starts with a rule of '=' and names dumpstate within its first lines.
bool isBugreport(std::string_view data) {
    static constexpr std::string_view kRule =
            "========================================================";
    if (data.substr(0, kRule.size()) != kRule) return false;
    return data.substr(0, 4096).find("\n== dumpstate: ") != std::string_view::npos;
}

}  // namespace

Source::Source(std::string path, int index, bool mainLog)
    : mPath(std::move(path)), mStream(index, mainLog) {
    mStream.setName(mPath);
}

Source::~Source() {
    // Its read-ahead thread reads the descriptor.
    mZstd.reset();
    if (mFd > STDIN_FILENO) close(mFd);
}

std::string Source::abandoned() const {
    if (!mAbandoned.empty() || mMap == nullptr || !mMap->cut()) return mAbandoned;
    return "got shorter while it was read; the lines from byte " +
           std::to_string(mMap->valid().load()) + " on are not shown";
}

bool Source::open(std::string* error, bool keepOpen) {
    mFd = mPath == "-" ? STDIN_FILENO : ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    // A piece compressed since the folder was listed: its compressed form holds the text.
    if (mFd < 0 && errno == ENOENT && mPath.size() > 4 &&
        mPath.compare(mPath.size() - 4, 4, ".log") == 0) {
        mFd = ::open((mPath + ".zst").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (mFd >= 0) {
            mPath += ".zst";
            mStream.setName(mPath);
        } else {
            errno = ENOENT;
        }
    }
    struct stat st {};
    if (mFd < 0 || fstat(mFd, &st) != 0) {
        *error = mPath + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = mPath + ": " + strerror(EISDIR);
        return false;
    }
    mDev = st.st_dev;
    mIno = st.st_ino;
    if (mStream.mainLog()) {
        // A time without a year takes the latest year that does not put it past the
        // file's last change (a stream's: now).
        struct tm local {};
        const time_t changed = st.st_mtime;
        const bool regular = S_ISREG(st.st_mode) && mFd != STDIN_FILENO;
        if (regular && localtime_r(&changed, &local) != nullptr) {
            mStream.setYearLimit(makeTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                          local.tm_hour, local.tm_min, local.tm_sec, 0));
        } else {
            mStream.setYearLimit(localNow());
        }
    }
    if (S_ISREG(st.st_mode) && mFd != STDIN_FILENO && compressedPath(mPath)) {
        // Decompressed in pieces as the merge asks, like a pipe.
        mZstd = std::make_unique<ZstdReader>();
        mStreamed = true;
        mStream.setSupplier(this);
        return true;
    }
    if (S_ISREG(st.st_mode) && mFd != STDIN_FILENO) {
        const Packing packing = packingOf(mFd);
        if (packing != Packing::kNone) {
            // Unpacked once into a temporary file, which is then read as the file.
            const int unpacked = unpackToTemporary(mFd, packing, mPath, error, &mAbandoned);
            if (unpacked < 0) return false;
            close(mFd);
            mFd = unpacked;
            mPacked = true;
            if (fstat(mFd, &st) != 0) {
                *error = mPath + ": " + strerror(errno);
                return false;
            }
        }
        mOffset = st.st_size;
        if (st.st_size == 0) return true;
        mMap.reset(GuardedMap::map(mFd, static_cast<size_t>(st.st_size)));
        if (mMap != nullptr) {
            mStream.setValid(&mMap->valid());
            if (mStream.mainLog() && isBugreport(std::string_view(mMap->data(), mMap->size())))
                mStream.setBugreport();
            if (!keepOpen) {
                close(mFd);
                mFd = -1;
            }
            return true;
        }
        mOffset = 0;
    }
    // A pipe, a device, standard input or a file that cannot be mapped: read in pieces.
    mStreamed = true;
    mStream.setSupplier(this);
    return true;
}

bool Source::supplyMore(LineStream& stream) {
    if (mEnded) return false;
    mHeld.erase(0, stream.consumed());
    // A run of bytes without a single line: not a log. The skipped rest of a line shown
    // cut belongs to that line and does not count.
    if (stream.parsedLines() != mLinesAtLastRead || stream.skippingCutLine()) {
        mLinesAtLastRead = stream.parsedLines();
        mBytesSinceLine = 0;
    }
    if (mBytesSinceLine >= kMaxBytesWithoutLine) {
        mAbandoned = "no log line in " + std::to_string(kMaxBytesWithoutLine >> 20) +
                     " MiB; not read further";
        mEnded = true;
        mHeld.clear();
        stream.setData(mHeld, true);
        return true;
    }
    if (mBeforeWait) {
        struct pollfd ready = {mFd, POLLIN, 0};
        if (poll(&ready, 1, 0) == 0) mBeforeWait();
    }
    const size_t before = mHeld.size();
    mHeld.resize(before + kStreamReadBytes);
    ssize_t n;
    std::string error;
    if (mZstd != nullptr) {
        n = mZstd->read(mFd, &mHeld[before], kStreamReadBytes, &error);
    } else {
        do {
            n = read(mFd, &mHeld[before], kStreamReadBytes);
        } while (n < 0 && errno == EINTR);
        if (n < 0) error = std::string("read failed: ") + strerror(errno);
    }
    if (n <= 0) {
        if (n < 0) mAbandoned = error;
        n = 0;
        mEnded = true;
    }
    mHeld.resize(before + static_cast<size_t>(n));
    mBytesSinceLine += static_cast<uint64_t>(n);
    stream.setData(mHeld, mEnded);
    return true;
}

void Source::streamAll(Tail tail) {
    if (mStreamed) {
        mStream.setData(mHeld, mEnded);
    } else if (mMap != nullptr) {
        mStream.setData(std::string_view(mMap->data(), mMap->size()), tail == Tail::kFinal);
    } else {
        mStream.setData(mHeld, tail == Tail::kFinal);
    }
}

void Source::keepUnread() {
    const size_t used = mStream.consumed();
    if (mMap != nullptr) {
        // Only what is still the file's: a file cut meanwhile is read again by readMore.
        const size_t valid = mMap->valid().load();
        if (used < valid) mHeld.assign(mMap->data() + used, valid - used);
        mStream.setValid(nullptr);
        mMap.reset();
    } else {
        mHeld.erase(0, used);
    }
    mStream.setData(std::string_view(), false);
}

bool Source::readMore(std::string* noteText) {
    mBehind = false;
    struct stat st {};
    if (mStreamed || mFd < 0 || fstat(mFd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size < mOffset) {
        *noteText = mPath + " got shorter; reading it again from its start";
        mOffset = 0;
        mHeld.clear();
    }
    if (mPacked) return false;  // unpacked once: does not grow
    if (mStream.mainLog()) mStream.setYearLimit(localNow());
    bool more = false;
    size_t budget = kMaxReadPerRound;
    char chunk[1 << 16];
    while (budget > 0) {
        const ssize_t n = pread(mFd, chunk, std::min(sizeof(chunk), budget), mOffset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        mHeld.append(chunk, static_cast<size_t>(n));
        mOffset += n;
        budget -= static_cast<size_t>(n);
        more = true;
    }
    mBehind = budget == 0;
    return more;
}

bool Source::replaced() const {
    if (mStreamed) return false;
    struct stat st {};
    if (stat(mPath.c_str(), &st) != 0) return true;
    return st.st_dev != mDev || st.st_ino != mIno;
}

}  // namespace camlogcat
