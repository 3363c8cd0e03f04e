#include "options.h"

#include <cstring>
#include <limits>

namespace cameralogd {

namespace {

constexpr int64_t kLargestBuffer = 1 << 30;

// A whole decimal number within [low, high]; no sign unless low is negative, no blanks.
bool parseNumber(const char* text, int64_t low, int64_t high, int64_t* value) {
    const char* p = text;
    bool negative = false;
    if (*p == '-' && low < 0) {
        negative = true;
        ++p;
    }
    if (*p == '\0') return false;
    uint64_t magnitude = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
        if (magnitude > (uint64_t{1} << 62)) return false;
    }
    const int64_t number =
            negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (number < low || number > high) return false;
    *value = number;
    return true;
}

}  // namespace

const char* usageText() {
    return "usage: cameralogd [--status N] [--buffer-size BYTES] [--max-buffers N] "
           "[--max-bytes BYTES]\n"
           "Serves the camera log service in $KESU_DEVICE_DIR and collects camera log text\n"
           "under its cameralog/ folder until SIGTERM or SIGINT.\n"
           "  --status N           camera log status to report (default 1; 1 or more: on)\n"
           "  --buffer-size BYTES  size of each shared buffer, 1 to 1073741824 "
           "(default 262144)\n"
           "  --max-buffers N      buffers one process may hold at once, at least 1 "
           "(default 4)\n"
           "  --max-bytes BYTES    limit of the collected files, more than --buffer-size;\n"
           "                       the oldest files are removed first (default 67108864)\n";
}

ParseResult parseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") return ParseResult::kHelp;
        std::string value;
        const size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            *error =
                    name.rfind("--", 0) == 0 ? name + " needs a value" : "unknown argument " + name;
            return ParseResult::kError;
        }
        int64_t number = 0;
        if (name == "--status") {
            if (!parseNumber(value.c_str(), std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max(), &number)) {
                *error = "--status: not a 32-bit number: " + value;
                return ParseResult::kError;
            }
            options->status = static_cast<int32_t>(number);
        } else if (name == "--buffer-size") {
            if (!parseNumber(value.c_str(), 1, kLargestBuffer, &number)) {
                *error = "--buffer-size: not a size from 1 to 1073741824: " + value;
                return ParseResult::kError;
            }
            options->bufferSize = static_cast<int32_t>(number);
        } else if (name == "--max-buffers") {
            if (!parseNumber(value.c_str(), 1, 1 << 20, &number)) {
                *error = "--max-buffers: not a count from 1 to 1048576: " + value;
                return ParseResult::kError;
            }
            options->maxBuffers = static_cast<uint32_t>(number);
        } else if (name == "--max-bytes") {
            if (!parseNumber(value.c_str(), 1, std::numeric_limits<int64_t>::max(), &number)) {
                *error = "--max-bytes: not a size: " + value;
                return ParseResult::kError;
            }
            options->maxBytes = static_cast<uint64_t>(number);
        } else {
            *error = "unknown option " + name;
            return ParseResult::kError;
        }
    }
    // A buffer's text and the line feed that may end it must fit in the folder.
    if (options->maxBytes <= static_cast<uint64_t>(options->bufferSize)) {
        *error = "--max-bytes must be more than --buffer-size (" +
                 std::to_string(options->bufferSize) + ")";
        return ParseResult::kError;
    }
    return ParseResult::kRun;
}

}  // namespace cameralogd
