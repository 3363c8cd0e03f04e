// The camera log folder and the names of the files in it: written by cameralogd, read by
// camlogcat, the bench and the tests. One process's text is kept in pieces, oldest first:
//
//   cameralog-<pid>.log            the first piece
//   cameralog-<pid>.p<NNNNNN>.log  the later ones, numbered from 000001
//
// so that a plain sort of the names puts a process's pieces in order (".log" sorts before
// ".p"), and every piece matches "cameralog-*.log".
#pragma once

#include <cstdint>
#include <string>

namespace kesu {

// The folder's name below the device directory.
inline constexpr char kCameraLogSubdir[] = "cameralog";

// deviceDir() + "/cameralog" (not created).
std::string cameraLogFolder();

// The name of piece `piece` (0 for the first) of process `pid`'s text.
std::string cameraLogFileName(int64_t pid, uint32_t piece = 0);

// A camera log file's name, taken apart.
struct CameraLogFileName {
    int64_t pid = 0;
    uint32_t piece = 0;
};

// True when `name` is exactly a name that cameraLogFileName() makes (a pid of 1 to 18
// digits, a piece of 6 digits greater than 0), with *out filled in.
bool parseCameraLogFileName(const char* name, CameraLogFileName* out);

// A complete piece may be kept compressed (zstd) under its name with this suffix: the
// piece's text, exactly, once decompressed. cameralogd replaces the plain piece by it
// atomically; should both stand (a stop between the two steps), the plain one holds the
// text and the compressed one is not read.
inline constexpr char kCompressedSuffix[] = ".zst";

// cameraLogFileName(pid, piece) + kCompressedSuffix.
std::string compressedCameraLogFileName(int64_t pid, uint32_t piece = 0);

// True when `name` is a piece name that cameraLogFileName() makes followed by
// kCompressedSuffix, with *out filled in.
bool parseCompressedCameraLogFileName(const char* name, CameraLogFileName* out);

// A live follower of the folder (camlogcat -f) keeps an empty file ".follower-<pid>" in it,
// created under another name, locked with flock(LOCK_EX) and then renamed to this one, and
// removed at its exit. The lock tells a live follower from a file that a killed one left:
// cameralogd saves new text sooner while one is live. Never matches "cameralog-*.log".
std::string followerFileName(int64_t pid);

// True when `name` is exactly a name that followerFileName() makes, with *pid filled in.
bool parseFollowerFileName(const char* name, int64_t* pid);

}  // namespace kesu
