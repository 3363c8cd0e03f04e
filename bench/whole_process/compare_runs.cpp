// One run of one road: a bench_road process, its output, and the text it left behind.
#include "compare_runs.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

namespace kesu::bench {

// Starts the bench programs as child processes, takes their time and CPU, and checks the text a
// logging run left behind. runRoad and runCalls both go through runChild, which drains the child's
// output and reaps it, and then parse the figures it printed. For a road that saves text, runRoad
// goes on to count the saved lines before it calls the run good. The reading position in
// cameralogd's files lives in env.cameraLogTail and outlasts a run, so removeClosedCameraLogs
// keeps it in step with the files it deletes.
const RoadInfo kRoads[] = {
        {"liblog", "`__android_log_print`, redirected, into cameralogd", true, false, false,
         "#c0392b"},
        {"printcamlog", "`printCamLog` into cameralogd", true, false, false, "#e67e22"},
        {"floor", "floor: vsnprintf, std::mutex, gettimeofday, copy into warm memory", false, false,
         false, "#555555"},
        {"spdlog", "spdlog synchronous file sink (`basic_file_sink_mt`), same fields", false, true,
         false, "#2c7fb8"},
        {"gate", "`printCamLog` under the level gate", false, false, true, "#27ae60"},
        {"empty", "empty out-of-line variadic call, same arguments", false, false, true, "#8e44ad"},
};
const size_t kRoadCount = sizeof(kRoads) / sizeof(kRoads[0]);

// A linear search by text; an unknown name aborts the process, so callers never get an index past
// the table.
size_t roadIndex(const char* name) {
    for (size_t i = 0; i < kRoadCount; ++i)
        if (strcmp(kRoads[i].name, name) == 0) return i;
    abort();
}

volatile sig_atomic_t gStop = 0;

namespace {

// The files (device and inode) a process has open.
std::set<std::pair<dev_t, ino_t>> openFilesOf(pid_t pid) {
    // Entries of /proc/PID/fd are links, and stat follows them to the open file, so device and
    // inode identify it whatever its path. The set is empty when the directory cannot be opened,
    // and the caller then treats all files as closed.
    std::set<std::pair<dev_t, ino_t>> files;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (dir == nullptr) return files;
    while (dirent* entry = readdir(dir)) {
        struct stat info;
        if (entry->d_name[0] != '.' && stat((fdDir + "/" + entry->d_name).c_str(), &info) == 0) {
            files.emplace(info.st_dev, info.st_ino);
        }
    }
    closedir(dir);
    return files;
}

}  // namespace

void removeClosedCameraLogs(Environment* env) {
    const auto open = openFilesOf(env->daemon->pid);
    for (const auto& path : filesIn(env->cameraLogDir)) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0 || open.count({info.st_dev, info.st_ino}) != 0) continue;
        // The tail drops its record only once the file is really gone; after a failed unlink the
        // next run still reads on from the old position.
        if (unlink(path.c_str()) == 0) env->cameraLogTail.forget(path);
    }
}

namespace {

// Runs a child to its end, collecting its standard output; false with *error set when it
// cannot start, does not end in time or fails. *pid is the child's.
bool runChild(const std::vector<std::string>& args, const std::string& errPath,
              const cpu_set_t* cpus, std::string* output, std::string* error, double* cpuSeconds,
              pid_t* childPid) {
    int out = -1;
    const pid_t pid = spawn(args, errPath, &out, cpus);
    *childPid = pid;
    if (pid <= 0) {
        *error = "cannot start " + args[0];
        return false;
    }
    // Its output, within a generous bound for a slow machine.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    // Reads until end of file, an error or the deadline. The time left is worked out afresh on
    // each pass, so output that trickles in cannot stretch the 120 seconds, and a signal only
    // restarts the pass: an interrupt lets the current run finish.
    for (;;) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd ready = {out, POLLIN, 0};
        const int n = poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char chunk[256];
        const ssize_t got = read(out, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output->append(chunk, static_cast<size_t>(got));
    }
    // Closed before the wait, so a child that is still writing gets an error instead of blocking
    // on a full pipe that nobody reads.
    close(out);
    const std::optional<int> status = waitFor(pid, std::chrono::seconds(20), cpuSeconds);
    if (!status) {
        killAndReap(pid);
        *error = "did not end in time";
        return false;
    }
    if (*status != 0) {
        *error = "exit status " + std::to_string(*status) + ", output '" + *output +
                 "', stderr: " + readFile(errPath).substr(0, 400);
        return false;
    }
    return true;
}

}  // namespace

