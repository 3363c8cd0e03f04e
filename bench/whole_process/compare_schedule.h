// The rounds: every road at every thread count, in an order that rotates from round to
// round, the one-thread runs of a round on one processor.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "compare_options.h"
#include "compare_runs.h"

namespace kesu::bench {

// How long the service is watched with nothing to do, after the rounds.
constexpr std::chrono::seconds kIdleWait{2};
constexpr std::chrono::milliseconds kIdleSettle{1500};

struct Results {
    // samples[road][threads] = ns per line of each round; byRound[road][threads][round] the
    // same by round, for the ratios of runs made side by side.
    std::map<size_t, std::map<int, std::vector<double>>> samples;
    std::map<size_t, std::map<int, std::map<int, double>>> byRound;
    std::vector<long> logged = std::vector<long>(kRoadCount);  // lines of the checked runs
    std::vector<long> saved = std::vector<long>(kRoadCount);
    // Timed runs: every call's nanoseconds, pooled over the rounds, by road and threads,
    // and each run's mean ns per line.
    std::map<std::pair<size_t, int>, std::vector<uint32_t>> tails;
    std::map<std::pair<size_t, int>, std::vector<double>> timedMeans;
    // The camera log roads' untimed runs, summed: lines, the logging process's CPU, and
    // cameralogd's CPU meanwhile.
    std::vector<long> cpuLines = std::vector<long>(kRoadCount);
    std::vector<double> clientCpu = std::vector<double>(kRoadCount);
    std::vector<double> serviceCpu = std::vector<double>(kRoadCount);
    // The reference calls: each round's median ns by kind of call, by round.
    std::map<int, std::map<std::string, double>> calls;
    double idleServiceCpu = -1;  // cameralogd's CPU seconds over kIdleWait with nothing to do
    std::vector<std::string> roundLoads;  // the 1-minute load average after each round
    std::vector<std::string> failures;
    bool pinnedAny = false;
    bool daemonGone = false;
};

// The timed runs' roads.
inline const char* const kTailRoads[] = {"liblog", "floor", "spdlog"};
// The reference calls, run once per round.
inline const char* const kCallKinds[] = {"status", "handback", "pingpong", "write", "redirect"};

void runSchedule(const Options& options, Environment& env, Daemon& daemon, Results* results);

}  // namespace kesu::bench
