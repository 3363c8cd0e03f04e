// bench_compare's command line.
#include "compare_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kesu::bench {

namespace {

// Takes the text only when all of it is one decimal number from `low` to `high`, both included. On
// failure `*value` keeps what it had, so callers can pass an option's own field.
bool parseLong(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    const long n = strtol(text, &end, 10);
    // Empty text leaves `end` at the start, and "12x" leaves it at the x; both are refused.
    if (errno != 0 || end == text || *end != '\0' || n < low || n > high) return false;
    *value = n;
    return true;
}

}  // namespace

const char kUsage[] =
        "usage: bench_compare --bin DIR --out DIR [--quick] [--rounds N] [--lines N]\n"
        "                     [--gate-lines N] [--threads 1,2,4,8] [--keep] [--build-type T]\n"
        "  --bin DIR         folder of cameralogd and bench_road\n"
        "  --out DIR         where results.md and results.png are written\n"
        "  --quick           3 rounds of 20000 lines (gate roads 200000): a fast check\n"
        "  --rounds N        interleaved rounds (default 5)\n"
        "  --lines N         lines per thread (default 100000)\n"
        "  --gate-lines N    lines per thread of the two dropped-call roads (default 1000000)\n"
        "  --threads LIST    thread counts (default 1,2,4,8)\n"
        "  --keep            keep the temporary folder (its path is printed)\n"
        "  --no-pin          let the kernel place every run (by default the one-thread runs\n"
        "                    of a round share one processor)\n"
        "  --build-type T    the build's CMAKE_BUILD_TYPE, for the report\n"
        "  --commit TEXT     the source's commit, for the report\n"
        "  --buffer-size N   cameralogd's buffer size in bytes (default: its own default)\n"
        "  --calls N         reference calls of each kind per round (default 300)\n"
        "  --tail-threads L  thread counts of the runs that time every call (default 1,4)\n"
        "  --scale           the scale axis only: N processes at once, flat out and at a set\n"
        "                    rate, against spdlog's sync and async sinks (results-scale.md)\n"
        "  --processes LIST  process counts of the scale axis (default 1,4,16,64,128;\n"
        "                    --quick: 1,4,16)\n"
        "  --scale-threads N threads per process (default 2)\n"
        "  --rate N          lines per second per process of the paced runs (default 5000)\n"
        "  --scale-lines N   lines per thread flat out (default 20000; --quick 5000)\n"
        "  --seconds N       length of a paced run (default 4; --quick 2)\n"
        "  --scale-rounds N  rounds of the scale axis (default 1)\n";

