// What the service costs: its CPU per line, and its two calls next to the machine's
// references.
#include "compare_service.h"

#include <cstdio>
#include <functional>
#include <sstream>

#include "compare_report.h"

namespace kesu::bench {

namespace {

// Formats one number with a printf format that must take exactly one double. The result is cut at
// 31 characters, since `snprintf` keeps the last byte of the buffer for the terminator.
std::string fixed(double value, const char* format) {
    char text[32];
    snprintf(text, sizeof(text), format, value);
    return text;
}

// The median over the rounds of f(that round's calls), for the rounds that have them all.
std::optional<double> perRound(
        const Results& results,
        const std::function<std::optional<double>(const std::map<std::string, double>&)>& f) {
    // Each ratio is formed inside one round and only then is the median taken, so a machine that
    // is slower for a whole round affects both sides of the ratio. Rounds giving 2, 5 and 3 yield
    // 3; a round where f returns nothing is left out and does not count as zero.
    std::vector<double> values;
    for (const auto& [round, calls] : results.calls) {
        const auto value = f(calls);
        if (value) values.push_back(*value);
    }
    // No round had all the calls f needs, so the caller gets no value and `median` is never given
    // an empty list.
    if (values.empty()) return std::nullopt;
    return median(values);
}

// Looks up one round's median nanoseconds for a kind of call. Zero and negative values count as
// absent, as does a missing key, so the ratios below can divide by the result without a check of
// their own.
std::optional<double> callOf(const std::map<std::string, double>& calls, const char* name) {
    const auto found = calls.find(name);
    if (found == calls.end() || found->second <= 0) return std::nullopt;
    return found->second;
}

}  // namespace

// CPU seconds per million lines: 0.6 s over 300,000 lines gives 2.0. `runSchedule` adds to the
// lines and both CPU sums together, so they cover the same runs. A road with no such run has zero
// lines and gives no value.
std::optional<double> serviceCpuPerMillion(const Results& results, const char* road) {
    const size_t r = roadIndex(road);
    if (results.cpuLines[r] == 0) return std::nullopt;
    return results.serviceCpu[r] / static_cast<double>(results.cpuLines[r]) * 1e6;
}

// Service CPU relative to the logging process's CPU, not to the total of both: 1 s against 4 s
// gives 0.25, not 0.2.
std::optional<double> serviceCpuShare(const Results& results, const char* road) {
    const size_t r = roadIndex(road);
    if (results.cpuLines[r] == 0 || results.clientCpu[r] <= 0) return std::nullopt;
    return results.serviceCpu[r] / results.clientCpu[r];
}

// A status query measured in bare round trips: 18,000 ns against a 12,000 ns ping-pong gives 1.5.
std::optional<double> statusRatio(const Results& results) {
    return perRound(
            results, [](const std::map<std::string, double>& calls) -> std::optional<double> {
                const auto status = callOf(calls, "status"), pingPong = callOf(calls, "pingpong");
                if (!status || !pingPong) return std::nullopt;
                return *status / *pingPong;
            });
}

// The hand-back is answered only once the text is in the file, so its reference is one round trip
// plus one write of a buffer. With 33 us against 10 + 20 us the ratio is 1.1.
std::optional<double> handBackRatio(const Results& results) {
    return perRound(
            results, [](const std::map<std::string, double>& calls) -> std::optional<double> {
                const auto back = callOf(calls, "handback"), pingPong = callOf(calls, "pingpong"),
                           write = callOf(calls, "write");
                if (!back || !pingPong || !write) return std::nullopt;
                return *back / (*pingPong + *write);
            });
}

// The four steps of a buffer exchange, summed, against three round trips and one write. All six
// values must come from the same round; one missing drops that round. For example, (1 + 30 + 12 +
// 2) / (3 * 10 + 15) = 1.
std::optional<double> exchangeRatio(const Results& results) {
    return perRound(
            results, [](const std::map<std::string, double>& calls) -> std::optional<double> {
                const auto back = callOf(calls, "handback"), request = callOf(calls, "request"),
                           park = callOf(calls, "park"), unpark = callOf(calls, "unpark"),
                           pingPong = callOf(calls, "pingpong"), write = callOf(calls, "write");
                if (!back || !request || !park || !unpark || !pingPong || !write)
                    return std::nullopt;
                return (*park + *back + *request + *unpark) / (3 * *pingPong + *write);
            });
}

// `redirectLog()` makes two calls to the service, a status query and a buffer request, hence two
// round trips in the divisor: 50 us against 2 * 10 us gives 2.5.
std::optional<double> redirectRatio(const Results& results) {
    return perRound(results,
                    [](const std::map<std::string, double>& calls) -> std::optional<double> {
                        const auto redirect = callOf(calls, "redirect"),
                                   pingPong = callOf(calls, "pingpong");
                        if (!redirect || !pingPong) return std::nullopt;
                        return *redirect / (2 * *pingPong);
                    });
}

std::string serviceSection(const Options& options, const Results& results) {
    std::ostringstream md;
    md << "\n## The service's CPU\n\ncameralogd's user and system CPU from the start of each "
          "untimed camera log run to the end of its save, summed over the runs, against the "
          "logging process's own CPU (its whole life, `redirectLog` to exit).\n\n"
       << "| road | lines | service CPU per million lines | logging process CPU per million "
          "lines | service / logging process |\n|---|---:|---:|---:|---:|\n";
    for (size_t r = 0; r < kRoadCount; ++r) {
        // Roads without counted lines get no row, which also keeps `millions` below from being a
        // zero divisor.
        if (!kRoads[r].cameraLog || results.cpuLines[r] == 0) continue;
        const double millions = static_cast<double>(results.cpuLines[r]) / 1e6;
        md << "| " << kRoads[r].name << " | " << results.cpuLines[r] << " | "
           << fixed(results.serviceCpu[r] / millions, "%.3f") << " s | "
           << fixed(results.clientCpu[r] / millions, "%.3f") << " s | "
           << fixed(100 * results.serviceCpu[r] / results.clientCpu[r], "%.0f") << "% |\n";
    }
    // The field starts at -1, meaning not measured. A measured zero is a real result and is still
    // printed.
    if (results.idleServiceCpu >= 0) {
        md << "\nIdle, " << kIdleSettle.count()
           << " ms after the last camera process was gone: cameralogd used "
           << fixed(results.idleServiceCpu * 1000, "%.2f") << " ms of CPU in "
           << static_cast<int>(kIdleWait.count()) << " s.\n";
    }

    md << "\n## The two service calls and the machine's references\n\n`bench_calls`, once per "
          "round on the round's processor, "
       << options.calls << " calls of each kind, each after a sleep of " << options.callGapUs
       << " us (so the other side sleeps when the call comes, as cameralogd does between the "
          "record path's calls); the median of each round's median call. The exchange's steps are "
          "those of the library on its side, made by `bench_calls` on the same buffers (even "
          "calls map populated, odd ones not); `redirectLog` runs in a process of its own each "
          "time (`bench_redirect`), after the library's load-time status query:\n\n"
       << "| call | median |\n|---|---:|\n";
    // The order here is the order of the table's rows. Each `name` must match a key in
    // `results.calls` exactly, because a name that matches nothing loses its row without any
    // message.
    const struct {
        const char* name;
        const char* text;
    } kinds[] = {
            {"status", "status query (`getCameraLogStatus`) to cameralogd"},
            {"handback",
             "hand-back of a full buffer (`setCameraLogBufferFilled`), answered once "
             "its text is in the file"},
            {"request", "buffer request (`getCameraLogBuffer`)"},
            {"map_populate", "the exchange's steps: mapping a fresh buffer, populated"},
            {"map_lazy", "the exchange's steps: mapping a fresh buffer, not populated"},
            {"first_touches", "the exchange's steps: first write to each page of that mapping"},
            {"park", "the exchange's steps: parking the mapping (`PROT_NONE`)"},
            {"unpark", "the exchange's steps: reusing a parked mapping (writable again)"},
            {"unmap", "the exchange's steps: removing a mapping"},
            {"redirect",
             "`redirectLog()` in a fresh process (its status query and buffer request)"},
            {"pingpong", "raw ping-pong: 4 bytes there and back over a Unix socket pair"},
            {"write", "standalone `write()` of a buffer of lines filled by another process"},
    };
    for (const auto& kind : kinds) {
        std::vector<double> values;
        // Each row takes the rounds that have its own kind, while the ratios above need all their
        // kinds in one round. Dividing two printed medians can therefore give a different figure
        // from the ratio functions.
        for (const auto& [round, calls] : results.calls) {
            const auto value = callOf(calls, kind.name);
            if (value) values.push_back(*value);
        }
        if (values.empty()) continue;
        // The stored values are nanoseconds: 12,500 prints as 12.5 us.
        md << "| " << kind.text << " | " << fixed(median(values) / 1000, "%.1f") << " us |\n";
    }
    return md.str();
}

}  // namespace kesu::bench
