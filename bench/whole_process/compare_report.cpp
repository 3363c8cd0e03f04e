// The report: results.md's text, and the chart.
#include "compare_report.h"

#include "compare_service.h"
#include "compare_tail.h"

#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace kesu::bench {

namespace {

// The value of the first "key : value" line of a file such as /proc/cpuinfo.
std::string cpuinfoField(const char* path, const char* key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The key has to stand at the start of the line, and a longer key that begins with it
        // matches too.
        if (line.rfind(key, 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t start = line.find_first_not_of(" \t", colon + 1);
                // "model name : X" gives "X"; a key with nothing after the colon gives an empty
                // string, not "unknown".
                return start == std::string::npos ? "" : line.substr(start);
            }
        }
    }
    return "unknown";
}

std::string machineLine() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, which can be fewer than those online, for
    // instance under taskset; -1 means the call failed.
    const int usable = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
    utsname name;
    const std::string kernel = uname(&name) == 0 ? name.release : "unknown";
    char date[64];
    const time_t now = time(nullptr);
    tm utc;
    gmtime_r(&now, &utc);
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", &utc);
    return "nproc " + std::to_string(usable) + " (of " +
           std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " online), " +
           cpuinfoField("/proc/cpuinfo", "model name") + ", Linux " + kernel + ", " + date;
}

// A limit on how many times slower one road is than another at one thread count. The two road
// names are looked up with roadIndex, so they must match names in the table of roads.
struct Goal {
    const char* text;
    const char* numerator;
    const char* denominator;
    int threads;
    double limit;
    bool atMost;  // ratio <= limit; otherwise ratio >= limit
};

// Ratios of two roads' runs of the same round.
const Goal kGoals[] = {
        {"liblog road / floor, 1 thread", "liblog", "floor", 1, 1.5, true},
        {"liblog road / floor, 8 threads", "liblog", "floor", 8, 1.3, true},
        {"spdlog / liblog road, 1 thread", "spdlog", "liblog", 1, 2.0, false},
        {"spdlog / liblog road, 8 threads", "spdlog", "liblog", 8, 2.5, false},
        {"printCamLog / liblog road, 1 thread", "printcamlog", "liblog", 1, 1.2, true},
        {"printCamLog / liblog road, 8 threads", "printcamlog", "liblog", 8, 1.2, true},
        {"level gate / empty call, 1 thread", "gate", "empty", 1, 2.0, true},
};

// One row of the goals table.
void goalRow(std::ostringstream& md, const std::string& text, std::optional<double> value,
             double limit, bool atMost, const char* format) {
    // Without a value the row shows n/a and leaves the verdict column empty, so a figure that was
    // not measured counts as neither a pass nor a miss.
    char shown[32] = "n/a";
    char bound[32];
    if (value) snprintf(shown, sizeof(shown), format, *value);
    snprintf(bound, sizeof(bound), format, limit);
    md << "| " << text << " | " << shown << " | " << (atMost ? "<= " : ">= ") << bound << " | ";
    // The verdict uses the value before rounding: 1.304 against a limit of 1.3 is shown as 1.30
    // and still marked MISS.
    if (value) md << ((atMost ? *value <= limit : *value >= limit) ? "PASS" : "MISS");
    md << " |\n";
}

// The main log's lines grouped by their text with the numbers taken out, most first.
std::string mainLogSummary(const std::string& text) {
    std::map<std::string, size_t> kinds;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The text after the tag's ": ", each word with a digit in it written as N.
        const size_t tag = line.find(": ");
        // A line with no ": " in it is taken whole. With one, "cam: lost 12 lines" and "cam: lost
        // 7 lines" both become "lost N lines" and are counted together.
        std::istringstream words(line.substr(tag == std::string::npos ? 0 : tag + 2));
        std::string shape, word;
        while (words >> word) {
            if (!shape.empty()) shape += ' ';
            shape += word.find_first_of("0123456789") != std::string::npos ? "N" : word;
        }
        // Texts that differ only after their first 100 characters fall into one group.
        ++kinds[shape.substr(0, 100)];
    }
    std::vector<std::pair<size_t, std::string>> byCount;
    for (const auto& [shape, count] : kinds)
        byCount.emplace_back(count, shape);
    // Sorting through reverse iterators puts the largest count first; equal counts come in reverse
    // order of their text.
    std::sort(byCount.rbegin(), byCount.rend());
    std::ostringstream out;
    // The list ends after the six most frequent texts.
    for (size_t i = 0; i < byCount.size() && i < 6; ++i)
        out << "- " << byCount[i].first << " x `" << byCount[i].second << "`\n";
    return out.str();
}

}  // namespace

