// cameralogd's command line.
#pragma once

#include <cstdint>
#include <string>

namespace cameralogd {

struct Options {
    int32_t status = 1;                       // --status: answer of getCameraLogStatus
    int32_t bufferSize = 256 * 1024;          // --buffer-size: bytes of each buffer
    uint32_t maxBuffers = 4;                  // --max-buffers: held by one client at once
    uint64_t maxBytes = 64ull * 1024 * 1024;  // --max-bytes: the log folder's limit
};

enum class ParseResult { kRun, kHelp, kError };

// Reads "--name VALUE" and "--name=VALUE" options. kError leaves the reason in *error.
ParseResult parseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// The usage text, ending in a line feed.
const char* usageText();

}  // namespace cameralogd
