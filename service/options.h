// cameralogd's command line.
#pragma once

#include <cstdint>
#include <string>

namespace cameralogd {

// The smallest buffer: a line of the longest tag and text the library writes must fit.
constexpr int32_t kSmallestBuffer = 4096;

struct Options {
    int32_t status = 1;                       // --status: answer of getCameraLogStatus
    int32_t bufferSize = 1024 * 1024;         // --buffer-size: bytes of each buffer
    uint64_t maxBytes = 64ull * 1024 * 1024;  // --max-bytes: the log folder's limit
    uint32_t flushMs = 1000;                  // --flush-ms: live flush period, 0: none
    int compressLevel = -1;                   // --compress: zstd level, 0: off (-1: default)
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

// Reads "--name VALUE" and "--name=VALUE" options. kError leaves the reason in *error.
ParseResult parseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// The usage text, ending in a line feed.
const char* usageText();
// "cameralogd <version>\n".
const char* versionText();

}  // namespace cameralogd
