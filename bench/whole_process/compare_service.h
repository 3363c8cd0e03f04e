// What the service costs: its CPU per line, and its two calls next to the machine's
// references.
#pragma once

#include <optional>
#include <string>

#include "compare_schedule.h"

namespace kesu::bench {

// cameralogd's CPU seconds per million lines of a camera log road, and that CPU as a
// share of the logging process's own.
std::optional<double> serviceCpuPerMillion(const Results& results, const char* road);
std::optional<double> serviceCpuShare(const Results& results, const char* road);
// The median over the rounds of status / ping-pong and of
// hand-back / (ping-pong + standalone write), each from calls of one round.
std::optional<double> statusRatio(const Results& results);
std::optional<double> handBackRatio(const Results& results);
// The library's exchange with a reused mapping (park + hand-back + request + unpark) against
// three ping-pongs and a standalone write; redirectLog in a fresh process against a
// ping-pong pair (two ping-pongs).
std::optional<double> exchangeRatio(const Results& results);
std::optional<double> redirectRatio(const Results& results);

// The sections of results.md on the service's CPU and the reference calls.
std::string serviceSection(const Options& options, const Results& results);

}  // namespace kesu::bench
