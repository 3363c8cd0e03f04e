// The rounds: every road at every thread count, in an order that rotates from round to
// round, the one-thread runs of a round on one processor.
#include "compare_schedule.h"

#include <sched.h>

#include <cstdio>

#include "compare_report.h"

namespace kesu::bench {

namespace {

// Notes a failed run; a daemon that is gone ends the comparison.
void runFailed(const std::string& what, const RunResult& result, Daemon& daemon, Results* results) {
    const std::string failure = what + ": " + result.error;
    fprintf(stderr, "bench_compare: %s\n", failure.c_str());
    results->failures.push_back(failure);
    if (daemon.gone()) {
        results->failures.push_back("cameralogd ended during the comparison (status " +
                                    std::to_string(*daemon.status) + ")");
        results->daemonGone = true;
    }
}

// The runs that time every call: the tail roads at the tail thread counts, and the empty
// call at one thread for what the timing itself costs.
void runTimed(const Options& options, Environment& env, Daemon& daemon, int round,
              const cpu_set_t* oneThreadCpu, Results* results) {
    for (int threads : options.tailThreads) {
        std::vector<const char*> roads(std::begin(kTailRoads), std::end(kTailRoads));
        if (threads == 1) roads.push_back("empty");
        for (const char* name : roads) {
            if (gStop || results->daemonGone) return;
            const size_t r = roadIndex(name);
            const RoadInfo& road = kRoads[r];
            const long lines = options.lines;
            RunResult result =
                    runRoad(env, road, threads, lines, threads == 1 ? oneThreadCpu : nullptr, true);
            if (!result.ok) {
                runFailed(std::string(road.name) + " timed at " + std::to_string(threads) +
                                  " threads, round " + std::to_string(round + 1),
                          result, daemon, results);
                continue;
            }
            auto& pooled = results->tails[{r, threads}];
            pooled.insert(pooled.end(), result.times.begin(), result.times.end());
            double sum = 0;
            for (uint32_t ns : result.times)
                sum += ns;
            results->timedMeans[{r, threads}].push_back(sum /
                                                        static_cast<double>(result.times.size()));
        }
    }
}

}  // namespace

void runSchedule(const Options& options, Environment& env, Daemon& daemon, Results* results) {
    const auto began = Clock::now();
    // The processors this program may use. The one-thread runs of a round all run on the same
    // one of them (while another is left for the rest), so that their ratios compare runs on
    // the same processor a few seconds apart: on a shared host one virtual processor can be
    // twice as fast as another, and than itself a minute later. Runs of more threads are left
    // to the kernel, which spreads them over whatever is free.
    std::vector<int> usable;
    {
        cpu_set_t own;
        CPU_ZERO(&own);
        if (sched_getaffinity(0, sizeof(own), &own) == 0) {
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &own)) usable.push_back(c);
        }
    }
    for (int round = 0; round < options.rounds && !gStop && !results->daemonGone; ++round) {
        for (size_t k = 0; k < options.threads.size(); ++k) {
            const int threads = options.threads[k];
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            const bool pin = options.pin && threads == 1 && usable.size() >= 2;
            if (pin) {
                CPU_SET(usable[static_cast<size_t>(round) % usable.size()], &cpus);
                results->pinnedAny = true;
            }
            for (size_t j = 0; j < kRoadCount && !gStop && !results->daemonGone; ++j) {
                const size_t r = (j + static_cast<size_t>(round) + k) % kRoadCount;
                const RoadInfo& road = kRoads[r];
                const long lines = road.cheap ? options.gateLines : options.lines;
                const RunResult result = runRoad(env, road, threads, lines, pin ? &cpus : nullptr);
                if (result.ok && road.cameraLog && result.daemonCpuSeconds >= 0) {
                    results->cpuLines[r] += lines * threads;
                    results->clientCpu[r] += result.cpuSeconds;
                    results->serviceCpu[r] += result.daemonCpuSeconds;
                }
                if (road.cameraLog || road.spdlogFile) {
                    results->logged[r] += lines * threads;
                    results->saved[r] += result.saved;
                }
                if (!result.ok) {
                    runFailed(std::string(road.name) + " at " + std::to_string(threads) +
                                      " threads, round " + std::to_string(round + 1),
                              result, daemon, results);
                    continue;
                }
                results->samples[r][threads].push_back(result.nsPerLine);
                results->byRound[r][threads][round] = result.nsPerLine;
            }
        }
        cpu_set_t roundCpu;
        CPU_ZERO(&roundCpu);
        const bool pin = options.pin && usable.size() >= 2;
        if (pin) CPU_SET(usable[static_cast<size_t>(round) % usable.size()], &roundCpu);
        runTimed(options, env, daemon, round, pin ? &roundCpu : nullptr, results);
        for (const char* kind : kCallKinds) {
            if (gStop || results->daemonGone) break;
            if (!runCalls(env, kind, options.calls, options.callGapUs,
                          // the daemon's own buffer size unless given: the standalone
                          // write is of as many bytes as a hand-back saves
                          options.bufferSize > 0 ? options.bufferSize : 1024 * 1024,
                          pin ? &roundCpu : nullptr, &results->calls[round])) {
                results->failures.push_back(std::string("bench_calls ") + kind + ", round " +
                                            std::to_string(round + 1));
            }
        }
        results->roundLoads.push_back(loadAverage().substr(0, loadAverage().find(' ')));
        printf("round %d of %d done (%.0f s)\n", round + 1, options.rounds,
               std::chrono::duration<double>(Clock::now() - began).count());
        fflush(stdout);
    }
}

}  // namespace kesu::bench
