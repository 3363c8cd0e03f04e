// Every call timed: the tail of each road's calls, its table and its chart.
#include "compare_tail.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>

#include "compare_report.h"

namespace kesu::bench {

namespace {

const char* const kTailColours[] = {"#c0392b", "#555555", "#2c7fb8", "#8e44ad"};

std::string microseconds(double ns) {
    char text[32];
    snprintf(text, sizeof(text), ns >= 10'000 ? "%.0f us" : "%.1f us", ns / 1000);
    return text;
}

}  // namespace

std::optional<Tail> tailOf(Results& results, const char* road, int threads) {
    auto found = results.tails.find({roadIndex(road), threads});
    if (found == results.tails.end() || found->second.empty()) return std::nullopt;
    std::vector<uint32_t>& ns = found->second;
    if (!std::is_sorted(ns.begin(), ns.end())) std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) {
        return static_cast<double>(ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]);
    };
    Tail tail;
    tail.p50 = at(0.5);
    tail.p99 = at(0.99);
    tail.p999 = at(0.999);
    tail.slowest = ns.back();
    tail.mean = std::accumulate(ns.begin(), ns.end(), 0.0) / static_cast<double>(ns.size());
    tail.calls = ns.size();
    return tail;
}

std::string tailSection(const Options& options, Results& results) {
    std::ostringstream md;
    md << "\n## Every call timed\n\nRuns of their own, apart from the runs above (once per round, "
          "the one-thread runs on the round's processor): every call's time, pooled over the "
          "rounds."
          " A thread reads the clock once per call, after it; a call's time is the time "
          "since the thread's previous reading. At N threads the threads take turns, so a call "
          "takes about N times the ns per line; the last two columns compare the timed mean "
          "divided by N with the untimed runs' ns per line.\n\n"
       << "| road | threads | calls | p50 | p99 | p99.9 | slowest | timed mean / threads | ns "
          "per line, untimed |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (int threads : options.tailThreads) {
        std::vector<const char*> roads(std::begin(kTailRoads), std::end(kTailRoads));
        if (threads == 1) roads.push_back("empty");
        for (const char* road : roads) {
            const auto tail = tailOf(results, road, threads);
            if (!tail) continue;
            const auto& untimed = results.samples[roadIndex(road)][threads];
            md << "| " << road << " | " << threads << " | " << tail->calls << " | "
               << formatNs(tail->p50) << " ns | " << microseconds(tail->p99) << " | "
               << microseconds(tail->p999) << " | " << microseconds(tail->slowest) << " | "
               << formatNs(tail->mean / threads) << " ns | "
               << (untimed.empty() ? std::string("-") : formatNs(median(untimed)) + " ns")
               << " |\n";
        }
    }
    const auto empty = tailOf(results, "empty", 1);
    const auto& emptyUntimed = results.samples[roadIndex("empty")][1];
    if (empty && !emptyUntimed.empty()) {
        md << "\nThe timer's own cost: the empty call timed takes " << formatNs(empty->mean)
           << " ns on average against " << formatNs(median(emptyUntimed))
           << " ns untimed, so timing adds about " << formatNs(empty->mean - median(emptyUntimed))
           << " ns to each call's time (one clock read and the store). The means of the timed "
              "runs against the untimed ns per line show what it does to the other roads; the "
              "tail figures are not corrected for it.\n";
    }
    md << "\n![share of calls slower than x](results-tail.png)\n";
    return md.str();
}

bool writeTailChart(const Options& options, Results& results, const std::string& tempDir,
                    const std::string& pngPath) {
    const std::string dataPath = tempDir + "/tail.dat";
    const std::string plotPath = tempDir + "/tail.gp";
    std::vector<std::string> titles;
    {
        std::ofstream data(dataPath);
        for (int threads : options.tailThreads) {
            for (const char* road : kTailRoads) {
                if (!tailOf(results, road, threads)) continue;
                const std::vector<uint32_t>& ns = results.tails[{roadIndex(road), threads}];
                // The share of calls slower than x, at x spaced evenly on a log scale.
                const double n = static_cast<double>(ns.size());
                for (double x = 50; x <= static_cast<double>(ns.back()) * 1.01; x *= 1.08) {
                    const auto above = ns.end() - std::upper_bound(ns.begin(), ns.end(),
                                                                   static_cast<uint32_t>(x));
                    if (above == 0) break;
                    data << x / 1000 << " " << static_cast<double>(above) / n << "\n";
                }
                data << "\n\n";
                titles.push_back(std::string(road) + ", " + std::to_string(threads) +
                                 (threads == 1 ? " thread" : " threads"));
            }
        }
        std::ofstream plot(plotPath);
        plot << "set terminal pngcairo size 900,560 noenhanced font ',10'\n"
             << "set output '" << pngPath << "'\n"
             << "set title 'Share of calls slower than x (every call timed, " << options.rounds
             << " rounds of " << options.lines << " lines per thread)'\n"
             << "set xlabel 'x: microseconds per call (log scale)'\n"
             << "set ylabel 'share of calls slower than x (log scale)'\n"
             << "set logscale xy\nset grid\nset key outside right\nset format y '%g'\nplot ";
        for (size_t i = 0; i < titles.size(); ++i) {
            const bool oneThread = titles[i].find(", 1 thread") != std::string::npos;
            plot << (i ? ", " : "") << "'" << dataPath << "' index " << i
                 << " using 1:2 with lines lw 2 dt " << (oneThread ? 1 : 2) << " lc rgb '"
                 << kTailColours[(i % std::size(kTailRoads)) % std::size(kTailColours)]
                 << "' title '" << titles[i] << "'";
        }
        plot << "\n";
    }
    if (titles.empty()) return false;
    return runGnuplot(plotPath, tempDir + "/tail.err", "tail chart");
}

}  // namespace kesu::bench