bool parseOptions(int argc, char** argv, Options* options) {
    // These record which settings were given by hand, so that the --quick figures applied after
    // the loop do not replace them.
    bool roundsSet = false, linesSet = false, gateSet = false, callsSet = false;
    bool processesSet = false, scaleLinesSet = false, secondsSet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Takes the next argument and moves `i` past it, so the loop does not read the value as an
        // option. When the option is the last argument it gives nullptr, which each caller checks
        // before use.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        long n = 0;
        if (name == "--quick") {
            options->quick = true;
        } else if (name == "--scale") {
            options->scale = true;
        } else if (name == "--scale-threads" || name == "--rate" || name == "--scale-lines" ||
                   name == "--seconds" || name == "--scale-rounds") {
            const char* v = value();
            // One wide range serves all five options; the narrower caps on some of them are
            // applied below.
            if (v == nullptr || !parseLong(v, 1, 100'000'000, &n)) {
                fprintf(stderr, "bench_compare: %s needs a positive number\n", name.c_str());
                return false;
            }
            if (name == "--scale-threads") {
                // A larger number is lowered without a message: --scale-threads 200 runs with 64.
                options->scaleThreads = static_cast<int>(std::min(n, 64L));
            } else if (name == "--rate") {
                options->scaleRate = n;
            } else if (name == "--scale-lines") {
                options->scaleLines = n;
                scaleLinesSet = true;
            } else if (name == "--seconds") {
                // Capped in the same quiet way, at ten minutes for one paced run.
                options->scaleSeconds = std::min(n, 600L);
                secondsSet = true;
            } else {
                options->scaleRounds = static_cast<int>(std::min(n, 99L));
            }
        } else if (name == "--keep") {
            options->keep = true;
        } else if (name == "--no-pin") {
            options->pin = false;
        } else if (name == "--bin" || name == "--out" || name == "--build-type" ||
                   name == "--commit") {
            const char* v = value();
            // A missing value ends the parse with no message of its own here, unlike the numeric
            // options.
            if (v == nullptr) return false;
            (name == "--bin"          ? options->binDir
             : name == "--out"        ? options->outDir
             : name == "--build-type" ? options->buildType
                                      : options->commit) = v;
        } else if (name == "--buffer-size") {
            const char* v = value();
            // The number goes straight into the option, which keeps its default of 0 if the text
            // is refused.
            if (v == nullptr || !parseLong(v, 4096, 1L << 30, &options->bufferSize)) {
                fprintf(stderr, "bench_compare: --buffer-size needs 4096 to 1073741824 bytes\n");
                return false;
            }
        } else if (name == "--calls") {
            const char* v = value();
            if (v == nullptr || !parseLong(v, 1, 1'000'000, &options->calls)) {
                fprintf(stderr, "bench_compare: --calls needs a positive number\n");
                return false;
            }
            callsSet = true;
        } else if (name == "--rounds" || name == "--lines" || name == "--gate-lines") {
            const char* v = value();
            // Rounds stop at 99, while the two line counts may go up to 100,000,000.
            if (v == nullptr || !parseLong(v, 1, name == "--rounds" ? 99 : 100'000'000, &n)) {
                fprintf(stderr, "bench_compare: %s needs a positive number\n", name.c_str());
                return false;
            }
            if (name == "--rounds") {
                options->rounds = static_cast<int>(n);
                roundsSet = true;
            } else if (name == "--lines") {
                options->lines = n;
                linesSet = true;
            } else {
                options->gateLines = n;
                gateSet = true;
            }
        } else if (name == "--threads" || name == "--tail-threads" || name == "--processes") {
            const char* v = value();
            if (v == nullptr) return false;
            // The three list options share the parsing below and differ in the vector they fill
            // and in the largest count they accept.
            std::vector<int>& list = name == "--threads"        ? options->threads
                                     : name == "--tail-threads" ? options->tailThreads
                                                                : options->scaleProcesses;
            if (name == "--processes") processesSet = true;
            // The given list replaces the default instead of adding to it, and a repeated option
            // replaces the earlier one. The counts keep the order in which they were typed.
            list.clear();
            std::stringstream items(v);
            std::string item;
            // "1,,4" yields an empty item, which parseLong refuses. "1,4," is accepted as 1 and 4,
            // since getline gives no item after a last comma.
            while (std::getline(items, item, ',')) {
                // Process counts may go up to 1024, thread counts up to 256.
                if (!parseLong(item.c_str(), 1, name == "--processes" ? 1024 : 256, &n)) {
                    fprintf(stderr, "bench_compare: %s: not a count: %s\n", name.c_str(),
                            item.c_str());
                    return false;
                }
                list.push_back(static_cast<int>(n));
            }
            // An empty value gives no items at all, so the list would have nothing to run.
            if (list.empty()) return false;
        } else {
            fprintf(stderr, "bench_compare: unknown argument %s\n", name.c_str());
            return false;
        }
    }
    // Done after the loop so that the place of --quick on the command line does not matter: both
    // "--rounds 7 --quick" and "--quick --rounds 7" give 7 rounds of 20000 lines.
    if (options->quick) {
        if (!roundsSet) options->rounds = 3;
        if (!linesSet) options->lines = 20'000;
        if (!gateSet) options->gateLines = 200'000;
        if (!callsSet) options->calls = 100;
        if (!processesSet) options->scaleProcesses = {1, 4, 16};
        if (!scaleLinesSet) options->scaleLines = 5'000;
        if (!secondsSet) options->scaleSeconds = 2;
    }
    // The two folders have no default, so leaving either out fails the parse, even when every
    // argument given was good.
    return !options->binDir.empty() && !options->outDir.empty();
}

}  // namespace kesu::bench
