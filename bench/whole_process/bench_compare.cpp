// bench_compare: the whole-process comparison of the record path's roads.
//
// It starts its own cameralogd in a fresh device directory, then runs bench_road once per
// road, thread count and round, each run a process of its own, rounds interleaved (every
// round runs every road at every thread count, in an order that rotates from round to
// round). Every line a run logs into the camera log or spdlog's file is read back and
// counted: lost, duplicated or torn lines make the run fail. It prints and writes the
// medians, the goal ratios and a chart (gnuplot). The goals are reported, never enforced:
// the exit status is 1 only when a run fails or the saved text does not match.
//
// "ns per line": a run's wall time from the release of its threads to the end of the last
// one, divided by the lines of all its threads together.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "line_count.h"

namespace {

using kesu::bench::kBenchTag;
using kesu::bench::LineCount;
using kesu::bench::TextTail;

using Clock = std::chrono::steady_clock;

// Runs each road as a child process, checks the text it saved and turns the timings into a report
// and a chart. main starts the daemon, then calls runRoad for each round, thread count and road;
// runRoad gets the time from the child's output and has the saved lines counted. Results are kept
// by a road's index in kRoads, which also selects its counters and its data set in the chart.
// Environment carries the daemon, the folders and the reading position from run to run. The device
// variables must be set before the first child starts, since children inherit them.
struct RoadInfo {
    const char* name;    // bench_road's argument
    const char* label;   // in the table and chart
    bool cameraLog;      // its text lands in cameralogd's folder
    bool spdlogFile;     // its text lands in a file of its own
    bool cheap;          // a dropped call: run with --gate-lines lines
    const char* colour;  // in the chart
};

// The two text flags decide how a run is checked: a road with neither is judged by its exit status
// and its reported time alone. The names are passed to bench_road and looked up by kGoals, so a
// renamed road must change in all three places.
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
constexpr size_t kRoadCount = sizeof(kRoads) / sizeof(kRoads[0]);

// Turns a road's name into its place in kRoads. An unknown name aborts, and as the goals are
// looked up only for the report, a misspelt one shows after all the runs are done.
size_t roadIndex(const char* name) {
    for (size_t i = 0; i < kRoadCount; ++i)
        if (strcmp(kRoads[i].name, name) == 0) return i;
    abort();
}

struct Options {
    std::string binDir;
    std::string outDir;
    int rounds = 5;
    // Counted per thread: by default a run with 8 threads logs 800 000 lines.
    long lines = 100'000;
    long gateLines = 1'000'000;
    std::vector<int> threads = {1, 2, 4, 8};
    std::string buildType = "unknown";
    bool keep = false;
    bool quick = false;
    bool pin = true;
};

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
        "  --build-type T    the build's CMAKE_BUILD_TYPE, for the report\n";

// Accepts a decimal number only if it fills the whole text and lies within low and high: "5x" and
// "" both fail. errno is cleared first because strtol sets it on overflow but does not reset it.
// On failure *value is left as it was.
bool parseLong(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < low || n > high) return false;
    *value = n;
    return true;
}

// Fills in the options over their defaults and returns false for anything it cannot use, upon
// which main prints the usage text. Both folders are required, which is checked at the end.
bool parseOptions(int argc, char** argv, Options* options) {
    bool roundsSet = false, linesSet = false, gateSet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Taking a value moves i on to it, so the loop's own step then goes past it. An option
        // that stands last has no value and gives nullptr.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        long n = 0;
        if (name == "--quick") {
            options->quick = true;
        } else if (name == "--keep") {
            options->keep = true;
        } else if (name == "--no-pin") {
            options->pin = false;
        } else if (name == "--bin" || name == "--out" || name == "--build-type") {
            const char* v = value();
            if (v == nullptr) return false;
            (name == "--bin"   ? options->binDir
             : name == "--out" ? options->outDir
                               : options->buildType) = v;
        } else if (name == "--rounds" || name == "--lines" || name == "--gate-lines") {
            const char* v = value();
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
        } else if (name == "--threads") {
            const char* v = value();
            if (v == nullptr) return false;
            // The given list replaces the default counts and keeps its order, which becomes the
            // order of the runs and of the table's columns. An empty item, as in "1,,2", is
            // refused by parseLong.
            options->threads.clear();
            std::stringstream list(v);
            std::string item;
            while (std::getline(list, item, ',')) {
                if (!parseLong(item.c_str(), 1, 256, &n)) {
                    fprintf(stderr, "bench_compare: --threads: not a count: %s\n", item.c_str());
                    return false;
                }
                options->threads.push_back(static_cast<int>(n));
            }
            if (options->threads.empty()) return false;
        } else {
            fprintf(stderr, "bench_compare: unknown argument %s\n", name.c_str());
            return false;
        }
    }
    if (options->quick) {
        if (!roundsSet) options->rounds = 3;
        if (!linesSet) options->lines = 20'000;
        if (!gateSet) options->gateLines = 200'000;
    }
    return !options->binDir.empty() && !options->outDir.empty();
}

