#include "zstd_reader.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#if KESU_HAVE_ZSTD
#include <zstd.h>
#endif

namespace camlogcat {

bool compressedPath(const std::string& path) {
    static constexpr char kSuffix[] = ".zst";
    constexpr size_t kLength = sizeof(kSuffix) - 1;
    return path.size() > kLength && path.compare(path.size() - kLength, kLength, kSuffix) == 0;
}

#if KESU_HAVE_ZSTD

struct ZstdReader::Context {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ~Context() { ZSTD_freeDCtx(dctx); }
};

ZstdReader::ZstdReader() : mContext(new Context), mInput(ZSTD_DStreamInSize()) {}

ZstdReader::~ZstdReader() = default;

ssize_t ZstdReader::read(int fd, char* out, size_t size, std::string* error) {
    if (mContext->dctx == nullptr) {
        *error = "cannot decompress it: out of memory";
        return -1;
    }
    for (;;) {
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
        mInPos = 0;
        mInSize = static_cast<size_t>(n);
    }
}

#else  // !KESU_HAVE_ZSTD

struct ZstdReader::Context {};

ZstdReader::ZstdReader() = default;

ZstdReader::~ZstdReader() = default;

ssize_t ZstdReader::read(int, char*, size_t, std::string* error) {
    *error = "compressed, and this camlogcat is built without libzstd";
    return -1;
}

#endif

}  // namespace camlogcat
