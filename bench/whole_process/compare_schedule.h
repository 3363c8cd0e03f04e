// The rounds: every road at every thread count, in an order that rotates from round to
// round, the one-thread runs of a round on one processor.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "compare_options.h"
#include "compare_runs.h"

namespace kesu::bench {

struct Results {
    // samples[road][threads] = ns per line of each round; byRound[road][threads][round] the
    // same by round, for the ratios of runs made side by side.
    std::map<size_t, std::map<int, std::vector<double>>> samples;
    std::map<size_t, std::map<int, std::map<int, double>>> byRound;
    std::vector<long> logged = std::vector<long>(kRoadCount);  // lines of the checked runs
    std::vector<long> saved = std::vector<long>(kRoadCount);
    std::vector<std::string> failures;
    bool pinnedAny = false;
    bool daemonGone = false;
};

void runSchedule(const Options& options, Environment& env, Daemon& daemon, Results* results);

}  // namespace kesu::bench
