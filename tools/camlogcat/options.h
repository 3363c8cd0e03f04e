// The command line of camlogcat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output.h"

namespace camlogcat {

enum class ColorWhen { kAuto, kAlways, kNever };

// Which logs are read (-b).
enum class Buffers { kAll, kCamera, kMain };

// Whether it keeps reading: -d (or -t N, --health, -S, --around, --until) dumps, --follow
// and -T follow, and with neither a folder that a running cameralogd serves is followed.
enum class Keep { kAuto, kDump, kFollow };

struct Options {
    std::vector<std::string> dirs;         // --dir, in order
    std::vector<std::string> files;        // --file, in order
    std::vector<std::string> mainLogs;     // --main-log, in order
    std::vector<std::string> rawMainLogs;  // --raw-main-log: logcat's raw layout
    bool mainLogGiven = false;
    bool noMainLog = false;
    std::vector<std::string> rules;  // TAG:P operands
    bool silent = false;             // -s
    std::vector<int> pids;
    std::vector<int> tids;
    std::vector<int> uids;  // --uid
    std::string regex;
    bool hasRegex = false;
    std::string since;
    const char* sinceOption = "--since";  // the option that gave it, for messages
    std::string until;
    OutputStyle style;
    ColorWhen color = ColorWhen::kAuto;
    Keep keep = Keep::kAuto;
    bool follow = false;     // the decision, once made (parseOptions: --follow or -T)
    bool dumpGiven = false;  // -d
    std::string outputFile;  // -f FILE
    bool dividers = false;   // -D
    bool stats = false;
    Buffers buffers = Buffers::kAll;
    uint64_t tail = 0;                    // -t N, -T N: only the last N lines shown (0: all)
    uint64_t maxCount = 0;                // -m N: end after N lines (0: no end)
    std::string around;                   // --around TIME
    bool health = false;                  // --health
    std::vector<std::string> daemonLogs;  // --daemon-log, in order
    bool help = false;
    bool version = false;
};

// False, with *error set, for a malformed command line. `logTags` is ANDROID_LOG_TAGS (or
// null): its tag filters are used when the command line gives none.
bool parseOptions(int argc, char** argv, Options* options, std::string* error,
                  const char* logTags = nullptr);

const char* usageText();

}  // namespace camlogcat
