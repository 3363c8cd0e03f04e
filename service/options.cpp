/*
 * Turns the command line into Options, stopping at the first argument it cannot accept. Each value
 * is checked against its own range as it is read, while the default compression level and the
 * relation between the two sizes are settled after the last argument, so the order of options does
 * not matter for them. Values are stored as they are read: a repeated option overrides the earlier
 * one, and after an error the options before it are already in place.
 */
#include "options.h"

#include <cstring>
#include <limits>

#include "piece_compressor.h"

namespace cameralogd {

namespace {

// Fits in int32_t, so the cast into bufferSize loses nothing.
constexpr int64_t kLargestBuffer = 1 << 30;

// A whole decimal number within [low, high]; no sign unless low is negative, no blanks.
bool parseNumber(const char* text, int64_t low, int64_t high, int64_t* value) {
    const char* p = text;
    bool negative = false;
    // A minus is taken only where the range reaches below zero, as for --status; for the others it
    // fails the digit check below.
    if (*p == '-' && low < 0) {
        negative = true;
        ++p;
    }
    // Refuses empty text and a lone minus, so "--status=" is an error and not 0.
    if (*p == '\0') return false;
    uint64_t magnitude = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
        if (magnitude > (uint64_t{1} << 62)) return false;
    }
    // The magnitude is at most 2^62 here, so neither the cast nor the negation can leave int64_t.
    const int64_t number =
            negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (number < low || number > high) return false;
    *value = number;
    return true;
}

}  // namespace

// The defaults and ranges are spelled out by hand: 1048576 and 67108864 are the bufferSize and
// maxBytes initialisers in Options. A change there or to a range in parseOptions must be made here
// too.
const char* usageText() {
    return "usage: cameralogd [--status N] [--buffer-size BYTES] [--max-bytes BYTES] "
           "[--flush-ms MS]\n"
           "                  [--compress LEVEL|off]\n"
           "       cameralogd --help | --version\n"
           "Serves the camera log service in $KESU_DEVICE_DIR and collects camera log text\n"
           "under its cameralog/ folder until SIGTERM or SIGINT.\n"
           "  --status N           camera log status to report (default 1; 1 or more: on)\n"
           "  --buffer-size BYTES  size of each shared buffer, 4096 to 1073741824 "
           "(default 1048576)\n"
           "  --max-bytes BYTES    limit of the collected files, more than --buffer-size;\n"
           "                       the oldest pieces are removed first, finished processes'\n"
           "                       before live ones', also at start-up (default 67108864)\n"
           "  --flush-ms MS        append the whole lines of live buffers to their files\n"
           "                       every MS milliseconds, 0: only when a buffer comes back\n"
           "                       (default 1000; every 100 ms while text arrives); unless\n"
           "                       0, the buffer of a process that exchanged one within\n"
           "                       the last second is also appended while the service\n"
           "                       is idle, once 64 KiB of whole lines wait (looked at\n"
           "                       every 2 to 16 ms), until 100 ms pass with no new line\n"
           "  --compress LEVEL|off compress complete pieces with zstd at LEVEL (1 to 19,\n"
           "                       default 1; needs a build with libzstd), off: keep\n"
           "                       them plain; the piece a process writes to stays plain\n"
           "Exit status: 0 stopped by SIGTERM or SIGINT, 1 cannot start, 2 bad options,\n"
           "3 its socket or folder was removed or replaced.\n";
}

const char* versionText() {
    // The literals are joined at compile time, so CAMERALOGD_VERSION must itself be a string
    // literal.
    return "cameralogd " CAMERALOGD_VERSION "\n";
}

ParseResult parseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
    // Each name here needs a branch below. The last branch takes whatever is left, now only
    // --flush-ms, so a name added here alone would set the flush period.
    static const char* const kValued[] = {"--status", "--buffer-size", "--max-bytes", "--flush-ms",
                                          "--compress"};
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // Answered at once, without reading what follows, but an error in an earlier argument
        // wins. After an option that waits for its value, "--help" is taken as that value.
        if (name == "--help" || name == "-h") return ParseResult::kHelp;
        if (name == "--version") return ParseResult::kVersion;
        std::string value;
        const size_t eq = name.find('=');
        // Split at the first '=': "--flush-ms=250" gives "--flush-ms" and "250". An argument
        // without the two dashes stays whole and is reported as typed.
        const bool inlineValue = name.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inlineValue) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Tested before the known names and before a value is taken, so both ways of writing it
        // get this reason.
        if (name == "--max-buffers") {
            *error = "--max-buffers is no longer an option: a process holds one buffer at a time";
            return ParseResult::kError;
        }
        bool known = false;
        for (const char* valued : kValued)
            known = known || name == valued;
        if (!known) {
            *error =
                    name.rfind("-", 0) == 0 ? "unknown option " + name : "unknown argument " + name;
            return ParseResult::kError;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                *error = name + " needs a value";
                return ParseResult::kError;
            }
            // The next argument is the value whatever it looks like, which lets "--status -3"
            // work; the increment keeps the loop from reading it as an option.
            value = argv[++i];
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
            if (!parseNumber(value.c_str(), kSmallestBuffer, kLargestBuffer, &number)) {
                *error = "--buffer-size: not a size from 4096 to 1073741824 (a line must fit): " +
                         value;
                return ParseResult::kError;
            }
            options->bufferSize = static_cast<int32_t>(number);
        } else if (name == "--max-bytes") {
            if (!parseNumber(value.c_str(), 1, std::numeric_limits<int64_t>::max(), &number)) {
                *error = "--max-bytes: not a size: " + value;
                return ParseResult::kError;
            }
            options->maxBytes = static_cast<uint64_t>(number);
        } else if (name == "--compress") {
            // Zero is outside the range given to parseNumber, so it is matched as text first. This
            // also lets a build without libzstd accept "off", since compressionBuiltIn() is asked
            // only for a real level.
            if (value == "off" || value == "0") {
                options->compressLevel = 0;
            } else if (!parseNumber(value.c_str(), 1, kMaxCompressLevel, &number)) {
                *error = "--compress: not a level from 1 to " + std::to_string(kMaxCompressLevel) +
                         " or off: " + value;
                return ParseResult::kError;
            } else if (!compressionBuiltIn()) {
                *error = "--compress: this cameralogd is built without libzstd; only off";
                return ParseResult::kError;
            } else {
                options->compressLevel = static_cast<int>(number);
            }
        } else {
            if (!parseNumber(value.c_str(), 0, 3'600'000, &number)) {
                *error = "--flush-ms: not a period from 0 to 3600000: " + value;
                return ParseResult::kError;
            }
            options->flushMs = static_cast<uint32_t>(number);
        }
    }
    // Still negative means that --compress was not given. The default then falls back to off
    // without libzstd, where an explicit level is an error.
    if (options->compressLevel < 0) {
        options->compressLevel = compressionBuiltIn() ? kDefaultCompressLevel : 0;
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
