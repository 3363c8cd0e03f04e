// The scale axis: N bench_road processes started together, every line they log counted.
#include "compare_scale.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "compare_report.h"

namespace kesu::bench {

namespace {

// Runs many bench_road processes at once, checks that their lines were saved whole, and turns the
// measurements into a Markdown report and a chart. runScale walks the rounds, process counts,
// pacing modes and roads, and files each ScaleRun from runMany under road, mode and N. scaleReport
// and writeScaleChart later look the runs up by the same key and reduce them with medianOf, which
// leaves failed runs out. Runs go one after another because they share the daemon, its log folder
// and the reading position in env.cameraLogTail.
struct ScaleRoad {
    const char* name;
    const char* label;
    bool cameraLog;  // else each process writes a spdlog file of its own
    const char* colour;
};

const ScaleRoad kScaleRoads[] = {
        {"liblog", "camera log (`__android_log_print`, redirected)", true, "#c0392b"},
        {"spdlog", "spdlog synchronous file sink", false, "#2c7fb8"},
        {"spdlog-async", "spdlog asynchronous logger, same sink", false, "#27ae60"},
};

// The flat-out ceiling of cameralogd while one lock serialised the saves of all processes
// (105-byte lines, N = 16 and more); the goal is twice that.
constexpr double kOneLockCeiling = 14.6e6;
// Goals of the paced runs, for N from 16 on.
constexpr double kServiceCpuGoal = 0.2;  // CPU-s per million lines
constexpr double kTotalCpuGoal = 0.5;    // camera log total CPU per line / spdlog sync's
// Held in nanoseconds like slowestNs; the goal row divides both by 1e6 and so compares against 5
// ms.
constexpr double kSlowestGoalNs = 5e6;   // at the largest N

// Finds the key and parses the number behind it: strtod skips the blanks and stops at the unit, so
// "VmRSS:   1234 kB" gives 1234. A missing key gives 0.
double kibOf(const std::string& status, const char* key) {
    const size_t at = status.find(key);
    if (at == std::string::npos) return 0;
    return strtod(status.c_str() + at + strlen(key), nullptr);
}

double serviceRssKiB(pid_t pid) {
    return kibOf(readFile("/proc/" + std::to_string(pid) + "/status"), "VmRSS:");
}

std::string fmt(const char* format, double value) {
    char text[48];
    snprintf(text, sizeof(text), format, value);
    return text;
}

// The pid field of a saved line ("DATE TIME PID TID ..."), or -1.
long pidOf(std::string_view line) {
    // Steps over two fields and any run of blanks after them: in "07-01 12:00:00.123  4321  4330
    // ..." it lands on 4321. Without a digit there the result is -1, which matches no child.
    size_t at = 0;
    for (int field = 0; field < 2; ++field) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return -1;
        while (at < line.size() && line[at] == ' ')
            ++at;
    }
    long pid = 0;
    bool digits = false;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at, digits = true)
        pid = pid * 10 + (line[at] - '0');
    return digits ? pid : -1;
}

// One started process and what is left of it. An empty status means not yet reaped; runMany fills
// it for each child before it reads the results.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string errPath, timesPath, spdlogPath;
    std::optional<int> status;
    double cpu = 0;
    double rssKiB = 0;
};

