// Every call timed: the tail of each road's calls, its table and its chart.
#pragma once

#include <optional>
#include <string>

#include "compare_options.h"
#include "compare_schedule.h"

namespace kesu::bench {

struct Tail {
    double p50 = 0, p99 = 0, p999 = 0, slowest = 0, mean = 0;
    size_t calls = 0;
};

// The pooled calls of a road at a thread count (sorted in place on first use).
std::optional<Tail> tailOf(Results& results, const char* road, int threads);

// The section of results.md on the timed runs.
std::string tailSection(const Options& options, Results& results);
// Draws the share of calls slower than x (log scales) into `pngPath`.
bool writeTailChart(const Options& options, Results& results, const std::string& tempDir,
                    const std::string& pngPath);

}  // namespace kesu::bench