// --- files and processes -------------------------------------------------------------------

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as empty text. The wait for the daemon and the check of
    // the main log both rely on this, as neither file has to exist yet.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Removes a folder of our own and everything in it.
void removeTree(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir != nullptr) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat info;
            // lstat does not follow links, so a link to a folder is itself unlinked and the folder
            // it points to is left alone.
            if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                removeTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    // rmdir takes only an empty folder, so it has to come after the loop.
    rmdir(path.c_str());
}

// The regular files below a folder, by path.
void collectFiles(const std::string& dirPath, std::vector<std::string>* files) {
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dirPath + "/" + name;
        struct stat info;
        // A file may vanish between readdir and this call; it is then skipped. Links are neither
        // listed nor followed, because lstat describes the link itself.
        if (lstat(path.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode)) files->push_back(path);
        if (S_ISDIR(info.st_mode)) collectFiles(path, files);
    }
    closedir(dir);
}

std::vector<std::string> filesIn(const std::string& dirPath) {
    std::vector<std::string> files;
    collectFiles(dirPath, &files);
    // readdir promises no order; sorting makes each pass over the folder visit the files in the
    // same one.
    std::sort(files.begin(), files.end());
    return files;
}

// A child that gets SIGKILL when this program dies, with standard error in a file and,
// when `out` is given, standard output in a pipe.
// `cpus`, when given, is the child's processor set.
pid_t spawn(const std::vector<std::string>& args, const std::string& errPath, int* out,
            const cpu_set_t* cpus = nullptr) {
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps the pipe's own descriptors out of the programs started here. The copy
    // that dup2 makes on descriptor 1 does not have the flag, so standard output survives execv.
    if (out != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    // Truncated at each start, so after a failed run the file holds the messages of that run
    // alone.
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The pointers borrow the strings in args, which outlive the execv call. The list is built
    // before fork, so the child need not allocate memory.
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    // Without the error file there is no fork; pid is then -1 and takes the same clean-up path as
    // a failed fork.
    const pid_t pid = err >= 0 ? fork() : -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may die between fork and prctl, and the death signal would then never come.
        // In that case the child already has another parent, so it leaves by itself.
        if (getppid() != parent) _exit(127);
        // The processor set survives execv and is inherited by the threads the program starts, so
        // the whole run stays on it.
        if (cpus != nullptr && sched_setaffinity(0, sizeof(*cpus), cpus) != 0) _exit(127);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(err, 2) < 0) _exit(127);
        // With no pipe, standard output joins standard error in the file, so a message is found
        // there whichever stream the program used.
        if (out != nullptr ? dup2(pipeFds[1], 1) < 0 : dup2(err, 1) < 0) _exit(127);
        execv(argv[0], argv.data());
        // Reached only if execv fails; the parent sees status 127. _exit skips the exit handlers
        // and does not flush the stdio buffers copied from the parent, which would print their
        // text twice.
        _exit(127);
    }
    if (err >= 0) close(err);
    if (out != nullptr) {
        // The parent must give up its copy of the write end, or reading would not reach end of
        // file when the child exits. *out is set only if the child was started; otherwise the read
        // end is closed here too.
        close(pipeFds[1]);
        if (pid > 0) {
            *out = pipeFds[0];
        } else {
            close(pipeFds[0]);
        }
    }
    return pid;
}

// Waits for `pid` at most `timeout`; its exit status, 128 + signal, or nullopt.
std::optional<int> waitFor(pid_t pid, Clock::duration timeout) {
    // Polls every 2 ms, and looks once before checking the deadline, so a timeout of zero is a
    // plain "has it ended?". A status can be collected only once: after a value is returned the
    // pid is no longer ours and must not be waited for or signalled again.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A process ended by SIGKILL, signal 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        usleep(2000);
    }
}

