/*
 * Streams a plain log piece through zstd into a hidden temporary file beside it, and reads a
 * finished compressed piece back to learn how many lines it holds and when they begin and end.
 * Both directions pass the plain text through a LineSpan, so compressing and decompressing count
 * lines by the same rule. Writing stops at a synced temporary file; the rename and the removal of
 * the plain piece are the caller's. Without zstd the same functions remain, but they refuse to
 * write and tell only whether a compressed file exists.
 */
#include "piece_compressor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <kesu/camera_log_files.h>
#include <kesu/fd_io.h>

#include "events_file.h"

#if KESU_HAVE_ZSTD
#include <zstd.h>
#endif

namespace cameralogd {

namespace {

constexpr char kTempPrefix[] = ".";
constexpr char kTempSuffix[] = ".tmp";

}  // namespace

void addPieceSpan(const PieceSpan& span, kesu::EventRecord* record) {
    // The count goes in even when it is 0, while a time goes in only when it is known, so a reader
    // sees a missing field rather than an empty one.
    record->addNumber(kesu::event::kLines, span.lines);
    if (!span.first.empty()) record->add(kesu::event::kFirst, span.first);
    if (!span.last.empty()) record->add(kesu::event::kLast, span.last);
}

std::string compressTempName(const std::string& name) {
    return kTempPrefix + name + kesu::kCompressedSuffix + kTempSuffix;
}

bool isCompressTempName(const char* name) {
    const size_t length = strlen(name);
    const size_t prefix = sizeof(kTempPrefix) - 1;
    const size_t suffix = sizeof(kTempSuffix) - 1;
    // The length test comes first so that prefix and suffix cannot overlap: ".tmp" starts with "."
    // and ends with ".tmp", yet its 4 bytes are not more than 1 + 4. It also keeps the
    // subtractions below from wrapping.
    if (length <= prefix + suffix || strncmp(name, kTempPrefix, prefix) != 0 ||
        strcmp(name + length - suffix, kTempSuffix) != 0) {
        return false;
    }
    // What lies between the dot and the suffix must itself parse as a compressed piece name, so
    // another program's hidden .tmp file is not taken for a leftover.
    const std::string inner(name + prefix, length - prefix - suffix);
    kesu::CameraLogFileName parsed;
    return kesu::parseCompressedCameraLogFileName(inner.c_str(), &parsed);
}

#if KESU_HAVE_ZSTD

namespace {

// Plain bytes read at a time.
constexpr size_t kReadBytes = 256 << 10;
// The start of a line that holds its time ("YYYY-MM-DD HH:MM:SS.uuuuuu").
constexpr size_t kTimeBytes = 26;

// Counts the lines of a text fed in chunks and keeps the starts of its first and last line.
class LineSpan {
  public:
    // A line may be spread over several chunks, so mCurrent carries its start from one call to the
    // next. At most kTimeBytes of it are kept, which bounds the memory however long a line is.
    void feed(const char* p, size_t n) {
        const char* end = p + n;
        while (p < end) {
            const char* lf =
                    static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* segmentEnd = lf != nullptr ? lf : end;
            if (mCurrent.size() < kTimeBytes) {
                const size_t want = kTimeBytes - mCurrent.size();
                mCurrent.append(p, std::min(want, static_cast<size_t>(segmentEnd - p)));
            }
            // The rest of the chunk belongs to a line that has not ended; its start waits in
            // mCurrent for the next call.
            if (lf == nullptr) break;
            // The copy has to come before the swap, which moves the text out of mCurrent. The swap
            // hands the old buffer of mLast back for reuse.
            if (++mLines == 1) mFirst = mCurrent;
            mLast.swap(mCurrent);
            mCurrent.clear();
            p = lf + 1;
        }
    }
    // Only lines closed by a line feed count: "a\nb" gives one line, and its start serves as both
    // first and last.
    PieceSpan span() const {
        PieceSpan out;
        out.lines = mLines;
        if (mLines == 0) return out;
        out.first = lineTimeOf(mFirst);
        out.last = lineTimeOf(mLast);
        return out;
    }