// Takes a copy, so the caller's order survives the sort. The list must not be empty, since the
// even branch would then index before its start; callers test for that first. An even count
// averages the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string formatNs(double ns) {
    char text[32];
    // From 100 up the fraction is dropped; below it one decimal is kept, so 42.34 becomes 42.3.
    if (ns >= 100) {
        snprintf(text, sizeof(text), "%.0f", ns);
    } else {
        snprintf(text, sizeof(text), "%.1f", ns);
    }
    // Thousands separated by commas, as in the tables.
    std::string digits = text;
    // Commas belong only in the whole part, so grouping starts from the point, or from the end if
    // there is none.
    const size_t dot = digits.find('.');
    size_t intEnd = dot == std::string::npos ? digits.size() : dot;
    // Works from right to left so that an insert does not shift the places still to come: 1234567
    // becomes 1234,567 and then 1,234,567.
    for (long at = static_cast<long>(intEnd) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

std::string writeReport(const Options& options, Results& results, const ReportContext& context) {
    // Gives nullopt for a road with no samples at that thread count, which keeps median from
    // getting an empty list. Using find avoids adding an entry to the map.
    auto medianOf = [&](const char* road, int threads) -> std::optional<double> {
        const auto& byThreads = results.samples[roadIndex(road)];
        const auto found = byThreads.find(threads);
        if (found == byThreads.end() || found->second.empty()) return std::nullopt;
        return median(found->second);
    };

    std::ostringstream md;
    md << "# Whole-process comparison\n\n"
       << "Written by `bench/compare" << (options.quick ? " --quick" : "") << "`"
       << " (see bench/README.md). Every road runs as a process of its own: "
       << "the two camera log roads log into a running `cameralogd` ("
       << (options.bufferSize > 0 ? std::to_string(options.bufferSize) + "-byte buffers"
                                  : std::string("its default buffer size"))
       << ") "
       << "and every line saved by it is read back and counted, as is spdlog's file.\n\n"
       << "- " << options.rounds << " interleaved rounds, medians; " << options.lines
       << " lines per thread (" << options.gateLines << " on the two dropped-call roads); "
       << "message `processing frame %d with exposure %dms and gain %.1f`, tag `" << kBenchTag
       << "`, priority INFO.\n"
       << "- **ns per line** = wall time from the release of the threads to the end of the "
       << "last one, divided by the lines of all threads together.\n"
       << "- Commit " << options.commit << "; build type " << options.buildType << ".\n"
       << "- Machine: " << machineLine() << "; load average " << context.loadBefore
       << " before the run, " << loadAverage() << " after it";
    if (!results.roundLoads.empty()) {
        md << "; after each round";
        for (const auto& load : results.roundLoads)
            md << " " << load;
    }
    md << ".\n\n";

    md << "| road |";
    for (int t : options.threads)
        md << " " << t << (t == 1 ? " thread" : " threads") << " |";
    md << "\n|---|";
    for (size_t i = 0; i < options.threads.size(); ++i)
        md << "---:|";
    md << "\n";
    for (size_t r = 0; r < kRoadCount; ++r) {
        md << "| " << kRoads[r].label << " |";
        for (int t : options.threads) {
            const auto m = medianOf(kRoads[r].name, t);
            // A dash marks a road and thread count with no figure, so the row keeps its number of
            // columns.
            md << " " << (m ? formatNs(*m) : std::string("-")) << " |";
        }
        md << "\n";
    }
    md << "\nns per line, median of the rounds. Range over the rounds (min-max):\n\n";
    for (size_t r = 0; r < kRoadCount; ++r) {
        md << "- " << kRoads[r].name << ":";
        for (int t : options.threads) {
            // Indexing adds an empty list where there was none, one reason `results` is not const;
            // medianOf treats such a list as absent.
            const auto& v = results.samples[r][t];
            if (v.empty()) continue;
            md << " " << t << "t " << formatNs(*std::min_element(v.begin(), v.end())) << "-"
               << formatNs(*std::max_element(v.begin(), v.end())) << ";";
        }
        md << "\n";
    }

    md << "\n## Goals\n\nEach ratio is the median over the rounds of the ratio of the two roads' "
          "runs "
          "in that round"
       << (results.pinnedAny ? "; the one-thread runs of a round ran on the same processor, a "
                               "different one each round"
                             : "")
       << ". The other goals follow from the sections below. The goals are "
          "reported, never enforced.\n\n| goal | value | limit | |\n|---|---:|---:|---|\n";
    // Dividing within a round first means that a slow spell of the machine that hits both roads
    // largely cancels out. Rounds of 300/200, 440/400 and 260/200 give 1.5, 1.1 and 1.3, so the
    // figure is 1.3, whereas the ratio of the two medians would be 1.5.
    for (const Goal& goal : kGoals) {
        // The median of the ratios of the two roads' runs of each round.
        std::vector<double> ratios;
        const auto& as = results.byRound[roadIndex(goal.numerator)][goal.threads];
        const auto& bs = results.byRound[roadIndex(goal.denominator)][goal.threads];
        for (const auto& [round, a] : as) {
            // A round counts only if both roads have a figure for it, so one missing run drops
            // that pair and leaves the others matched.
            const auto b = bs.find(round);
            if (b != bs.end() && b->second > 0) ratios.push_back(a / b->second);
        }
        md << "| " << goal.text << " | ";
        // Happens, for instance, when --threads leaves out the thread count this goal needs.
        if (ratios.empty()) {
            md << "n/a | " << (goal.atMost ? "<= " : ">= ") << goal.limit << " | |\n";
            continue;
        }
        const double ratio = median(ratios);
        // Judged on the full ratio, not on the two decimals printed below.
        const bool pass = goal.atMost ? ratio <= goal.limit : ratio >= goal.limit;
        char text[32];
        snprintf(text, sizeof(text), "%.2f", ratio);
        md << text << " | " << (goal.atMost ? "<= " : ">= ") << goal.limit << " | "
           << (pass ? "PASS" : "MISS") << " |\n";
    }
    // From the timed runs, the reference calls and the service's CPU.
    const auto liblog1 = tailOf(results, "liblog", 1);
    const auto liblog4 = tailOf(results, "liblog", 4);
    const auto spdlog4 = tailOf(results, "spdlog", 4);
    // Turns nanoseconds into milliseconds and passes a missing tail on as nullopt, which goalRow
    // shows as n/a.
    const auto ms = [](const std::optional<Tail>& t) -> std::optional<double> {
        if (!t) return std::nullopt;
        return t->slowest / 1e6;
    };
    goalRow(md, "slowest call of the timed liblog runs, 1 thread (ms)", ms(liblog1), 1, true,
            "%.2f");
    std::optional<double> tailRatio;
    // The ratio stays empty unless both roads were timed and the divisor is above zero.
    if (liblog4 && spdlog4 && spdlog4->p999 > 0) tailRatio = liblog4->p999 / spdlog4->p999;
    goalRow(md, "liblog road p99.9 / spdlog p99.9, 4 threads", tailRatio, 1.5, true, "%.2f");
    goalRow(md, "slowest call of the timed liblog runs, 4 threads (ms)", ms(liblog4), 3, true,
            "%.2f");
    goalRow(md, "status round trip / raw Unix-socket ping-pong", statusRatio(results), 1.3, true,
            "%.2f");
    goalRow(md, "hand-back / (ping-pong + standalone write of the same bytes)",
            handBackRatio(results), 1.3, true, "%.2f");
    goalRow(md,
            "exchange, a parked mapping reused (park + hand-back + request + unpark) / "
            "(3 ping-pongs + standalone write)",
            exchangeRatio(results), 1, true, "%.2f");
    goalRow(md, "`redirectLog` / a ping-pong pair (two ping-pongs)", redirectRatio(results), 2,
            true, "%.2f");
    goalRow(md, "service CPU per million lines, liblog road (s)",
            serviceCpuPerMillion(results, "liblog"), 0.1, true, "%.3f");
    goalRow(md, "service CPU / the logging process's CPU, liblog road",
            serviceCpuShare(results, "liblog"), 0.25, true, "%.2f");
    std::optional<double> idle;
    // A negative figure stands for no measurement and stays n/a. The stored seconds are shown as
    // milliseconds, and with a limit of 0 any CPU time at all is a MISS.
    if (results.idleServiceCpu >= 0) idle = results.idleServiceCpu * 1000;
    goalRow(md, "idle service: CPU milliseconds in " + std::to_string(kIdleWait.count()) + " s",
            idle, 0, true, "%.2f");

    md << tailSection(options, results) << serviceSection(options, results);

    md << "\n## Checks\n\n";
    for (size_t r = 0; r < kRoadCount; ++r) {
        // Roads that neither use the camera log nor write spdlog's file save no lines, so there
        // are no counts to compare.
        if (!kRoads[r].cameraLog && !kRoads[r].spdlogFile) continue;
        md << "- " << kRoads[r].name << ": " << results.logged[r] << " lines logged, "
           << results.saved[r] << " saved and read back whole, once and in order\n";
    }
    md << "\n";
    // A nonempty list changes the wording only; the tables above are written either way.
    if (results.failures.empty()) {
        md << "Every run ended normally; every line the camera log roads and spdlog logged was "
              "saved once, whole and in order on its thread.\n";
    } else {
        md << results.failures.size() << " failed run(s) (left out of the figures):\n\n";
        for (const auto& failure : results.failures)
            md << "- " << failure << "\n";
    }
    if (!context.mainLogText.empty()) {
        // Counts line ends, so a last line without one is not in this number, though
        // mainLogSummary still groups it.
        size_t lines = static_cast<size_t>(
                std::count(context.mainLogText.begin(), context.mainLogText.end(), '\n'));
        md << "\nThe main log got " << lines
           << " line(s) from the library, all runs together; by their text (words with digits as "
              "N):\n\n"
           << mainLogSummary(context.mainLogText);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - context.began).count();
    char took[64];
    snprintf(took, sizeof(took), "%.0f s", seconds);
    md << "\nThe whole comparison took " << took
       << ".\n\n![ns per line against threads](results.png)\n";

    // The note compares the unrounded time: 180.4 seconds is printed as 180 s and still gets it.
    if (seconds > 180) {
        md << "That is over the 3-minute budget; `--quick` or fewer `--rounds` fit it.\n";
    }
    return md.str();
}

// The chart: ns per line against threads, one line per road, log scale.
bool writeChart(const Options& options, Results& results, const std::string& tempDir,
                const std::string& pngPath) {
    // The same lookup as in writeReport, so the chart and the table show the same medians.
    auto medianOf = [&](const char* road, int threads) -> std::optional<double> {
        const auto& byThreads = results.samples[roadIndex(road)];
        const auto found = byThreads.find(threads);
        if (found == byThreads.end() || found->second.empty()) return std::nullopt;
        return median(found->second);
    };
    const std::string dataPath = tempDir + "/results.dat";
    const std::string plotPath = tempDir + "/results.gp";
    {
        // Both streams live in this inner block, so they are flushed and closed before gnuplot
        // reads the files.
        std::ofstream data(dataPath);
        for (size_t r = 0; r < kRoadCount; ++r) {
            data << "# " << kRoads[r].name << "\n";
            for (int t : options.threads) {
                const auto m = medianOf(kRoads[r].name, t);
                // A missing median leaves out the point instead of writing a zero, which a log
                // scale cannot show.
                if (m) data << t << " " << *m << "\n";
            }
            // Two blank lines end a data set in gnuplot, and the plot command below picks each
            // road's set by its index, so both loops must go through the roads in the same order.
            data << "\n\n";
        }
        std::ofstream plot(plotPath);
        // With noenhanced, characters such as underscores in names are drawn as they are. The x
        // range is widened by factors because the axis is logarithmic: thread counts 1 to 8 give
        // 0.8 to 10. It takes the first and last count of the list as its ends.
        plot << "set terminal pngcairo size 900,560 noenhanced font ',10'\n"
             << "set output '" << pngPath << "'\n"
             << "set title 'Whole-process ns per line (median of " << options.rounds << " rounds, "
             << options.lines << " lines per thread)'\n"
             << "set xlabel 'threads'\nset ylabel 'ns per line (log scale)'\n"
             << "set logscale y\nset logscale x 2\nset grid\nset key outside right\n"
             << "set xrange [" << options.threads.front() * 0.8 << ":"
             << options.threads.back() * 1.25 << "]\n"
             << "set xtics (";
        // Ticks are set only at the thread counts that were asked for.
        for (size_t i = 0; i < options.threads.size(); ++i)
            plot << (i ? ", " : "") << options.threads[i];
        plot << ")\nplot ";
        for (size_t r = 0; r < kRoadCount; ++r) {
            // All roads go into a single plot command, joined by commas, so that they share one
            // pair of axes and one key.
            plot << (r ? ", " : "") << "'" << dataPath << "' index " << r
                 << " using 1:2 with linespoints lw 2 pt " << r + 4 << " lc rgb '"
                 << kRoads[r].colour << "' title '" << kRoads[r].name << "'";
        }
        plot << "\n";
    }
    return runGnuplot(plotPath, tempDir + "/gnuplot.err", "chart (gnuplot-nox installed?)");
}

// Runs one script and waits up to 30 seconds. A failure is printed and returned as false, and
// nothing is thrown, so the caller decides whether a missing picture matters.
bool runGnuplot(const std::string& plotPath, const std::string& errPath, const char* what) {
    // The full path is needed because spawn uses execv, which does not search PATH.
    const pid_t gnuplot = spawn({"/usr/bin/gnuplot", plotPath}, errPath, nullptr);
    const std::optional<int> plotted =
            gnuplot > 0 ? waitFor(gnuplot, std::chrono::seconds(30)) : std::nullopt;
    // A failed start, a timeout and a nonzero exit all end here.
    if (!plotted || *plotted != 0) {
        // Only a timeout leaves a child to kill; one that exited has already been reaped by
        // waitFor, and its pid must not be signalled again.
        if (gnuplot > 0 && !plotted) killAndReap(gnuplot);
        // gnuplot's own messages went to `errPath`, so they are copied here for the user to see.
        fprintf(stderr, "bench_compare: no %s: %s\n", what, readFile(errPath).c_str());
        return false;
    }
    return true;
}

}  // namespace kesu::bench
