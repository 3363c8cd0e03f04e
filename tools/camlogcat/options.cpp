#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace camlogcat {

namespace {

enum LongOnly {
    kDir = 1000,
    kFile,
    kMainLog,
    kNoMainLog,
    kPid,
    kTid,
    kSince,
    kUntil,
    kColor,
    kStats,
    kVersion,
    kHealth,
    kAround,
    kDaemonLog,
};

bool parseCount(const char* text, uint64_t* out) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = value;
    return true;
}

// logcat options that act on a device's ring buffers or on logcat's own output file: each
// says why it means nothing here.
const char* meaningless(int option) {
    switch (option) {
        case 'c':
            return "-c clears a device's log buffer; camlogcat reads files (remove them, or let "
                   "cameralogd --max-bytes bound the folder)";
        case 'g':
            return "-g shows a device's log buffer size; camlogcat reads files (ls -l the "
                   "camera log folder)";
        case 'r':
        case 'n':
            return "-r and -n rotate logcat's own output file; camlogcat writes to standard "
                   "output (redirect it)";
        default:
            return nullptr;
    }
}

bool parseId(const char* text, int* out) {
    if (*text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > 0x7fffffffL) return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

const char* usageText() {
    return "usage: camlogcat [OPTION]... [FILTERSPEC]...\n"
           "Shows the camera log files and the main log merged into one time order.\n"
           "\n"
           "Sources (default: every camera log file in $KESU_DEVICE_DIR/cameralog and the\n"
           "main log at $KESU_MAIN_LOG when it is set):\n"
           "  --dir DIR          read every camera log file in DIR (cameralog-PID.log and its\n"
           "                     pieces cameralog-PID.pNNNNNN.log, in order; repeatable)\n"
           "  --file FILE        read FILE as a camera log file (repeatable; - or an\n"
           "                     operand - is standard input)\n"
           "  --main-log FILE    read FILE as the main log (- is standard input)\n"
           "  --no-main-log      do not read the main log\n"
           "  -b camera|main|all read only the camera log, only the main log, or both\n"
           "Filters:\n"
           "  TAG:P, *:P         show TAG (or every tag) at priority P and above;\n"
           "                     P is one of V D I W E F S (S: nothing)\n"
           "  -s                 the same as *:S\n"
           "                     ANDROID_LOG_TAGS holds the tag filters used when none is given\n"
           "  --pid N, --tid N   only these processes or threads (repeatable)\n"
           "  -e REGEX           only lines whose text matches REGEX (extended POSIX)\n"
           "  --since TIME       only lines at or after TIME\n"
           "  --until TIME       only lines at or before TIME\n"
           "                     TIME: 'YYYY-MM-DD HH:MM:SS[.ffffff]' or\n"
           "                     'MM-DD HH:MM:SS[.ffffff]' (1 to 6 fraction digits)\n"
           "  -t N, -t TIME      only the last N lines, or the lines from TIME on\n"
           "  -T N, -T TIME      the same, then keep reading (-f)\n"
           "  -m N               end after N lines\n"
           "  --around TIME      the lines of every source from 5 s before TIME to 5 s after\n"
           "Output:\n"
           "  -v FORMAT          camera (the saved lines, default), threadtime or json\n"
           "  --color[=WHEN]     auto (when standard output is a terminal), always (the\n"
           "                     default of a bare --color) or never\n"
           "  -d                 show what is there and end (the default)\n"
           "  -f, --follow       keep reading as the files grow and new ones appear\n"
           "  --stats, -S        a table of lines per priority, tag and pid instead of\n"
           "                     lines, and the health view\n"
           "  --health           per camera process: what is in the camera log, what fell\n"
           "                     back to the main log and when, and a verdict\n"
           "  --daemon-log FILE  cameralogd's own log (its stderr), for --health (repeatable)\n"
           "  -h, --help         this text\n"
           "  --version          the version\n";
}

bool parseOptions(int argc, char** argv, Options* options, std::string* error,
                  const char* logTags) {
    static const struct option kLong[] = {
            {"dir", required_argument, nullptr, kDir},
            {"file", required_argument, nullptr, kFile},
            {"main-log", required_argument, nullptr, kMainLog},
            {"no-main-log", no_argument, nullptr, kNoMainLog},
            {"pid", required_argument, nullptr, kPid},
            {"tid", required_argument, nullptr, kTid},
            {"since", required_argument, nullptr, kSince},
            {"until", required_argument, nullptr, kUntil},
            {"color", optional_argument, nullptr, kColor},
            {"colour", optional_argument, nullptr, kColor},
            {"health", no_argument, nullptr, kHealth},
            {"around", required_argument, nullptr, kAround},
            {"daemon-log", required_argument, nullptr, kDaemonLog},
            {"stats", no_argument, nullptr, kStats},
            {"follow", no_argument, nullptr, 'f'},
            {"format", required_argument, nullptr, 'v'},
            {"regex", required_argument, nullptr, 'e'},
            {"help", no_argument, nullptr, 'h'},
            {"version", no_argument, nullptr, kVersion},
            {nullptr, 0, nullptr, 0},
    };
    Options result;
    optind = 0;  // a full reset, so that the parser can run more than once
    opterr = 0;  // errors are reported below, by name
    for (;;) {
        const int c = getopt_long(argc, argv, ":sv:e:fhdt:T:m:b:Scgr:n:", kLong, nullptr);
        if (c == -1) break;
        const char* arg = optarg;
        // The option as written, for messages: a short one by its letter, a long one as
        // the argument that getopt has just passed.
        std::string name = "?";
        if (optopt != 0 && optopt < 256) {
            name = std::string("-") + static_cast<char>(optopt);
        } else if (optind > 0 && optind <= argc && argv[optind - 1] != nullptr) {
            name = argv[optind - 1];
            const size_t equals = name.find('=');
            if (equals != std::string::npos) name.resize(equals);
        }
        switch (c) {
            case kDir:
                result.dirs.emplace_back(arg);
                break;
            case kFile:
                result.files.emplace_back(arg);
                break;
            case kMainLog:
                result.mainLog = arg;
                result.mainLogGiven = true;
                break;
            case kNoMainLog:
                result.noMainLog = true;
                break;
            case kPid:
            case kTid: {
                int id = 0;
                if (!parseId(arg, &id)) {
                    *error = std::string(c == kPid ? "--pid" : "--tid") + ": not an id: '" + arg +
                             "'";
                    return false;
                }
                (c == kPid ? result.pids : result.tids).push_back(id);
                break;
            }
            case kSince:
                result.since = arg;
                result.sinceOption = "--since";
                break;
            case kUntil:
                result.until = arg;
                break;
            case kColor:
                if (arg == nullptr || strcmp(arg, "always") == 0) {
                    result.color = ColorWhen::kAlways;
                } else if (strcmp(arg, "auto") == 0) {
                    result.color = ColorWhen::kAuto;
                } else if (strcmp(arg, "never") == 0) {
                    result.color = ColorWhen::kNever;
                } else {
                    *error = std::string("--color: auto, always or never, not '") + arg + "'";
                    return false;
                }
                break;
            case kStats:
            case 'S':
                result.stats = true;
                break;
            case kHealth:
                result.health = true;
                break;
            case kAround:
                result.around = arg;
                break;
            case kDaemonLog:
                result.daemonLogs.emplace_back(arg);
                break;
            case 'd':
                result.dumpGiven = true;
                break;
            case 't':
            case 'T':
                // A count, or a time as for --since.
                if (!parseCount(arg, &result.tail)) {
                    result.since = arg;
                    result.sinceOption = c == 't' ? "-t" : "-T";
                }
                if (c == 'T') result.follow = true;
                break;
            case 'm':
                if (!parseCount(arg, &result.maxCount) || result.maxCount == 0) {
                    *error = std::string("-m: a count of 1 or more, not '") + arg + "'";
                    return false;
                }
                break;
            case 'b':
                if (strcmp(arg, "all") == 0 || strcmp(arg, "default") == 0) {
                    result.buffers = Buffers::kAll;
                } else if (strcmp(arg, "camera") == 0) {
                    result.buffers = Buffers::kCamera;
                } else if (strcmp(arg, "main") == 0) {
                    result.buffers = Buffers::kMain;
                } else {
                    *error = std::string("-b: camera, main or all, not '") + arg + "'";
                    return false;
                }
                break;
            case 'c':
            case 'g':
            case 'r':
            case 'n':
                *error = meaningless(c);
                return false;
            case kVersion:
                result.version = true;
                break;
            case 's':
                result.silent = true;
                break;
            case 'f':
                result.follow = true;
                break;
            case 'h':
                result.help = true;
                break;
            case 'e':
                result.regex = arg;
                result.hasRegex = true;
                break;
            case 'v':
                if (strcmp(arg, "camera") == 0) {
                    result.format = Format::kCamera;
                } else if (strcmp(arg, "threadtime") == 0) {
                    result.format = Format::kThreadtime;
                } else if (strcmp(arg, "json") == 0) {
                    result.format = Format::kJson;
                } else {
                    *error = std::string("-v: camera, threadtime or json, not '") + arg + "'";
                    return false;
                }
                break;
            case ':':
                if (optopt == 'r' || optopt == 'n') {
                    *error = meaningless(optopt);
                    return false;
                }
                *error = "option " + name + " needs a value";
                return false;
            default:
                *error = "unknown option " + name;
                return false;
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (strcmp(argv[i], "-") == 0) {
            result.files.emplace_back("-");
        } else {
            result.rules.emplace_back(argv[i]);
        }
    }
    // logcat's default tag filters: blank-separated, used when the command line gives none.
    if (result.rules.empty() && logTags != nullptr) {
        const std::string tags = logTags;
        for (size_t at = 0; at < tags.size();) {
            const size_t first = tags.find_first_not_of(" \t\n", at);
            if (first == std::string::npos) break;
            const size_t last = std::min(tags.find_first_of(" \t\n", first), tags.size());
            result.rules.push_back(tags.substr(first, last - first));
            at = last;
        }
    }
    if (std::count(result.files.begin(), result.files.end(), "-") +
                (result.mainLog == "-" ? 1 : 0) >
        1) {
        *error = "standard input (-) can be read once only";
        return false;
    }
    if (result.dumpGiven && result.follow) {
        *error = "-d shows what is there and ends; it cannot be combined with -f or -T";
        return false;
    }
    if ((result.health || !result.around.empty()) && result.follow) {
        *error = std::string(result.health ? "--health" : "--around") +
                 " reads what is there; it cannot be combined with -f or -T";
        return false;
    }
    if (!result.around.empty() && (!result.since.empty() || !result.until.empty())) {
        *error = "--around sets the time window; it cannot be combined with --since, --until "
                 "or -t TIME";
        return false;
    }
    if (result.follow && result.stats) {
        *error = "--stats counts what is there; it cannot be combined with -f";
        return false;
    }
    if (result.noMainLog && result.mainLogGiven) {
        *error = "--main-log and --no-main-log contradict each other";
        return false;
    }
    *options = std::move(result);
    return true;
}

}  // namespace camlogcat
