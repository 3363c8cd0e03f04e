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
    bool keep = false;
    bool quick = false;
    bool pin = true;
};

extern const char kUsage[];

// False on a bad or missing argument (after a line on stderr for a bad value).
bool parseOptions(int argc, char** argv, Options* options);

}  // namespace kesu::bench
