// Compressed pieces: a complete piece (one its process no longer writes to) is replaced by
// cameralog-<...>.log.zst, its text compressed with zstd, so that the folder limit keeps more
// history. The replace is atomic for a kill at any point: the compressed form is written to
// a temporary name in the same folder and synced, renamed into place, the folder synced,
// and only then the plain piece unlinked. Should both forms stand (a kill between the rename
// and the unlink), the plain piece is the one kept; a temporary file left over is removed.
// LogStore runs this on a thread of its own at the lowest priority (log_store_compress.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <kesu/daemon_events.h>

namespace cameralogd {

// The zstd level used unless --compress says otherwise: the best ratio per CPU-second on
// camera log text (see docs/cameralogd.md, "Compressed pieces").
constexpr int kDefaultCompressLevel = 1;
constexpr int kMaxCompressLevel = 19;

// Whether this build has libzstd: without it, pieces stay plain.
bool compressionBuiltIn();

// The steps of one replace, in order; a test can make the compressor stop before one as a
// kill would (everything done so far stays as it is).
enum class CompressStep { kNone, kWrite, kSyncFile, kRename, kSyncFolder, kUnlink };

// The temporary name of `name`'s compressed form while it is written: hidden, and never a
// piece name.
std::string compressTempName(const std::string& name);
bool isCompressTempName(const char* name);

// A piece's lines and the times of its first and last line, as the removal record gives
// them: read while it is compressed, so that its removal need not decompress it.
struct PieceSpan {
    uint64_t lines = 0;
    std::string first;  // event times, empty when the line has none
    std::string last;
};
void addPieceSpan(const PieceSpan& span, kesu::EventRecord* record);

// Writes the compressed form of piece `name` of folder `dirFd` to compressTempName(name),
// synced. True with *bytes its size and *span what it holds. False, with *error, when the piece
// cannot be read or the temporary file written (nothing is left behind), or when `stop` is set
// meanwhile
// (*error empty). `stopAt` kWrite or kSyncFile leaves the temporary file half written or
// unsynced, as a kill would, and returns false.
bool writeCompressedPiece(int dirFd, const std::string& name, int level,
                          const std::atomic<bool>& stop, CompressStep stopAt, uint64_t* bytes,
                          PieceSpan* span, std::string* error);

// Adds the lines of the compressed form of piece `name` and the times of its first and last
// line to `record` ("lines", "first", "last"). False when there is no compressed form; true
// without the fields when it cannot be read whole.
bool addCompressedPieceLines(int dirFd, const std::string& name, kesu::EventRecord* record);

}  // namespace cameralogd
