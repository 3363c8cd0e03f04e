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
    bool keep = false;
    bool quick = false;
    bool pin = true;
};

extern const char kUsage[];

// False on a bad or missing argument (after a line on stderr for a bad value).
bool parseOptions(int argc, char** argv, Options* options);

}  // namespace kesu::bench