RunResult runRoad(Environment& env, const RoadInfo& road, int threads, long lines,
                  const cpu_set_t* cpus, bool timed) {
    RunResult result;
    const std::string spdlogFile = env.tempDir + "/spdlog.log";
    const std::string timesFile = env.tempDir + "/times.bin";
    std::vector<std::string> args = {env.binDir + "/bench_road"};
    if (timed) args.insert(args.end(), {"--times", timesFile});
    args.insert(args.end(), {road.name, std::to_string(threads), std::to_string(lines)});
    if (road.spdlogFile) args.push_back(spdlogFile);
    const std::string errPath = env.tempDir + "/bench_road.err";
    // Taken before the child starts; the matching reading comes after the saved text has been
    // counted, so the difference covers both the run and its saving.
    const double daemonBefore = cpuSecondsOf(env.daemon->pid);
    std::string output;
    pid_t pid = -1;
    if (!runChild(args, errPath, cpus, &output, &result.error, &result.cpuSeconds, &pid)) {
        return result;
    }
    long long wallNs = 0;
    if (sscanf(output.c_str(), "wall_ns %lld", &wallNs) != 1 || wallNs <= 0) {
        result.error = "output '" + output + "', stderr: " + readFile(errPath).substr(0, 400);
        return result;
    }
    if (timed) {
        const std::string bytes = readFile(timesFile);
        unlink(timesFile.c_str());
        // One uint32_t per call: 4 threads of 1000 lines give 4000 entries, 16000 bytes. Any other
        // size fails the run, which also keeps the memcpy below within the vector.
        const size_t expected = static_cast<size_t>(threads) * static_cast<size_t>(lines);
        if (bytes.size() != expected * sizeof(uint32_t)) {
            result.error = "the times file holds " + std::to_string(bytes.size()) + " bytes";
            return result;
        }
        result.times.resize(expected);
        memcpy(result.times.data(), bytes.data(), bytes.size());
    }
    // Wall time over the lines of all threads: 4,000,000 ns for 2 threads of 1000 lines gives 2000
    // ns. With several threads this is inverse throughput, not the duration of a call.
    result.nsPerLine = static_cast<double>(wallNs) / (static_cast<double>(lines) * threads);

    // Its text: cameralogd saves it when the buffer is handed back or the process is gone,
    // possibly a moment after the process ended.
    if (road.cameraLog || road.spdlogFile) {
        LineCount count(pid, threads, lines);
        TextTail spdlogTail;
        auto readText = [&] {
            if (road.cameraLog) {
                env.cameraLogTail.read(filesIn(env.cameraLogDir), &count);
            } else {
                spdlogTail.read({spdlogFile}, &count);
            }
        };
        auto lastGrowth = Clock::now();
        long before = -1;
        // A spdlog file needs one pass, as its writer has already ended. For the camera log the
        // wait goes on while the count grows and gives up after 10 seconds without growth;
        // starting from -1 makes the first pass count as growth. If the daemon has gone, the read
        // after the loop still picks up its last text.
        for (;;) {
            readText();
            if (count.complete() || road.spdlogFile || gStop) break;
            if (env.daemon->gone()) break;
            if (count.counted() != before) {
                before = count.counted();
                lastGrowth = Clock::now();
            } else if (Clock::now() - lastGrowth > std::chrono::seconds(10)) {
                break;
            }
            usleep(20'000);
        }
        // A last look for lines beyond the expected ones (duplicates arrive late too).
        if (road.cameraLog) readText();
        result.error = count.verdict();
        result.saved = count.counted();
        if (road.cameraLog) {
            const double daemonAfter = cpuSecondsOf(env.daemon->pid);
            if (daemonBefore >= 0 && daemonAfter >= 0)
                result.daemonCpuSeconds = daemonAfter - daemonBefore;
            removeClosedCameraLogs(&env);
        } else {
            unlink(spdlogFile.c_str());
        }
        // Checked only after the clean-up above, so a run with a bad verdict does not leave its
        // text for the next one.
        if (!result.error.empty()) return result;
    }
    result.ok = true;
    return result;
}

}  // namespace kesu::bench

namespace kesu::bench {

bool runCalls(Environment& env, const std::string& kind, long count, long gapUs, long bufferSize,
              const cpu_set_t* cpus, std::map<std::string, double>* p50) {
    const std::vector<std::string> args = {env.binDir + "/bench_calls", kind, std::to_string(count),
                                           std::to_string(gapUs), std::to_string(bufferSize)};
    std::string output, error;
    double cpu = 0;
    pid_t pid = -1;
    const bool ok =
            runChild(args, env.tempDir + "/bench_calls.err", cpus, &output, &error, &cpu, &pid);
    // Comes before the check of ok, so that the saved files are cleared after a failed run too.
    if (kind == "handback") removeClosedCameraLogs(&env);
    if (!ok) {
        fprintf(stderr, "bench_compare: bench_calls %s: %s\n", kind.c_str(), error.c_str());
        return false;
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        char name[32];
        long long median = 0;
        // The width 31 leaves room for the terminating zero in name. A line such as "write p50_ns
        // 850" stores 850 under "write"; lines of another form are skipped, and a repeated name
        // keeps its last value.
        if (sscanf(line.c_str(), "%31s p50_ns %lld", name, &median) == 2) (*p50)[name] = median;
    }
    return true;
}

}  // namespace kesu::bench
