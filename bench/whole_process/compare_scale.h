// The scale axis: N camera processes logging at once into one cameralogd, flat out and at a
// set rate, beside every process writing its own file with spdlog's synchronous and
// asynchronous sinks, and the machine's own page-cache write bandwidth, in the same run.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "compare_options.h"
#include "compare_runs.h"

namespace kesu::bench {

// One run of N processes of one road.
struct ScaleRun {
    bool ok = false;
    std::string error;
    long lines = 0;           // logged by all processes together
    double seconds = 0;       // first start to last end, over all processes
    double bytes = 0;         // of the saved lines, as read back
    double clientCpu = 0;     // all processes' user and system CPU, whole lives
    double serviceCpu = 0;    // cameralogd's during the run and its save
    double clientRssKiB = 0;  // the processes' mean peak resident size
    double serviceRssKiB =
            0;          // cameralogd's peak resident size during the run less before, per process
    double p999Ns = 0;  // over every call of every thread of every process
    double slowestNs = 0;
    long lost = 0, duplicated = 0, torn = 0;
};

struct ScaleResults {
    // By road, paced or not, and process count: each round's run.
    std::map<std::tuple<std::string, bool, int>, std::vector<ScaleRun>> runs;
    // The page-cache write bandwidth by writer count: each round's GiB/s.
    std::map<int, std::vector<double>> writeGiBs;
    std::vector<std::string> failures;
    std::string loadBefore, loadAfter;
};

void runScale(const Options& options, Environment& env, ScaleResults* results);
std::string scaleReport(const Options& options, const ScaleResults& results);
// results-scale.png: total CPU per line against N; false (after a line on stderr) without it.
bool writeScaleChart(const Options& options, const ScaleResults& results,
                     const std::string& tempDir, const std::string& pngPath);

}  // namespace kesu::bench