// For a child that has not been reaped yet. The wait collects its status so that no zombie
// remains; the status itself is of no interest.
void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    waitFor(pid, std::chrono::seconds(5));
}

// --- one run ------------------------------------------------------------------------------

// Set by SIGINT or SIGTERM: the comparison stops after the current run and cleans up.
volatile sig_atomic_t gStop = 0;

void onStopSignal(int) {
    gStop = 1;
}

// The comparison's cameralogd and, once it has been reaped, how it ended.
struct Daemon {
    pid_t pid = -1;
    std::optional<int> status;

    // Keeps the status because waitpid hands it out only once; later calls answer from the stored
    // value. Ask this before signalling the daemon, since the kernel may give a reaped pid to
    // another process.
    bool gone() {
        if (!status) status = waitFor(pid, std::chrono::milliseconds(0));
        return status.has_value();
    }
};

struct Environment {
    // Points to main's own Daemon, so a status found during a run is also seen by main. It must be
    // set before the first runRoad.
    Daemon* daemon = nullptr;
    std::string binDir;
    std::string tempDir;
    std::string deviceDir;
    std::string cameraLogDir;
    TextTail cameraLogTail;  // what has been read of the daemon's files, across runs
};

// The files (device and inode) a process has open.
std::set<std::pair<dev_t, ino_t>> openFilesOf(pid_t pid) {
    // A daemon that has ended and been reaped has no such folder and gives an empty set, so all
    // its saved files then count as closed.
    std::set<std::pair<dev_t, ino_t>> files;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (dir == nullptr) return files;
    while (dirent* entry = readdir(dir)) {
        struct stat info;
        // stat follows the entry to the open file itself. Comparing device and inode rather than
        // names makes the match independent of how the daemon spelled the path.
        if (entry->d_name[0] != '.' && stat((fdDir + "/" + entry->d_name).c_str(), &info) == 0) {
            files.emplace(info.st_dev, info.st_ino);
        }
    }
    closedir(dir);
    return files;
}

// Removes the saved files the daemon no longer writes, so that the runs do not fill the disk;
// one it keeps open is left in place and read on from where the last run stopped.
void removeClosedCameraLogs(Environment* env) {
    const auto open = openFilesOf(env->daemon->pid);
    for (const auto& path : filesIn(env->cameraLogDir)) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0 || open.count({info.st_dev, info.st_ino}) != 0) continue;
        // The path is forgotten only once the file is really gone. One that stays keeps its
        // reading position, so lines already read are not counted again in the next run.
        if (unlink(path.c_str()) == 0) env->cameraLogTail.forget(path);
    }
}

struct RunResult {
    bool ok = false;
    // Set before the saved text is checked, so it can hold a figure in a failed run too; it counts
    // only when ok is true.
    double nsPerLine = 0;
    long saved = 0;  // lines read back whole, once and in order
    std::string error;
};

