/*
 * Parses the command line with getopt_long into an Options value and holds the usage text.
 * parseOptions collects everything in a local result, checks contradictions after the loop and
 * hands the result over only on success, so a failed call sets *error and leaves *options as it
 * was. Times, the regex and the filter operands are stored as plain text and not checked here.
 * getopt keeps its state in globals, so two threads must not parse at once.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace camlogcat {

namespace {

// Return values for options without a short letter. They start at 1000, above every character
// value, so one switch can handle them together with 's', 'f' and the other letters.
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
};

// Accepts a whole decimal number from 0 to 2147483647 and leaves *out alone otherwise. "42" gives
// 42; "42x" fails because strtol stops at the x and *end is not the terminator.
bool parseId(const char* text, int* out) {
    // For empty text strtol returns 0 with end at the terminator, which the check below would
    // accept as id 0.
    if (*text == '\0') return false;
    // strtol sets errno on overflow but does not clear it on success, so an old value would reject
    // a good number.
    errno = 0;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    // The upper limit matters where long has 64 bits: 3000000000 fits a long but not the int it is
    // cast to.
    if (errno != 0 || *end != '\0' || value < 0 || value > 0x7fffffffL) return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

const char* usageText() {
    return "usage: camlogcat [OPTION]... [FILTERSPEC]...\n"
           "Shows the camera log files and the main log merged into one time order.\n"
           "\n"
           "Sources (default: every cameralog-*.log in $KESU_DEVICE_DIR/cameralog and the\n"
           "main log at $KESU_MAIN_LOG when it is set):\n"
           "  --dir DIR          read every cameralog-*.log in DIR (repeatable)\n"
           "  --file FILE        read FILE as a camera log file (repeatable)\n"
           "  --main-log FILE    read FILE as the main log\n"
           "  --no-main-log      do not read the main log\n"
           "Filters:\n"
           "  TAG:P, *:P         show TAG (or every tag) at priority P and above;\n"
           "                     P is one of V D I W E F S (S: nothing)\n"
           "  -s                 the same as *:S\n"
           "  --pid N, --tid N   only these processes or threads (repeatable)\n"
           "  -e REGEX           only lines whose text matches REGEX (extended POSIX)\n"
           "  --since TIME       only lines at or after TIME\n"
           "  --until TIME       only lines at or before TIME\n"
           "                     TIME: 'YYYY-MM-DD HH:MM:SS[.ffffff]' or 'MM-DD HH:MM:SS[.mmm]'\n"
           "Output:\n"
           "  -v FORMAT          camera (the saved lines, default), threadtime or json\n"
           "  --color=WHEN       auto (when standard output is a terminal), always or never\n"
           "  -f, --follow       keep reading as the files grow and new ones appear\n"
           "  --stats            a table of lines per priority, tag and pid instead of lines\n"
           "  -h, --help         this text\n"
           "  --version          the version\n";
}

bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
    // An entry that returns a letter shares the case of its short option, so --format acts as -v
    // and --regex as -e. The row of zeros ends the table for getopt_long.
    static const struct option kLong[] = {
            {"dir", required_argument, nullptr, kDir},
            {"file", required_argument, nullptr, kFile},
            {"main-log", required_argument, nullptr, kMainLog},
            {"no-main-log", no_argument, nullptr, kNoMainLog},
            {"pid", required_argument, nullptr, kPid},
            {"tid", required_argument, nullptr, kTid},
            {"since", required_argument, nullptr, kSince},
            {"until", required_argument, nullptr, kUntil},
            {"color", required_argument, nullptr, kColor},
            {"colour", required_argument, nullptr, kColor},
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
        // The leading colon makes getopt return ':' for a missing value instead of '?', which
        // keeps the two error messages below apart.
        const int c = getopt_long(argc, argv, ":sv:e:fh", kLong, nullptr);
        if (c == -1) break;
        // Null for options that take no value, so only the cases declared with required_argument
        // may read it.
        const char* arg = optarg;
        // The option as written, for messages: a short one by its letter, a long one as
        // the argument that getopt has just passed.
        std::string name = "?";
        // An unknown -x leaves 'x' in optopt. An unknown long option leaves 0, and --pid without
        // its value leaves kPid, which is above 255; both take their spelling from argv, where
        // "--foo=1" is cut to "--foo".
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
                // Kept apart from the path, so that an empty path still counts as given in the
                // check after the loop.
                result.mainLogGiven = true;
                break;
            case kNoMainLog:
                result.noMainLog = true;
                break;
            case kPid:
            // The braces give `id` its own scope, since the jumps to later cases may not cross its
            // initialisation.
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
                // A repeated --since replaces the earlier one, unlike --dir or --pid, which add to
                // a list.
                result.since = arg;
                break;
            case kUntil:
                result.until = arg;
                break;
            case kColor:
                if (strcmp(arg, "auto") == 0) {
                    result.color = ColorWhen::kAuto;
                } else if (strcmp(arg, "always") == 0) {
                    result.color = ColorWhen::kAlways;
                } else if (strcmp(arg, "never") == 0) {
                    result.color = ColorWhen::kNever;
                } else {
                    *error = std::string("--color: auto, always or never, not '") + arg + "'";
                    return false;
                }
                break;
            case kStats:
                result.stats = true;
                break;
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
                // Parsing goes on after -h, so a malformed option later in the line still makes
                // the call fail.
                result.help = true;
                break;
            case 'e':
                result.regex = arg;
                // Tells an empty pattern from no pattern at all.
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
                *error = "option " + name + " needs a value";
                return false;
            // Unknown options arrive here as '?', with the name worked out above.
            default:
                *error = "unknown option " + name;
                return false;
        }
    }
    // What getopt leaves from optind on is taken as filter operands, in order.
    for (int i = optind; i < argc; ++i)
        result.rules.emplace_back(argv[i]);
    // Checked after the loop, so that the order in which the options were written does not matter.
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
