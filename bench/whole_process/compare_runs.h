// One run of one road: a bench_road process, its output, and the text it left behind.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compare_process.h"
#include "line_count.h"

namespace kesu::bench {

struct RoadInfo {
    const char* name;    // bench_road's argument
    const char* label;   // in the table and chart
    bool cameraLog;      // its text lands in cameralogd's folder
    bool spdlogFile;     // its text lands in a file of its own
    bool cheap;          // a dropped call: run with --gate-lines lines
    const char* colour;  // in the chart
};

extern const RoadInfo kRoads[];
extern const size_t kRoadCount;
size_t roadIndex(const char* name);

// Set by SIGINT or SIGTERM: the comparison stops after the current run and cleans up.
extern volatile sig_atomic_t gStop;

// The comparison's cameralogd and, once it has been reaped, how it ended.
struct Daemon {
    pid_t pid = -1;
    std::optional<int> status;

    bool gone() {
        if (!status) status = waitFor(pid, std::chrono::milliseconds(0));
        return status.has_value();
    }
};

struct Environment {
    Daemon* daemon = nullptr;
    std::string binDir;
    std::string tempDir;
    std::string deviceDir;
    std::string cameraLogDir;
    TextTail cameraLogTail;  // what has been read of the daemon's files, across runs
};

struct RunResult {
    bool ok = false;
    double nsPerLine = 0;
    long saved = 0;  // lines read back whole, once and in order
    std::string error;
    double cpuSeconds = 0;         // the logging process's user and system CPU
    double daemonCpuSeconds = -1;  // cameralogd's during the run and its save (camera log roads)
    std::vector<uint32_t> times;   // a timed run's nanoseconds of each call
};

// Removes the saved files the daemon no longer writes, so that the runs do not fill the disk;
// one it keeps open is left in place and read on from where the last run stopped.
void removeClosedCameraLogs(Environment* env);

// One bench_road run; `timed`: every call is timed too (RunResult::times).
RunResult runRoad(Environment& env, const RoadInfo& road, int threads, long lines,
                  const cpu_set_t* cpus, bool timed = false);

// One bench_calls run of `kind` (status, handback, pingpong, write): the median
// nanoseconds of each kind of call it printed, by name, into *p50. False when it failed.
bool runCalls(Environment& env, const std::string& kind, long count, long gapUs, long bufferSize,
              const cpu_set_t* cpus, std::map<std::string, double>* p50);

}  // namespace kesu::bench
