// One run of one road: a bench_road process, its output, and the text it left behind.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>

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
};

RunResult runRoad(Environment& env, const RoadInfo& road, int threads, long lines,
                  const cpu_set_t* cpus);

}  // namespace kesu::bench