// The peak resident size of a reaped child, from wait4 (ru_maxrss, KiB).
std::optional<int> reap(Child& child) {
    // Never blocks: with WNOHANG, wait4 returns 0 while the child runs, and the caller asks again
    // later. A reaped pid must not be waited for again, which is why the caller skips children
    // that have a status. Death by signal 9 is reported as 128 + 9 = 137.
    int status = 0;
    rusage usage{};
    const pid_t done = wait4(child.pid, &status, WNOHANG, &usage);
    if (done != child.pid) return std::nullopt;
    child.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    child.rssKiB = static_cast<double>(usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One measurement: starts n processes, polls until they have ended, merges their output and call
// times, then reads the saved text back and counts it per pid. Failures are put in run.error, and
// the first one found is kept; run.ok is set only at the end, when that is still empty.
ScaleRun runMany(const Options& options, Environment& env, const ScaleRoad& road, int n,
                 bool paced) {
    ScaleRun run;
    const int threads = options.scaleThreads;
    // Paced, the process's lines are shared among its threads: 1000 lines/s for 10 s over 4
    // threads gives 2500 each. The division drops a remainder, so run.lines is built from the
    // rounded figure, and the lower bound of 1 keeps it from being zero.
    const long lines = paced ? std::max<long>(1, options.scaleRate * options.scaleSeconds / threads)
                             : options.scaleLines;
    run.lines = lines * threads * n;
    const double serviceBefore = threadCpuSecondsOf(env.daemon->pid);
    const double rssBefore = serviceRssKiB(env.daemon->pid);
    double rssPeak = rssBefore;

    std::vector<Child> children(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        Child& c = children[static_cast<size_t>(i)];
        // Named by index, not pid, because the paths are arguments of the child and must exist
        // before it has a pid.
        const std::string stem = env.tempDir + "/scale-" + std::to_string(i);
        c.errPath = stem + ".err";
        c.timesPath = stem + ".times";
        std::vector<std::string> args = {env.binDir + "/bench_road", "--times", c.timesPath};
        if (paced) args.insert(args.end(), {"--rate", std::to_string(options.scaleRate)});
        args.insert(args.end(), {road.name, std::to_string(threads), std::to_string(lines)});
        if (!road.cameraLog) {
            c.spdlogPath = stem + ".log";
            args.push_back(c.spdlogPath);
        }
        c.pid = spawn(args, c.errPath, &c.out);
        if (c.pid <= 0) {
            run.error = "cannot start bench_road";
            for (Child& started : children)
                if (started.pid > 0) killAndReap(started.pid);
            return run;
        }
    }
    // All of them to their end, cameralogd's memory sampled meanwhile.
    const auto deadline =
            Clock::now() + std::chrono::seconds(paced ? options.scaleSeconds + 120 : 180);
    // The pipes are not read in this loop, so a child's whole output has to fit in the pipe's
    // buffer; a child blocked on a full pipe would never end. The short line of figures parsed
    // below does.
    for (size_t left = children.size(); left > 0;) {
        for (Child& c : children) {
            if (c.status) continue;
            c.status = reap(c);
            if (c.status) --left;
        }
        // Sampled about every 5 ms, so a shorter peak can be missed. The starting value is
        // rssBefore, which keeps the later difference from going negative.
        rssPeak = std::max(rssPeak, serviceRssKiB(env.daemon->pid));
        // Leaves before the deadline test, so that a run whose last child was reaped in this pass
        // is not reported as late.
        if (left == 0) break;
        if (Clock::now() > deadline || gStop) {
            for (Child& c : children) {
                if (!c.status) {
                    killAndReap(c.pid);
                    // Marks the killed child as finished: the code below dereferences the status
                    // of all children.
                    c.status = -1;
                }
            }
            run.error = gStop ? "stopped" : "processes did not end in time";
            break;
        }
        usleep(5000);
    }

    long long firstStart = 0, lastEnd = 0;
    std::vector<uint32_t> times;
    std::map<long, std::unique_ptr<LineCount>> counts;
    for (Child& c : children) {
        std::string output;
        char chunk[256];
        ssize_t got;
        while ((got = read(c.out, chunk, sizeof(chunk))) > 0)
            output.append(chunk, static_cast<size_t>(got));
        close(c.out);
        long long wall = 0, start = 0, end = 0;
        // An error already noted is kept and the output is then not parsed. The exit status is
        // tested first, so output counts only from a child that ended with 0.
        if (run.error.empty() &&
            (*c.status != 0 || sscanf(output.c_str(), "wall_ns %lld start_ns %lld end_ns %lld",
                                      &wall, &start, &end) != 3)) {
            run.error = "bench_road exit status " + std::to_string(*c.status) + ": " +
                        readFile(c.errPath).substr(0, 300);
        }
        if (firstStart == 0 || start < firstStart) firstStart = start;
        // The run lasts from the earliest start to the latest end: starts at 100 and 130 with ends
        // at 900 and 950 give 850. That needs all processes to report times of one common clock.
        lastEnd = std::max(lastEnd, end);
        run.clientCpu += c.cpu;
        // Adds up to the mean of the children's peak sizes, not to a peak of the whole group.
        run.clientRssKiB += c.rssKiB / n;
        const std::string bytes = readFile(c.timesPath);
        const size_t at = times.size();
        // Grows by whole entries only, so a trailing partial entry in the file is dropped and the
        // copy below stays in bounds.
        times.resize(at + bytes.size() / sizeof(uint32_t));
        memcpy(times.data() + at, bytes.data(), bytes.size() / sizeof(uint32_t) * sizeof(uint32_t));
        unlink(c.timesPath.c_str());
        unlink(c.errPath.c_str());
        // Made for children without a single saved line as well, so that their missing lines still
        // enter the sums.
        counts[c.pid] = std::make_unique<LineCount>(c.pid, threads, lines);
    }
    run.seconds = static_cast<double>(lastEnd - firstStart) / 1e9;
    if (!times.empty()) {
        // The zero-based rank of the 99.9th percentile: 4000 times give 3996. nth_element puts
        // just that value in place without a full sort; it reorders the vector, which the search
        // for the maximum does not mind.
        const size_t rank = std::min(times.size() - 1, times.size() * 999 / 1000);
        std::nth_element(times.begin(), times.begin() + static_cast<long>(rank), times.end());
        run.p999Ns = times[rank];
        run.slowestNs = *std::max_element(times.begin(), times.end());
    }

    // Every line read back and counted, by the pid it names.
    const std::string mark = std::string(" ") + kBenchTag + ": ";
    // Passed to the tails as the receiver of lines. The folder is shared, so lines without the tag
    // or from a pid outside this run are dropped. Bytes are added for matching lines only, with
    // one more for the newline.
    auto dispatch = [&](std::string_view line) {
        if (line.find(mark) == std::string_view::npos) return;
        const auto found = counts.find(pidOf(line));
        if (found == counts.end()) return;
        found->second->addLine(line);
        run.bytes += static_cast<double>(line.size() + 1);
    };
    auto counted = [&] {
        long sum = 0;
        for (const auto& entry : counts)
            sum += entry.second->counted();
        return sum;
    };
    if (road.cameraLog) {
        auto lastGrowth = Clock::now();
        long before = -1;
        for (;;) {
            env.cameraLogTail.read(filesIn(env.cameraLogDir), dispatch);
            const long now = counted();
            // Complete, interrupted, or no daemon left to save more. Otherwise the wait ends after
            // 10 seconds in which the total did not grow, so lost lines cost a delay but do not
            // hang the run.
            if (now == run.lines || gStop || env.daemon->gone()) break;
            if (now != before) {
                before = now;
                lastGrowth = Clock::now();
            } else if (Clock::now() - lastGrowth > std::chrono::seconds(10)) {
                break;
            }
            usleep(20'000);
        }
        // The daemon's early flushes end a moment after the last exchange: counted in.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        env.cameraLogTail.read(filesIn(env.cameraLogDir), dispatch);
        // Read after the pause and the last look, so the CPU of late saves is charged to this run.
        // The difference is taken only when both readings are valid.
        const double serviceAfter = threadCpuSecondsOf(env.daemon->pid);
        if (serviceBefore >= 0 && serviceAfter >= 0) run.serviceCpu = serviceAfter - serviceBefore;
        // Growth over the size before the run, shared among the processes: from 2048 to 18432 KiB
        // with 16 processes is 1024 KiB each.
        run.serviceRssKiB = (rssPeak - rssBefore) / n;
        removeClosedCameraLogs(&env);
    } else {
        for (Child& c : children) {
            // A new tail for each file, so reading starts at its beginning; the writers have
            // ended, and one read is enough.
            TextTail tail;
            tail.read({c.spdlogPath}, dispatch);
            unlink(c.spdlogPath.c_str());
        }
    }
    for (const auto& entry : counts) {
        run.lost += entry.second->lost();
        run.duplicated += entry.second->duplicated();
        run.torn += entry.second->torn();
    }
    if (run.error.empty() && (run.lost != 0 || run.duplicated != 0 || run.torn != 0)) {
        run.error = std::to_string(run.lost) + " lost, " + std::to_string(run.duplicated) +
                    " duplicated, " + std::to_string(run.torn) + " torn";
    }
    run.ok = run.error.empty();
    return run;
}

// GiB/s of `writers` threads writing `mib` MiB each into the page cache.
std::optional<double> writeBandwidth(Environment& env, int writers, long mib) {
    int out = -1;
    const std::string err = env.tempDir + "/write.err";
    const pid_t pid = spawn({env.binDir + "/bench_road", "write", std::to_string(writers),
                             std::to_string(mib), env.tempDir},
                            err, &out);
    if (pid <= 0) return std::nullopt;
    const auto status = waitFor(pid, std::chrono::seconds(60));
    std::string output;
    char chunk[256];
    ssize_t got;
    while ((got = read(out, chunk, sizeof(chunk))) > 0)
        output.append(chunk, static_cast<size_t>(got));
    close(out);
    long long wall = 0;
    if (!status || *status != 0 || sscanf(output.c_str(), "wall_ns %lld", &wall) != 1 ||
        wall <= 0) {
        if (!status) killAndReap(pid);
        return std::nullopt;
    }
    // MiB to GiB over seconds: 8 writers of 256 MiB are 2 GiB, and a wall time of 500,000,000 ns
    // gives 4 GiB/s.
    return static_cast<double>(writers) * static_cast<double>(mib) / 1024.0 /
           (static_cast<double>(wall) / 1e9);
}

// Applies f to the successful runs and takes the median of the results; empty when no run
// succeeded. Medians of different figures may therefore come from different runs.
template <typename F>
std::optional<double> medianOf(const std::vector<ScaleRun>& runs, F f) {
    std::vector<double> values;
    for (const ScaleRun& r : runs)
        if (r.ok) values.push_back(f(r));
    if (values.empty()) return std::nullopt;
    return median(values);
}

// Null means that this combination was never run, as after an interrupt; a list may still hold
// nothing but failed runs. The pointer refers into results and lives no longer than that entry.
const std::vector<ScaleRun>* runsOf(const ScaleResults& results, const char* road, bool paced,
                                    int n) {
    const auto found = results.runs.find({road, paced, n});
    return found == results.runs.end() ? nullptr : &found->second;
}

// Client and daemon CPU per line: 0.6 s and 0.2 s over 2,000,000 lines give 400 ns. runMany
// measures service CPU only for the camera log road.
double totalCpuNs(const ScaleRun& r) {
    return (r.clientCpu + r.serviceCpu) / static_cast<double>(r.lines) * 1e9;
}

}  // namespace

// Appends to results as it goes, so an interrupted comparison keeps the runs it has finished. Once
// gStop is set, no further run is started.
void runScale(const Options& options, Environment& env, ScaleResults* results) {
    results->loadBefore = loadAverage();
    for (int round = 0; round < options.scaleRounds && !gStop; ++round) {
        // The 8 writers first: the first writes of a run also pay for finding free memory.
        for (int writers : {8, 1}) {
            const auto gib = writeBandwidth(env, writers, 256);
            if (gib) results->writeGiBs[writers].push_back(*gib);
        }
        for (int n : options.scaleProcesses) {
            for (bool paced : {false, true}) {
                const size_t roads = sizeof(kScaleRoads) / sizeof(kScaleRoads[0]);
                for (size_t k = 0; k < roads && !gStop; ++k) {
                    // The order rotates from round to round.
                    const ScaleRoad& road = kScaleRoads[(k + static_cast<size_t>(round)) % roads];
                    if (env.daemon->gone()) {
                        results->failures.push_back("cameralogd ended during the scale runs");
                        return;
                    }
                    const ScaleRun run = runMany(options, env, road, n, paced);
                    printf("scale: %-12s N=%-4d %s: %s%.2f M lines/s, %.0f ns CPU per line, "
                           "service %.3f s per M lines, slowest %.2f ms\n",
                           road.name, n, paced ? "paced   " : "flat out", run.ok ? "" : "FAILED ",
                           run.seconds > 0 ? run.lines / run.seconds / 1e6 : 0.0, totalCpuNs(run),
                           run.serviceCpu / run.lines * 1e6, run.slowestNs / 1e6);
                    // Shows progress at once even when standard output is a file or a pipe.
                    fflush(stdout);
                    if (!run.ok) {
                        results->failures.push_back(
                                std::string(road.name) + " N=" + std::to_string(n) +
                                (paced ? " paced: " : " flat out: ") + run.error);
                    }
                    // Failed runs are stored too: the report adds up their lost, duplicated and
                    // torn lines, while the medians pass over them.
                    results->runs[{road.name, paced, n}].push_back(run);
                }
            }
        }
    }
    results->loadAfter = loadAverage();
}

// Builds the text from the stored results without measuring again. Combinations that were never
// run get no row; those where all runs failed get a row that says so.
std::string scaleReport(const Options& options, const ScaleResults& results) {
    std::ostringstream md;
    md << "# The scale axis\n\n`bench/compare --scale`: N `bench_road` processes started "
          "together, "
       << options.scaleThreads << " threads each, flat out (" << options.scaleLines
       << " lines per thread) and paced (" << options.scaleRate
       << " lines/s per process, each thread waking every 10 ms for the lines due by then, for "
       << options.scaleSeconds << " s), " << options.scaleRounds
       << " round(s), medians over the rounds. Commit " << options.commit << ", build "
       << options.buildType << ", nproc " << sysconf(_SC_NPROCESSORS_ONLN)
       << ", load average before " << results.loadBefore << ", after " << results.loadAfter
       << ". Every call is timed (flat out: the time between two calls' ends; paced: from "
          "just before to just after the call); every saved line is read back and counted.\n\n";
    md << "Page-cache write bandwidth (1 MiB writes, files of their own): ";
    for (const auto& [writers, values] : results.writeGiBs) {
        md << writers << (writers == 1 ? " writer " : " writers ") << fmt("%.2f", median(values))
           << " GiB/s; ";
    }
    md << "\n";
    for (bool paced : {false, true}) {
        md << "\n## "
           << (paced ? "Paced: " + std::to_string(options.scaleRate) + " lines/s per process"
                     : std::string("Flat out"))
           << "\n\n| road | N | lines/s | MiB/s | client CPU per line | service CPU per M lines | "
              "total CPU per line | client peak RSS | service RSS per process | p99.9 call | "
              "slowest call | lost / dup / torn |\n"
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const ScaleRoad& road : kScaleRoads) {
            for (int n : options.scaleProcesses) {
                const auto* runs = runsOf(results, road.name, paced, n);
                if (runs == nullptr) continue;
                auto m = [&](auto f) { return medianOf(*runs, f); };
                const auto linesPerS = m([](const ScaleRun& r) { return r.lines / r.seconds; });
                // Also guards the dereferences below: each median is taken over the same
                // successful runs, so if this one exists the others do.
                if (!linesPerS) {
                    md << "| " << road.name << " | " << n << " | failed |||||||||||\n";
                    continue;
                }
                // Summed over all rounds, failed runs included, since a run with such lines is
                // itself a failed one and would vanish from a median.
                long lost = 0, dup = 0, torn = 0;
                for (const ScaleRun& r : *runs) {
                    lost += r.lost;
                    dup += r.duplicated;
                    torn += r.torn;
                }
                md << "| " << road.name << " | " << n << " | " << fmt("%.3g M", *linesPerS / 1e6)
                   << " | "
                   << fmt("%.0f",
                          *m([](const ScaleRun& r) { return r.bytes / r.seconds / (1 << 20); }))
                   << " | " << fmt("%.0f ns", *m([](const ScaleRun& r) {
                                       return r.clientCpu / static_cast<double>(r.lines) * 1e9;
                                   }))
                   << " | "
                   << (road.cameraLog
                               ? fmt("%.3f s", *m([](const ScaleRun& r) {
                                         return r.serviceCpu / static_cast<double>(r.lines) * 1e6;
                                     }))
                               : std::string("-"))
                   << " | " << fmt("%.0f ns", *m(totalCpuNs)) << " | "
                   << fmt("%.1f MiB", *m([](const ScaleRun& r) { return r.clientRssKiB / 1024; }))
                   << " | "
                   << (road.cameraLog ? fmt("%.0f KiB",
                                            *m([](const ScaleRun& r) { return r.serviceRssKiB; }))
                                      : std::string("-"))
                   << " | " << fmt("%.1f us", *m([](const ScaleRun& r) { return r.p999Ns / 1e3; }))
                   << " | "
                   << fmt("%.2f ms", *m([](const ScaleRun& r) { return r.slowestNs / 1e6; }))
                   << " | " << lost << " / " << dup << " / " << torn << " |\n";
            }
        }
    }

    // The goals, reported, never enforced.
    md << "\n## Goals\n\n| goal | N | value | limit | |\n|---|---:|---:|---:|---|\n";
    // Compares the exact value but prints a rounded one: 0.2004 against a limit of 0.2 shows as
    // 0.200 and is still a MISS. A missing value gives n/a, neither PASS nor MISS.
    auto row = [&](const std::string& text, int n, std::optional<double> value, double limit,
                   bool atMost, const char* format) {
        md << "| " << text << " | " << n << " | " << (value ? fmt(format, *value) : "n/a") << " | "
           << (atMost ? "<= " : ">= ") << fmt(format, limit) << " | "
           << (!value                                         ? "n/a"
               : (atMost ? *value <= limit : *value >= limit) ? "PASS"
                                                              : "MISS")
           << " |\n";
    };
    for (int n : options.scaleProcesses) {
        if (n < 16) continue;
        const auto* camera = runsOf(results, "liblog", true, n);
        const auto* spdlog = runsOf(results, "spdlog", true, n);
        if (camera == nullptr) continue;
        row("paced: service CPU-s per million lines", n,
            medianOf(*camera,
                     [](const ScaleRun& r) {
                         return r.serviceCpu / static_cast<double>(r.lines) * 1e6;
                     }),
            kServiceCpuGoal, true, "%.3f");
        const auto ours = medianOf(*camera, totalCpuNs);
        const auto theirs = spdlog ? medianOf(*spdlog, totalCpuNs) : std::nullopt;
        // A ratio of two medians: 400 ns against 1000 ns gives 0.40, within the limit of 0.5. It
        // needs successful runs of both roads.
        row("paced: camera log total CPU per line / spdlog sync's", n,
            ours && theirs ? std::optional<double>(*ours / *theirs) : std::nullopt, kTotalCpuGoal,
            true, "%.2f");
    }
    std::optional<double> peak;
    int peakN = 0;
    for (int n : options.scaleProcesses) {
        const auto* camera = runsOf(results, "liblog", false, n);
        const auto v =
                camera ? medianOf(*camera, [](const ScaleRun& r) { return r.lines / r.seconds; })
                       : std::nullopt;
        // The strict comparison keeps the earlier process count on a tie. With no successful run,
        // peakN stays 0 and the row reads n/a.
        if (v && (!peak || *v > *peak)) {
            peak = v;
            peakN = n;
        }
    }
    // At least twice the ceiling is wanted, hence atMost is false: 36.5 M lines/s over 14.6 M
    // gives 2.50, a PASS.
    row("flat out: peak lines/s / the one-lock ceiling (14.6 M)", peakN,
        peak ? std::optional<double>(*peak / kOneLockCeiling) : std::nullopt, 2.0, false, "%.2f");
    // Takes the last entry, so the list must not be empty and has to be in ascending order for
    // this to be the largest N.
    const int largest = options.scaleProcesses.back();
    if (const auto* camera = runsOf(results, "liblog", true, largest)) {
        row("paced: slowest call, ms", largest,
            medianOf(*camera, [](const ScaleRun& r) { return r.slowestNs / 1e6; }),
            kSlowestGoalNs / 1e6, true, "%.2f");
    }
    if (!results.failures.empty()) {
        md << "\n## Failures\n\n";
        for (const auto& failure : results.failures)
            md << "- " << failure << "\n";
    }
    // A relative link: the chart shows only if the image is stored under this name beside the
    // report.
    md << "\n![total CPU per line against N](results-scale.png)\n";
    return md.str();
}

// Writes a data file and a gnuplot script into tempDir and runs gnuplot on them. Both files are
// built in one pass, so that the index in the plot command follows the order of the data sets.
bool writeScaleChart(const Options& options, const ScaleResults& results,
                     const std::string& tempDir, const std::string& pngPath) {
    const std::string dataPath = tempDir + "/scale.dat";
    const std::string plotPath = tempDir + "/scale.gp";
    std::ofstream data(dataPath);
    std::ofstream plot(plotPath);
    plot << "set terminal pngcairo size 900,560 noenhanced font ',10'\n"
         << "set output '" << pngPath << "'\n"
         << "set title 'CPU per line (client + cameralogd) against processes, "
         << options.scaleThreads << " threads each'\n"
         << "set xlabel 'processes'\nset ylabel 'CPU ns per line (log scale)'\n"
         << "set logscale y\nset logscale x 2\nset grid\nset key outside right\nplot ";
    int index = 0;
    for (bool paced : {false, true}) {
        for (const ScaleRoad& road : kScaleRoads) {
            data << "# " << road.name << (paced ? " paced" : " flat out") << "\n";
            for (int n : options.scaleProcesses) {
                const auto* runs = runsOf(results, road.name, paced, n);
                const auto v = runs ? medianOf(*runs, totalCpuNs) : std::nullopt;
                // Process counts without a successful run leave no point, and the line joins its
                // neighbours.
                if (v) data << n << " " << *v << "\n";
            }
            // Two blank lines end a data set for gnuplot, which is what its index option counts,
            // from 0.
            data << "\n\n";
            // Solid lines are the paced runs and dashed ones the flat-out runs; a road keeps its
            // colour in both.
            plot << (index ? ", " : "") << "'" << dataPath << "' index " << index
                 << " using 1:2 with linespoints lw 2 dt " << (paced ? 1 : 2) << " pt " << index + 4
                 << " lc rgb '" << road.colour << "' title '" << road.name
                 << (paced ? " paced" : " flat out") << "'";
            ++index;
        }
    }
    plot << "\n";
    // Closing flushes both files; gnuplot is a separate process and would otherwise read them cut
    // short.
    data.close();
    plot.close();
    return runGnuplot(plotPath, tempDir + "/gnuplot-scale.err",
                      "scale chart (gnuplot-nox installed?)");
}

}  // namespace kesu::bench