// Runs one road once and returns either a time with ok set or the reason in error; nothing is
// printed here. It goes in a fixed order: start the child, read its output to the end, reap it,
// then look for its lines. Reading comes before reaping so that a child with much to print cannot
// block on a full pipe.
RunResult runRoad(Environment& env, const RoadInfo& road, int threads, long lines,
                  const cpu_set_t* cpus) {
    RunResult result;
    const std::string spdlogFile = env.tempDir + "/spdlog.log";
    std::vector<std::string> args = {env.binDir + "/bench_road", road.name, std::to_string(threads),
                                     std::to_string(lines)};
    if (road.spdlogFile) args.push_back(spdlogFile);
    const std::string errPath = env.tempDir + "/bench_road.err";
    int out = -1;
    const pid_t pid = spawn(args, errPath, &out, cpus);
    if (pid <= 0) {
        result.error = "cannot start " + args[0];
        return result;
    }

    // Its one line of output, within a generous bound for a slow machine.
    std::string output;
    // One deadline for the whole output, not for each read: the time left is worked out anew on
    // each turn. The loop ends at end of file, which comes once the child's side of the pipe is
    // closed, or when the 120 s are over.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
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
        output.append(chunk, static_cast<size_t>(got));
    }
    close(out);
    const std::optional<int> status = waitFor(pid, std::chrono::seconds(20));
    // A child that hangs gets these 20 s on top of the reading time, then is killed so that it
    // cannot disturb the runs that follow.
    if (!status) {
        killAndReap(pid);
        result.error = "did not end in time";
        return result;
    }
    long long wallNs = 0;
    // A clean exit is not enough: the time must be there and positive, since a zero would later
    // spoil the ratios. The message quotes the output and at most 400 bytes of the error file.
    if (*status != 0 || sscanf(output.c_str(), "wall_ns %lld", &wallNs) != 1 || wallNs <= 0) {
        result.error = "exit status " + std::to_string(*status) + ", output '" + output +
                       "', stderr: " + readFile(errPath).substr(0, 400);
        return result;
    }
    // Eight threads of 100 000 lines in 400 ms give 400 000 000 / 800 000 = 500 ns per line. With
    // perfect scaling the figure would fall as threads are added.
    result.nsPerLine = static_cast<double>(wallNs) / (static_cast<double>(lines) * threads);

    // Its text: cameralogd saves it when the buffer is handed back or the process is gone,
    // possibly a moment after the process ended.
    if (road.cameraLog || road.spdlogFile) {
        LineCount count(pid, threads, lines);
        // New for each run, because the file is deleted after it. The camera log's position lives
        // in env instead, as the daemon may go on writing to the same file over several runs.
        TextTail spdlogTail;
        auto readText = [&] {
            if (road.cameraLog) {
                env.cameraLogTail.read(filesIn(env.cameraLogDir), &count);
            } else {
                spdlogTail.read({spdlogFile}, &count);
            }
        };
        auto lastGrowth = Clock::now();
        // No count can equal -1, so the first pass always registers as growth.
        long before = -1;
        for (;;) {
            readText();
            // The spdlog file needs a single pass, since the process that wrote it has already
            // exited. For the camera log the wait goes on as long as new lines keep arriving and
            // gives up after 10 s without one.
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
        // Cleaning up comes before the verdict is acted on, so the files of a failed run are
        // removed as well.
        if (road.cameraLog) {
            removeClosedCameraLogs(&env);
        } else {
            unlink(spdlogFile.c_str());
        }
        if (!result.error.empty()) return result;
    }
    result.ok = true;
    return result;
}

// --- statistics and the report ----------------------------------------------------------------

