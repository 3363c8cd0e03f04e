// The report: results.md's text, and the chart.
#pragma once

#include <string>
#include <vector>

#include "compare_options.h"
#include "compare_schedule.h"

namespace kesu::bench {

double median(std::vector<double> values);
std::string formatNs(double ns);
// The first three fields of /proc/loadavg: how busy the machine was.
std::string loadAverage();

// What the report says beyond the results.
struct ReportContext {
    Clock::time_point began;
    std::string loadBefore;
    std::string mainLogText;
};

// Runs gnuplot on `plotPath` with its standard error in `errPath`; false (after a line on
// stderr naming `what`) when it fails.
bool runGnuplot(const std::string& plotPath, const std::string& errPath, const char* what);

// results.md's text; the time it reports is taken now.
std::string writeReport(const Options& options, Results& results, const ReportContext& context);
// Draws results.png with gnuplot from the medians, using `tempDir` for its input; false
// (after a line on stderr) when there is no chart.
bool writeChart(const Options& options, Results& results, const std::string& tempDir,
                const std::string& pngPath);

}  // namespace kesu::bench