  private:
    uint64_t mLines = 0;
    std::string mFirst;
    std::string mLast;
    std::string mCurrent;
};

bool regularFile(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool compressionBuiltIn() {
    return true;
}

bool writeCompressedPiece(int dirFd, const std::string& name, int level,
                          const std::atomic<bool>& stop, CompressStep stopAt, uint64_t* bytes,
                          PieceSpan* span, std::string* error) {
    error->clear();
    LineSpan lines;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symlink. The type
    // is then checked on the open descriptor, so the file checked is the file read.
    const int in = openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = in < 0 ? strerror(errno) : "not a regular file";
        if (in >= 0) close(in);
        return false;
    }
    // A file planted under the temporary name is not written through.
    const std::string temp = compressTempName(name);
    unlinkat(dirFd, temp.c_str(), 0);
    // O_EXCL fails if the name is still taken, which is why the result of the unlink above needs
    // no check.
    const int out = openat(dirFd, temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (out < 0) {
        *error = temp + ": " + strerror(errno);
        close(in);
        return false;
    }
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    std::vector<char> input(kReadBytes);
    std::vector<char> output(ZSTD_CStreamOutSize());
    bool ok = cctx != nullptr;
    if (!ok) *error = "out of memory";
    if (ok) {
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
        // The frame ends with a checksum of the plain text, which lets a later decompression
        // notice damage.
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
        // This must precede the first compression call. zstd then reports an error if the bytes it
        // is fed do not add up to this size.
        ZSTD_CCtx_setPledgedSrcSize(cctx.get(), static_cast<unsigned long long>(st.st_size));
    }
    uint64_t offset = 0;
    uint64_t written = 0;
    bool ended = false;
    while (ok && !ended) {
        // Looked at once per read, so a stop takes effect after at most one chunk. The error stays
        // empty, which is how the caller tells a stop from a failure.
        if (stop.load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        ssize_t n = pread(in, input.data(), input.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = name + ": " + strerror(errno);
            ok = false;
            break;
        }
        offset += static_cast<uint64_t>(n);
        // Only a read of 0 bytes marks the end, so the last round feeds no input and just closes
        // the frame. With full reads, a piece of 600 KiB takes rounds of 256, 256, 88 and 0 KiB.
        ended = n == 0;
        lines.feed(input.data(), static_cast<size_t>(n));
        ZSTD_inBuffer from = {input.data(), static_cast<size_t>(n), 0};
        const ZSTD_EndDirective mode = ended ? ZSTD_e_end : ZSTD_e_continue;
        for (;;) {
            ZSTD_outBuffer to = {output.data(), output.size(), 0};
            const size_t left = ZSTD_compressStream2(cctx.get(), &to, &from, mode);
            if (ZSTD_isError(left)) {
                // Also when the piece did not hold the bytes it had at the start.
                *error = ZSTD_getErrorName(left);
                ok = false;
                break;
            }
            if (to.pos > 0 && !kesu::writeAll(out, output.data(), to.pos)) {
                *error = temp + ": " + strerror(errno);
                ok = false;
                break;
            }
            written += to.pos;
            if (stopAt == CompressStep::kWrite && written > 0) {
                // As a kill in the middle of the write: the temporary file stays half written.
                close(in);
                close(out);
                return false;
            }
            // While text is still coming, it is enough that zstd took in all the input, as it may
            // hold output back. At the end the loop runs until nothing is left to flush; otherwise
            // the frame would be cut short.
            if (ended ? left == 0 : from.pos == from.size) break;
        }
    }
    close(in);
    if (ok && stopAt == CompressStep::kSyncFile) {
        close(out);
        return false;
    }
    // Synced before success is reported, so that the caller's rename cannot put a name on data
    // that has not reached the disk.
    if (ok && fsync(out) != 0) {
        *error = temp + ": " + strerror(errno);
        ok = false;
    }
    // The descriptor is closed in either case, but an earlier error keeps its message.
    if (close(out) != 0 && ok) {
        *error = temp + ": " + strerror(errno);
        ok = false;
    }
    if (!ok) {
        // A stop comes through here as well as a failure, so neither leaves a temporary file.
        unlinkat(dirFd, temp.c_str(), 0);
        return false;
    }
    *bytes = written;
    *span = lines.span();
    return true;
}

bool addCompressedPieceLines(int dirFd, const std::string& name, kesu::EventRecord* record) {
    const std::string compressed = name + kesu::kCompressedSuffix;
    const int fd =
            openat(dirFd, compressed.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    // Something does stand under the name, so the answer is true, but there are no lines to read
    // from it.
    if (!regularFile(fd)) {
        close(fd);
        return true;
    }
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::vector<char> input(ZSTD_DStreamInSize());
    std::vector<char> output(ZSTD_DStreamOutSize());
    LineSpan span;
    bool whole = dctx != nullptr;
    size_t last = 1;  // 0 once a frame has ended
    // Stays false for an empty file, so no line count is recorded for it.
    bool any = false;
    while (whole) {
        const ssize_t n = read(fd, input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) whole = false;
        if (n <= 0) break;
        any = true;
        ZSTD_inBuffer from = {input.data(), static_cast<size_t>(n), 0};
        for (;;) {
            ZSTD_outBuffer to = {output.data(), output.size(), 0};
            last = ZSTD_decompressStream(dctx.get(), &to, &from);
            if (ZSTD_isError(last)) {
                // This ends the outer loop too. Lines counted so far are dropped, since the span
                // reaches the record only after the whole file was read.
                whole = false;
                break;
            }
            span.feed(output.data(), to.pos);
            // A full output buffer may leave more to flush from what was taken in.
            if (from.pos == from.size && to.pos < to.size) break;
        }
    }
    close(fd);
    // A compressed piece that is cut short or damaged says nothing sure of its lines.
    if (whole && any && last == 0) addPieceSpan(span.span(), record);
    return true;
}

#else  // !KESU_HAVE_ZSTD

bool compressionBuiltIn() {
    return false;
}

// Touches neither the folder nor the outputs for size and span.
bool writeCompressedPiece(int, const std::string&, int, const std::atomic<bool>&, CompressStep,
                          uint64_t*, PieceSpan*, std::string* error) {
    *error = "built without libzstd";
    return false;
}

// Only the presence of the name is tested; the record gets no fields, as nothing here can
// decompress.
bool addCompressedPieceLines(int dirFd, const std::string& name, kesu::EventRecord*) {
    const std::string compressed = name + kesu::kCompressedSuffix;
    struct stat st {};
    return fstatat(dirFd, compressed.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

#endif

}  // namespace cameralogd