double median(std::vector<double> values) {
    // Sorts its own copy, so the caller's values keep their order. There must be at least one
    // value. An even count takes the mean of the middle two: 1, 2, 3, 10 gives 2.5.
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string formatNs(double ns) {
    char text[32];
    // From 100 ns up the decimal is dropped: 1234.6 becomes "1235" and then "1,235", while 99.44
    // becomes "99.4".
    if (ns >= 100) {
        snprintf(text, sizeof(text), "%.0f", ns);
    } else {
        snprintf(text, sizeof(text), "%.1f", ns);
    }
    // Thousands separated by commas, as in the tables.
    std::string digits = text;
    const size_t dot = digits.find('.');
    size_t intEnd = dot == std::string::npos ? digits.size() : dot;
    // Works from right to left so that an inserted comma does not move the places still to come:
    // 1234567 gets one at 4, then one at 1. The position is signed because it may fall below zero,
    // and stopping at 0 keeps "123" free of a leading comma.
    for (long at = static_cast<long>(intEnd) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

// The value of the first "key : value" line of a file such as /proc/cpuinfo.
std::string cpuinfoField(const char* path, const char* key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Only the start of the line is compared, so "model name" passes over the shorter "model"
        // line. The first match wins; with one entry per processor, the others are taken to be
        // alike.
        if (line.rfind(key, 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t start = line.find_first_not_of(" \t", colon + 1);
                return start == std::string::npos ? "" : line.substr(start);
            }
        }
    }
    return "unknown";
}

// The first three fields of /proc/loadavg: how busy the machine was.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

std::string machineLine() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, which a container or taskset can make fewer
    // than those online; the report gives both. A failed call shows as -1.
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

// A limit on how two roads compare at one thread count. Both names must be in kRoads. With atMost
// a low ratio is good: 480 ns over 400 ns is 1.2 and meets a limit of 1.3. Without it the ratio
// has to reach the limit.
struct Goal {
    const char* text;
    const char* numerator;
    const char* denominator;
    int threads;
    double limit;
    bool atMost;  // ratio <= limit; otherwise ratio >= limit
};

const Goal kGoals[] = {
        {"liblog road / floor, 1 thread", "liblog", "floor", 1, 1.3, true},
        {"liblog road / floor, 8 threads", "liblog", "floor", 8, 1.6, true},
        {"spdlog / liblog road, 1 thread", "spdlog", "liblog", 1, 2.0, false},
        {"spdlog / liblog road, 8 threads", "spdlog", "liblog", 8, 2.5, false},
        {"printCamLog / liblog road, 1 thread", "printcamlog", "liblog", 1, 1.2, true},
        {"printCamLog / liblog road, 8 threads", "printcamlog", "liblog", 8, 1.2, true},
        {"level gate / empty call, 1 thread", "gate", "empty", 1, 2.0, true},
};

}  // namespace

// Sets up a private device, runs the rounds, stops the daemon, then writes the report and the
// chart. A failed run is noted and the rest goes on, so one bad run does not cost the whole
// comparison. Bad usage returns 2 and an interruption 130; a missed goal leaves the status alone.
int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    const auto began = Clock::now();
    // Taken before the daemon and the roads put a load of their own on the machine.
    const std::string loadBefore = loadAverage();
    // An ignored signal stays ignored across execv, so the daemon and the roads start with SIGPIPE
    // ignored too.
    signal(SIGPIPE, SIG_IGN);
    // The zeroed flags leave out SA_RESTART, so a signal interrupts a blocked poll with EINTR.
    // runRoad retries it, which lets the current run finish before gStop is acted on.
    struct sigaction stop = {};
    stop.sa_handler = onStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    char pattern[] = "/tmp/kesu-compare-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("bench_compare: mkdtemp");
        return 1;
    }
    Environment env;
    env.binDir = options.binDir;
    env.tempDir = pattern;
    env.deviceDir = env.tempDir + "/device";
    env.cameraLogDir = env.deviceDir + "/cameralog";
    mkdir(env.deviceDir.c_str(), 0700);
    // Both variables must be set before the first spawn: the daemon and the roads inherit them and
    // so meet in the same device folder.
    setenv("KESU_DEVICE_DIR", env.deviceDir.c_str(), 1);
    const std::string mainLog = env.tempDir + "/main.log";
    setenv("KESU_MAIN_LOG", mainLog.c_str(), 1);

    // A daemon of our own; the folder limit far above what the runs save, since each run's
    // files are removed once counted.
    const std::string daemonErr = env.tempDir + "/cameralogd.err";
    Daemon daemon;
    daemon.pid =
            spawn({env.binDir + "/cameralogd", "--max-bytes", "1099511627776"}, daemonErr, nullptr);
    env.daemon = &daemon;
    bool ready = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(20);
         daemon.pid > 0 && Clock::now() < deadline;) {
        // The daemon's output goes to this file, so its ready message can be polled for. Looking
        // for the line break as well means that the whole line has been written.
        if (readFile(daemonErr).find("cameralogd: ready\n") != std::string::npos) {
            ready = true;
            break;
        }
        if (daemon.gone()) break;
        usleep(10'000);
    }
    if (!ready) {
        fprintf(stderr, "bench_compare: cameralogd did not become ready: %s\n",
                readFile(daemonErr).c_str());
        // The test for a positive pid matters: kill with -1 would signal every process this user
        // may signal.
        if (daemon.pid > 0 && !daemon.gone()) killAndReap(daemon.pid);
        if (!options.keep) removeTree(env.tempDir);
        return 1;
    }

    printf("bench_compare: %d rounds, %ld lines per thread (%ld on the dropped-call roads), "
           "threads",
           options.rounds, options.lines, options.gateLines);
    for (int t : options.threads)
        printf(" %d", t);
    printf("\n");
    fflush(stdout);

    // samples[road][threads] = ns per line of each round; byRound[road][threads][round] the
    // same by round, for the ratios of runs made side by side.
    std::map<size_t, std::map<int, std::vector<double>>> samples;
    // Keyed by round because a failed run leaves a gap. In the plain lists of samples, later
    // values move up and no longer tell which round they came from.
    std::map<size_t, std::map<int, std::map<int, double>>> byRound;
    // The processors this program may use. The one-thread runs of a round all run on the same
    // one of them (while another is left for the rest), so that their ratios compare runs on
    // the same processor a few seconds apart: on a shared host one virtual processor can be
    // twice as fast as another, and than itself a minute later. Runs of more threads are left
    // to the kernel, which spreads them over whatever is free.
    std::vector<int> usable;
    {
        cpu_set_t own;
        CPU_ZERO(&own);
        // If the call fails the list stays empty, and no run is pinned.
        if (sched_getaffinity(0, sizeof(own), &own) == 0) {
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &own)) usable.push_back(c);
        }
    }
    bool pinnedAny = false;
    std::vector<std::string> failures;
    long logged[kRoadCount] = {};  // lines of the runs whose text is read back
    long saved[kRoadCount] = {};
    bool daemonGone = false;
    for (int round = 0; round < options.rounds && !gStop && !daemonGone; ++round) {
        for (size_t k = 0; k < options.threads.size(); ++k) {
            const int threads = options.threads[k];
            cpu_set_t cpus;
            // Handed on only when a processor is set in it; an empty set would make
            // sched_setaffinity fail and the child exit with 127.
            CPU_ZERO(&cpus);
            const bool pin = options.pin && threads == 1 && usable.size() >= 2;
            if (pin) {
                // The processor depends on the round alone: with four usable ones, round index 4
                // returns to the first. The daemon is not pinned, which is why at least two are
                // required.
                CPU_SET(usable[static_cast<size_t>(round) % usable.size()], &cpus);
                pinnedAny = true;
            }
            for (size_t j = 0; j < kRoadCount && !gStop && !daemonGone; ++j) {
                // Shifts the starting road with each round and each thread count, so that no road
                // keeps the same place, such as first after a pause. In round index 2 at the
                // second thread count the first road is (0 + 2 + 1) % 6 = 3, spdlog.
                const size_t r = (j + static_cast<size_t>(round) + k) % kRoadCount;
                const RoadInfo& road = kRoads[r];
                const long lines = road.cheap ? options.gateLines : options.lines;
                const RunResult result = runRoad(env, road, threads, lines, pin ? &cpus : nullptr);
                if (road.cameraLog || road.spdlogFile) {
                    // Counted for failed runs too, so that the report's two totals differ when
                    // lines were lost.
                    logged[r] += lines * threads;
                    saved[r] += result.saved;
                }
                if (!result.ok) {
                    const std::string failure = std::string(road.name) + " at " +
                                                std::to_string(threads) + " threads, round " +
                                                std::to_string(round + 1) + ": " + result.error;
                    fprintf(stderr, "bench_compare: %s\n", failure.c_str());
                    failures.push_back(failure);
                    // The daemon is looked at only after a failure. Once it has ended the camera
                    // log roads cannot succeed, so the flag stops both loops; the rounds measured
                    // so far are still reported.
                    if (daemon.gone()) {
                        failures.push_back("cameralogd ended during the comparison (status " +
                                           std::to_string(*daemon.status) + ")");
                        daemonGone = true;
                    }
                    // A failed run leaves no sample, so it affects neither the medians nor the
                    // ratios.
                    continue;
                }
                samples[r][threads].push_back(result.nsPerLine);
                byRound[r][threads][round] = result.nsPerLine;
            }
        }
        printf("round %d of %d done (%.0f s)\n", round + 1, options.rounds,
               std::chrono::duration<double>(Clock::now() - began).count());
        fflush(stdout);
    }

    if (gStop) {  // interrupted: no partial report over the last one
        if (!daemon.gone()) killAndReap(daemon.pid);
        if (!options.keep) removeTree(env.tempDir);
        fprintf(stderr, "bench_compare: stopped; nothing written\n");
        // 130 is the shell's custom for a program ended by SIGINT, 128 + 2; SIGTERM gives the same
        // status here.
        return 130;
    }
    if (!daemon.gone()) {
        kill(daemon.pid, SIGTERM);
        // No value means that the daemon ignored SIGTERM for 20 s; it is then killed and noted as
        // a failure.
        daemon.status = waitFor(daemon.pid, std::chrono::seconds(20));
    }
    const std::optional<int> daemonStatus = daemon.status;
    if (!daemonStatus) {
        killAndReap(daemon.pid);
        failures.push_back("cameralogd did not stop on SIGTERM");
    } else if (*daemonStatus != 0 && !daemonGone) {
        failures.push_back("cameralogd ended with status " + std::to_string(*daemonStatus));
    }
    const std::string mainLogText = readFile(mainLog);

    // The report.
    auto medianOf = [&](const char* road, int threads) -> std::optional<double> {
        // Indexing the map adds an empty entry for a road without a successful run, so such a road
        // needs no special case: it gives no value and shows as "-" in the table.
        const auto& byThreads = samples[roadIndex(road)];
        const auto found = byThreads.find(threads);
        if (found == byThreads.end() || found->second.empty()) return std::nullopt;
        return median(found->second);
    };

    std::ostringstream md;
    md << "# Whole-process comparison\n\n"
       << "Written by `bench/compare" << (options.quick ? " --quick" : "") << "`"
       << " (see bench/README.md). Every road runs as a process of its own: "
       << "the two camera log roads log into a running `cameralogd` (default 256 KiB buffers) "
       << "and every line saved by it is read back and counted, as is spdlog's file.\n\n"
       << "- " << options.rounds << " interleaved rounds, medians; " << options.lines
       << " lines per thread (" << options.gateLines << " on the two dropped-call roads); "
       << "message `processing frame %d with exposure %dms and gain %.1f`, tag `" << kBenchTag
       << "`, priority INFO.\n"
       << "- **ns per line** = wall time from the release of the threads to the end of the "
       << "last one, divided by the lines of all threads together.\n"
       << "- Machine: " << machineLine() << "; build type " << options.buildType
       << "; load average " << loadBefore << " before the run, " << loadAverage()
       << " after it.\n\n";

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
            md << " " << (m ? formatNs(*m) : std::string("-")) << " |";
        }
        md << "\n";
    }
    md << "\nns per line, median of the rounds. Range over the rounds (min-max):\n\n";
    for (size_t r = 0; r < kRoadCount; ++r) {
        md << "- " << kRoads[r].name << ":";
        for (int t : options.threads) {
            const auto& v = samples[r][t];
            if (v.empty()) continue;
            md << " " << t << "t " << formatNs(*std::min_element(v.begin(), v.end())) << "-"
               << formatNs(*std::max_element(v.begin(), v.end())) << ";";
        }
        md << "\n";
    }

    md << "\n## Goals\n\nEach ratio is the median over the rounds of the ratio of the two roads' "
          "runs "
          "in that round"
       << (pinnedAny ? "; the one-thread runs of a round ran on the same processor, a "
                       "different one each round"
                     : "")
       << ".\n\n| goal | ratio | limit | |\n|---|---:|---:|---|\n";
    for (const Goal& goal : kGoals) {
        // The median of the ratios of the two roads' runs of each round.
        std::vector<double> ratios;
        // Pairing by round cancels what slowed both roads at once. With liblog at 500, 900, 520
        // and floor at 400, 750, 400 the ratios are 1.25, 1.2 and 1.3, median 1.25, although the
        // middle round was far slower. Dividing the two medians would give 520 / 400 = 1.3.
        const auto& as = byRound[roadIndex(goal.numerator)][goal.threads];
        const auto& bs = byRound[roadIndex(goal.denominator)][goal.threads];
        for (const auto& [round, a] : as) {
            const auto b = bs.find(round);
            // A round counts only if both roads succeeded in it.
            if (b != bs.end() && b->second > 0) ratios.push_back(a / b->second);
        }
        md << "| " << goal.text << " | ";
        // Also the case when the goal's thread count was not run: with --threads 1,2 the goals for
        // 8 threads have no ratio and get no verdict.
        if (ratios.empty()) {
            md << "n/a | " << (goal.atMost ? "<= " : ">= ") << goal.limit << " | |\n";
            continue;
        }
        const double ratio = median(ratios);
        // Judged before rounding, so a ratio of 1.304 is printed as 1.30 and still misses a limit
        // of 1.3.
        const bool pass = goal.atMost ? ratio <= goal.limit : ratio >= goal.limit;
        char text[32];
        snprintf(text, sizeof(text), "%.2f", ratio);
        md << text << " | " << (goal.atMost ? "<= " : ">= ") << goal.limit << " | "
           << (pass ? "PASS" : "MISS") << " |\n";
    }

    md << "\n## Checks\n\n";
    for (size_t r = 0; r < kRoadCount; ++r) {
        if (!kRoads[r].cameraLog && !kRoads[r].spdlogFile) continue;
        md << "- " << kRoads[r].name << ": " << logged[r] << " lines logged, " << saved[r]
           << " saved and read back whole, once and in order\n";
    }
    md << "\n";
    if (failures.empty()) {
        md << "Every run ended normally; every line the camera log roads and spdlog logged was "
              "saved once, whole and in order on its thread.\n";
    } else {
        md << failures.size() << " failed run(s) (left out of the figures):\n\n";
        for (const auto& failure : failures)
            md << "- " << failure << "\n";
    }
    if (!mainLogText.empty()) {
        size_t lines =
                static_cast<size_t>(std::count(mainLogText.begin(), mainLogText.end(), '\n'));
        md << "\nThe main log got " << lines << " diagnostic line(s) from the library.\n";
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    char took[64];
    snprintf(took, sizeof(took), "%.0f s", seconds);
    md << "\nThe whole comparison took " << took
       << ".\n\n![ns per line against threads](results.png)\n";

    if (seconds > 180) {
        md << "That is over the 3-minute budget; `--quick` or fewer `--rounds` fit it.\n";
    }
    const std::string report = md.str();
    fputs(report.c_str(), stdout);

    const std::string resultsPath = options.outDir + "/results.md";
    {
        // The output folder is not created here. If it is missing the stream fails, which is noted
        // as a failure and makes the exit status 1; the report has already gone to standard
        // output.
        std::ofstream file(resultsPath);
        file << report;
        if (!file) failures.push_back("cannot write " + resultsPath);
    }

    // The chart: ns per line against threads, one line per road, log scale.
    const std::string dataPath = env.tempDir + "/results.dat";
    const std::string plotPath = env.tempDir + "/results.gp";
    const std::string pngPath = options.outDir + "/results.png";
    {
        // Both streams live in this block so that they are closed, and their text is on file,
        // before gnuplot reads it.
        std::ofstream data(dataPath);
        for (size_t r = 0; r < kRoadCount; ++r) {
            data << "# " << kRoads[r].name << "\n";
            for (int t : options.threads) {
                const auto m = medianOf(kRoads[r].name, t);
                if (m) data << t << " " << *m << "\n";
            }
            // Two blank lines end a data set in gnuplot; the plot command picks the sets by number
            // with "index".
            data << "\n\n";
        }
        std::ofstream plot(plotPath);
        // The x range goes from 0.8 times the first count to 1.25 times the last, 0.8 to 10 for 1
        // to 8 threads. As 1.25 is 1 / 0.8, the margins look equal on the logarithmic axis.
        plot << "set terminal pngcairo size 900,560 noenhanced font ',10'\n"
             << "set output '" << pngPath << "'\n"
             << "set title 'Whole-process ns per line (median of " << options.rounds << " rounds, "
             << options.lines << " lines per thread)'\n"
             << "set xlabel 'threads'\nset ylabel 'ns per line (log scale)'\n"
             << "set logscale y\nset logscale x 2\nset grid\nset key outside right\n"
             << "set xrange [" << options.threads.front() * 0.8 << ":"
             << options.threads.back() * 1.25 << "]\n"
             << "set xtics (";
        // Puts tick marks at the measured thread counts only.
        for (size_t i = 0; i < options.threads.size(); ++i)
            plot << (i ? ", " : "") << options.threads[i];
        plot << ")\nplot ";
        for (size_t r = 0; r < kRoadCount; ++r) {
            plot << (r ? ", " : "") << "'" << dataPath << "' index " << r
                 << " using 1:2 with linespoints lw 2 pt " << r + 4 << " lc rgb '"
                 << kRoads[r].colour << "' title '" << kRoads[r].name << "'";
        }
        plot << "\n";
    }
    const pid_t gnuplot =
            spawn({"/usr/bin/gnuplot", plotPath}, env.tempDir + "/gnuplot.err", nullptr);
    const std::optional<int> plotted =
            gnuplot > 0 ? waitFor(gnuplot, std::chrono::seconds(30)) : std::nullopt;
    // The chart is optional: without gnuplot the child exits with 127, a message is printed and
    // the exit status stays as it was. A gnuplot that hangs for 30 s is killed first.
    if (!plotted || *plotted != 0) {
        if (gnuplot > 0 && !plotted) killAndReap(gnuplot);
        fprintf(stderr, "bench_compare: no chart (gnuplot-nox installed?): %s\n",
                readFile(env.tempDir + "/gnuplot.err").c_str());
    } else {
        printf("wrote %s and %s\n", resultsPath.c_str(), pngPath.c_str());
    }

    if (options.keep) {
        printf("kept %s\n", env.tempDir.c_str());
    } else {
        // Has to come last, since gnuplot's input and its error text lie in this folder. The
        // results are in the output folder and stay.
        removeTree(env.tempDir);
    }
    for (const auto& failure : failures)
        fprintf(stderr, "bench_compare: FAILED %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}
