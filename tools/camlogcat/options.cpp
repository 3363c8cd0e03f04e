/*
 * Turns camlogcat's command line into an Options value, or into one error message that explains
 * the refusal. The work runs in three stages: a getopt_long loop records each option, the operands
 * left in argv become files or tag rules, and checks across options then settle the layout, the
 * colour and whether reading goes on. These checks come last because options may be given in any
 * order, so a contradiction shows only once all are read. Everything collects in a local result
 * that reaches the caller on success alone. The parser uses getopt's global state, so two calls
 * must not run at once.
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace camlogcat {

namespace {

// Codes for options that have no short letter. They start at 1000, above any character, so they
// cannot collide with a letter in the switch, and the optopt < 256 test can tell the two kinds
// apart.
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
    kFollow,
    kUid,
    kRawMainLog,
};

// Accepts plain decimal digits only and leaves *out alone on failure, which lets -t and -T try a
// count first and fall back to a time.
bool parseCount(const char* text, uint64_t* out) {
    // strtoull itself skips blanks and accepts a sign, turning "-1" into 18446744073709551615, so
    // the first character has to be a digit.
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    // errno catches a value too large for 64 bits, and *end catches trailing text: "100" passes,
    // while "10-05 12:00" stops at the '-' and is no count.
    if (errno != 0 || *end != '\0') return false;
    *out = value;
    return true;
}

// logcat options that act on a device's ring buffers: each says why it means nothing here.
const char* meaningless(int option) {
    switch (option) {
        case 'c':
            return "-c clears a device's log buffer; camlogcat reads files (remove them, or let "
                   "cameralogd --max-bytes bound the folder)";
        case 'g':
            return "-g shows a device's log buffer size; camlogcat reads files (ls -l the "
                   "camera log folder)";
        case 'G':
            return "-G sets a device's log buffer size; the folder's size is cameralogd's "
                   "--max-bytes";
        case 'L':
            return "-L reads a device's log from before its last reboot; camlogcat reads the "
                   "files that are there";
        case 'B':
            return "-B writes logcat's binary records; camlogcat writes text (-v json for a "
                   "machine)";
        case 'p':
        case 'P':
            return "-p and -P set a device's prune list; camlogcat removes nothing";
        case 'r':
        case 'n':
            return "-r and -n rotate logcat's -f file; camlogcat writes one -f file (rotate "
                   "it with logrotate, or pipe the output to split)";
        // A null result means the option is not one of these; the handling of a missing value
        // relies on it to choose its message.
        default:
            return nullptr;
    }
}

// Parses a process, thread or user id from 0 to 2147483647; *out is written only on success.
bool parseId(const char* text, int* out) {
    // For empty text strtol returns 0 with end already at the terminator, which would pass the
    // check below as id 0.
    if (*text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > 0x7fffffffL) return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options* options, std::string* error,
                  const char* logTags) {
    // Entries that carry a letter share the switch case of the short option, so --max-count 5 and
    // -m 5 take the same path. The all-null entry ends the table for getopt_long.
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
            {"follow", no_argument, nullptr, kFollow},
            {"max-count", required_argument, nullptr, 'm'},
            {"dividers", no_argument, nullptr, 'D'},
            {"uid", required_argument, nullptr, kUid},
            {"raw-main-log", required_argument, nullptr, kRawMainLog},
            {"format", required_argument, nullptr, 'v'},
            {"regex", required_argument, nullptr, 'e'},
            {"help", no_argument, nullptr, 'h'},
            {"version", no_argument, nullptr, kVersion},
            {nullptr, 0, nullptr, 0},
    };
    // Filled in place of *options, so a false return leaves the caller's value as it was.
    Options result;
    // Set by addOutputStyle and kept across every -v, so the default layout is applied only after
    // the last of them is known.
    bool layoutGiven = false;
    optind = 0;  // a full reset, so that the parser can run more than once
    opterr = 0;  // errors are reported below, by name
    for (;;) {
        // The leading ':' makes getopt return ':' for a missing value and '?' for an unknown
        // option, which lets the two get different messages. Letters that camlogcat refuses are
        // listed too, with their values, so that they reach their own explanation.
        const int c = getopt_long(argc, argv, ":sv:e:f:hdt:T:m:b:ScgG:LBpP:r:n:D", kLong, nullptr);
        if (c == -1) break;
        const char* arg = optarg;
        // The option as written, for messages: a short one by its letter, a long one as
        // the argument that getopt has just passed.
        std::string name = "?";
        // A long-only code is 1000 or more and fails this test, so its name comes from argv
        // instead.
        if (optopt != 0 && optopt < 256) {
            name = std::string("-") + static_cast<char>(optopt);
        } else if (optind > 0 && optind <= argc && argv[optind - 1] != nullptr) {
            name = argv[optind - 1];
            // Drops an attached value, so "--bogus=3" is reported as "--bogus".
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
                result.mainLogs.emplace_back(arg);
                result.mainLogGiven = true;
                break;
            case kRawMainLog:
                result.rawMainLogs.emplace_back(arg);
                // Shares the flag with --main-log, so --no-main-log conflicts with either of them.
                result.mainLogGiven = true;
                break;
            case kUid: {
                // A comma-separated list, as logcat takes it.
                const std::string list = arg;
                // The bound is <= so that an empty last element is still seen. "1000,1001" yields
                // ids at 0 and 5, then at becomes 10, past the size of 9, and the loop ends;
                // "1000," reaches at 5, finds an empty id and is refused.
                for (size_t at = 0; at <= list.size();) {
                    size_t end = list.find(',', at);
                    if (end == std::string::npos) end = list.size();
                    int id = 0;
                    if (!parseId(list.substr(at, end - at).c_str(), &id)) {
                        *error = "--uid: not a uid: '" + list.substr(at, end - at) + "'";
                        return false;
                    }
                    result.uids.push_back(id);
                    at = end + 1;
                }
                break;
            }
            case 'f':
                // logcat's -f names the output file. A value that looks like an option is
                // most likely the older camlogcat -f (follow) before another option.
                if (arg[0] == '-') {
                    *error = std::string(
                                     "-f writes the output to a file, as logcat's -f does, "
                                     "not to '") +
                             arg + "'; --follow keeps reading";
                    return false;
                }
                result.outputFile = arg;
                break;
            case 'D':
                result.dividers = true;
                break;
            case kFollow:
                result.keep = Keep::kFollow;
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
                // Kept with the value because --since, -t and -T share one field, where the last
                // one given wins; a message can then name the option the user typed.
                result.sinceOption = "--since";
                break;
            case kUntil:
                result.until = arg;
                break;
            case kColor:
                // The value is optional, so getopt takes it only when attached: --color=never. A
                // bare --color gives a null arg and means always, and in "--color never" the
                // second word becomes an operand.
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
                // Recorded apart from keep, so that -d together with --follow is found in either
                // order.
                result.dumpGiven = true;
                break;
            case 't':
            case 'T':
                // A count, or a time as for --since.
                if (!parseCount(arg, &result.tail)) {
                    result.since = arg;
                    result.sinceOption = c == 't' ? "-t" : "-T";
                }
                if (c == 'T') result.keep = Keep::kFollow;
                // -t asks for a dump only while nothing else has decided, and -T sets follow
                // unconditionally, so following wins whichever comes first.
                if (c == 't' && result.keep == Keep::kAuto) result.keep = Keep::kDump;
                break;
            case 'm':
                // Zero is refused because maxCount 0 stands for no limit.
                if (!parseCount(arg, &result.maxCount) || result.maxCount == 0) {
                    *error = std::string("-m: a count of 1 or more, not '") + arg + "'";
                    return false;
                }
                break;
            case 'b':
                // Each -b replaces the one before it; the choices do not add up.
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
            case 'G':
            case 'L':
            case 'B':
            case 'p':
            case 'P':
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
            // Only sets a flag, as --version does; parsing goes on, so a malformed option
            // elsewhere still makes the whole call fail.
            case 'h':
                result.help = true;
                break;
            case 'e':
                result.regex = arg;
                result.hasRegex = true;
                break;
            case 'v':
                if (!addOutputStyle(arg, &result.style, &layoutGiven, error)) return false;
                break;
            case ':':
                // -G, -P, -r and -n take values; without one they land here, and saying why the
                // option means nothing is more use than asking for its value.
                if (meaningless(optopt) != nullptr) {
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
        // getopt treats a bare "-" as an operand. It names standard input, so it joins the files
        // and does not count as a tag rule.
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
            // find_first_of gives npos for the last word, and min brings that back to the end of
            // the string. "Cam:V *:S" gives the ranges 0 to 5 and 6 to 9.
            const size_t last = std::min(tags.find_first_of(" \t\n", first), tags.size());
            result.rules.push_back(tags.substr(first, last - first));
            at = last;
        }
    }
    // Modifiers alone go with logcat's default layout.
    const OutputStyle& st = result.style;
    // Colour is left out because it may go with the camera and json layouts, which refuse the
    // modifiers listed here.
    const bool modifiers =
            st.usec || st.nsec || st.year || st.zone || st.uid || st.epoch || st.printable;
    if (!layoutGiven && (modifiers || st.color)) result.style.format = Format::kThreadtime;
    // Lets -v color win over auto but not over --color=never. An explicit --color=auto looks the
    // same as the default, so it turns into always too.
    if (result.style.color && result.color == ColorWhen::kAuto) result.color = ColorWhen::kAlways;
    if ((st.format == Format::kCamera || st.format == Format::kJson) && modifiers) {
        *error = std::string("-v ") + (result.style.format == Format::kJson ? "json" : "camera") +
                 " keeps every field already; the modifiers go with logcat's layouts";
        return false;
    }
    // Counts "-" over all three lists together, since --file - and --main-log - would compete for
    // the same stream.
    const auto stdinCount = std::count(result.files.begin(), result.files.end(), "-") +
                            std::count(result.mainLogs.begin(), result.mainLogs.end(), "-") +
                            std::count(result.rawMainLogs.begin(), result.rawMainLogs.end(), "-");
    if (stdinCount > 1) {
        *error = "standard input (-) can be read once only";
        return false;
    }
    // True only for an explicit --follow or -T. An undecided kAuto passes the checks below and may
    // still become a dump.
    const bool follow = result.keep == Keep::kFollow;
    if (result.dumpGiven && follow) {
        *error = "-d shows what is there and ends; it cannot be combined with --follow or -T";
        return false;
    }
    if ((result.health || !result.around.empty()) && follow) {
        *error = std::string(result.health ? "--health" : "--around") +
                 " reads what is there; it cannot be combined with --follow or -T";
        return false;
    }
    // since may also hold a time from -t, so that form conflicts as well; -t with a count does
    // not.
    if (!result.around.empty() && (!result.since.empty() || !result.until.empty())) {
        *error = "--around sets the time window; it cannot be combined with --since, --until "
                 "or -t TIME";
        return false;
    }
    if (follow && result.stats) {
        *error = "--stats counts what is there; it cannot be combined with --follow";
        return false;
    }
    if (result.noMainLog && result.mainLogGiven) {
        *error = "--main-log and --no-main-log contradict each other";
        return false;
    }
    // What only a dump can give: these end once what is there is shown.
    if (result.dumpGiven || result.health || result.stats || !result.around.empty() ||
        !result.until.empty()) {
        // An explicit follow is kept. After the checks above only --until can get here together
        // with one, so --until with --follow goes on following.
        if (result.keep == Keep::kAuto) result.keep = Keep::kDump;
    }
    // False for kAuto as well as kDump, so a caller that has to tell undecided from dump must look
    // at keep.
    result.follow = result.keep == Keep::kFollow;
    *options = std::move(result);
    return true;
}

}  // namespace camlogcat
