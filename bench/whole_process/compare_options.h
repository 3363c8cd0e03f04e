// bench_compare's command line.
#pragma once

#include <string>
#include <vector>

namespace kesu::bench {

struct Options {
    std::string binDir;
    std::string outDir;
    int rounds = 5;
    long lines = 100'000;
    long gateLines = 1'000'000;
    std::vector<int> threads = {1, 2, 4, 8};
    std::string buildType = "unknown";
    std::string commit = "unknown";         // the source's commit, for the report
    long bufferSize = 0;                    // cameralogd's --buffer-size; 0: its default
    long calls = 300;                       // reference calls of each kind per round
    long callGapUs = 1000;                  // the sleep before each reference call
    std::vector<int> tailThreads = {1, 4};  // thread counts of the runs that time every call
    // The scale axis (--scale): N processes at once into one cameralogd, flat out and at a
    // set rate, beside spdlog's synchronous and asynchronous sinks.
    bool scale = false;
    std::vector<int> scaleProcesses = {1, 4, 16, 64, 128};
    int scaleThreads = 2;      // threads per process
    long scaleRate = 5000;     // lines per second per process in the paced runs
    long scaleLines = 20'000;  // lines per thread flat out
    long scaleSeconds = 4;     // length of a paced run
    int scaleRounds = 1;
    bool keep = false;
    bool quick = false;
    bool pin = true;
};

extern const char kUsage[];

// False on a bad or missing argument (after a line on stderr for a bad value).
bool parseOptions(int argc, char** argv, Options* options);

}  // namespace kesu::bench
