// One input of camlogcat: a file read as a stream of lines. A compressed piece (.zst) is
// decompressed as it is read, streamed like a pipe. A regular file is mapped whole
// for the dump (a guarded mapping: a file cut while read ends there) and read as it grows
// when followed; anything else (a pipe, standard input, a device) is read in pieces as the
// merge asks for them, so that its memory stays bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "guarded_map.h"

#include "merge.h"

namespace camlogcat {

class ZstdReader;

// A streamed input that has given no line for this many bytes is not a log: camlogcat
// stops reading it (so `--file /dev/zero` ends).
constexpr uint64_t kMaxBytesWithoutLine = 64 << 20;
// One read of a streamed input.
constexpr size_t kStreamReadBytes = 64 << 10;
// The most one followed file adds to memory in one round, so a burst cannot take it all.
constexpr size_t kMaxReadPerRound = 8 << 20;

// Whether a tail without a line feed ends the data (a torn last line) or waits for more.
enum class Tail { kFinal, kPending };

class Source final : private LineStream::Supplier {
  public:
    // `path` "-" is standard input.
    Source(std::string path, int index, bool mainLog);
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();

    const std::string& path() const { return mPath; }
    LineStream& stream() { return mStream; }
    // Read in pieces (not a regular file): not followed after its end.
    bool streamed() const { return mStreamed; }
    // Why an input was given up before its end (a streamed input's, or a mapped file that
    // got shorter while it was read), or empty.
    std::string abandoned() const;
    // Called before a streamed input's read that would wait (to write out what is shown
    // so far, so that a pipe's lines show as they come).
    void setBeforeWait(std::function<void()> beforeWait) { mBeforeWait = std::move(beforeWait); }

    // Opens the file and maps what a regular file holds. A mapped file's descriptor is
    // closed at once unless `keepOpen` (it is followed), so that many files cost none.
    // False, with *error set, when it cannot be read.
    bool open(std::string* error, bool keepOpen);
    // Points the stream at the start of everything held (a streamed input: of what it has
    // read and not yet passed on).
    void streamAll(Tail tail);
    // After the stream has been read: keeps what it left (a partial line), drops the rest
    // and the mapping.
    void keepUnread();
    // Reads what was added since; true when there is new data. A file that got shorter is
    // read again from its start (*note says so).
    bool readMore(std::string* note);
    // The last readMore stopped at its budget: the file holds more than was read.
    bool behind() const { return mBehind; }
    // Whether this input is the file `dev`/`ino` (for -f FILE: not one of the inputs).
    bool isFile(dev_t dev, ino_t ino) const { return mDev == dev && mIno == ino; }
    // True when the file at the path is no longer the one open (removed or replaced).
    bool replaced() const;

  private:
    bool supplyMore(LineStream& stream) override;

    std::string mPath;
    LineStream mStream;
    int mFd = -1;
    dev_t mDev = 0;
    ino_t mIno = 0;
    std::unique_ptr<GuardedMap> mMap;
    std::string mHeld;  // read bytes not yet taken as whole lines
    off_t mOffset = 0;  // where the next read starts
    bool mStreamed = false;
    bool mPacked = false;  // read from its unpacked copy
    bool mBehind = false;
    bool mEnded = false;  // a streamed input reached its end (or was given up)
    uint64_t mBytesSinceLine = 0;
    uint64_t mLinesAtLastRead = 0;
    std::string mAbandoned;
    std::function<void()> mBeforeWait;
    std::unique_ptr<ZstdReader> mZstd;  // a compressed piece's decompression
};

}  // namespace camlogcat
