/*
 * Tallies lines as they are added and prints the tallies as one table. Adding a line only updates
 * counters and the earliest and latest time; the sorting, the percentages and the search for the
 * busiest second wait until printing. Printing changes nothing in the object, so it shows whatever
 * has been added up to then.
 */
#include "stats.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace camlogcat {

namespace {

double percent(uint64_t part, uint64_t total) {
    return total == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(total);
}

// Rows by count, largest first, ties by key.
template <class Key>
std::vector<std::pair<Key, uint64_t>> byCount(const std::unordered_map<Key, uint64_t>& map) {
    std::vector<std::pair<Key, uint64_t>> rows(map.begin(), map.end());
    // The map's own order is unspecified, so the tie on the key makes the output repeatable: b=3,
    // a=3, c=9 come out as c, a, b.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return rows;
}

}  // namespace

void Stats::add(const LogLine& line) {
    // Must run before mTotal grows: a total of zero means that mFirst and mLast hold no real time
    // yet. Testing both ends lets lines come in any time order.
    if (mTotal == 0 || line.time < mFirst) mFirst = line.time;
    if (mTotal == 0 || line.time > mLast) mLast = line.time;
    ++mTotal;
    ++mByPriority[static_cast<unsigned char>(line.priority)];
    mKey.assign(line.tag.data(), line.tag.size());
    ++mByTag[mKey];
    ++mByPid[line.pid];
    // Rounds down on both sides of zero. Plain division rounds toward zero and would merge the
    // second before it into second 0: here -1 and -1000000 both give -1, while 999999 gives 0.
    const int64_t second = line.time >= 0
                                   ? line.time / kMicrosPerSecond
                                   : -((-line.time + kMicrosPerSecond - 1) / kMicrosPerSecond);
    ++mBySecond[second];
}

void Stats::print(Output& out) const {
    if (mTotal == 0) {
        out.append("no lines\n");
        return;
    }
    char first[27] = {}, last[27] = {};
    formatCameraTime(mFirst, first);
    formatCameraTime(mLast, last);
    const double span = static_cast<double>(mLast - mFirst) / kMicrosPerSecond;
    appendf(out, "%-12s %12llu  from %s to %s (%.3f s)\n", "lines",
            static_cast<unsigned long long>(mTotal), first, last, span);
    int64_t busiest = 0;
    uint64_t most = 0;
    // On equal counts the earlier second wins, so the result does not depend on the map's order.
    for (const auto& [second, count] : mBySecond) {
        if (count > most || (count == most && second < busiest)) {
            busiest = second;
            most = count;
        }
    }
    char busiestTime[27] = {};
    formatCameraTime(busiest * kMicrosPerSecond, busiestTime);
    busiestTime[19] = '\0';
    // This also keeps a zero span, as with a single line, out of the division. 30 lines over 2.5 s
    // print 12.0.
    if (span >= 1.0) {
        appendf(out, "%-12s %12.1f  on average, %llu in the busiest second (%s)\n", "per second",
                static_cast<double>(mTotal) / span, static_cast<unsigned long long>(most),
                busiestTime);
    } else {
        // A rate per second over less than a second says nothing: the count in the second
        // that holds most of them instead.
        appendf(out,
                "%-12s %12s  no average over a span under 1 s; %llu in the busiest second (%s)\n",
                "per second", "-", static_cast<unsigned long long>(most), busiestTime);
    }

    appendf(out, "\n%-12s %12s %7s\n", "priority", "lines", "%");
    // The known letters from the most severe down, then any other letter a line had.
    std::string letters = "FEWIDVMU";
    for (int c = 0; c < 256; ++c) {
        if (mByPriority[c] != 0 && letters.find(static_cast<char>(c)) == std::string::npos)
            letters += static_cast<char>(c);
    }
    for (const char letter : letters) {
        const uint64_t count = mByPriority[static_cast<unsigned char>(letter)];
        if (count != 0)
            appendf(out, "%-12c %12llu %7.2f\n", letter, static_cast<unsigned long long>(count),
                    percent(count, mTotal));
    }

    appendf(out, "\n%-32s %12s %7s\n", "tag", "lines", "%");
    for (const auto& [tag, count] : byCount(mByTag)) {
        // Only the printed tag is cut at 400 bytes; the counting used the whole tag, so two long
        // tags can show as rows with the same name.
        appendf(out, "%-32.*s %12llu %7.2f\n", static_cast<int>(std::min<size_t>(tag.size(), 400)),
                tag.data(), static_cast<unsigned long long>(count), percent(count, mTotal));
    }

    appendf(out, "\n%-12s %12s %7s\n", "pid", "lines", "%");
    for (const auto& [pid, count] : byCount(mByPid)) {
        appendf(out, "%-12d %12llu %7.2f\n", pid, static_cast<unsigned long long>(count),
                percent(count, mTotal));
    }
}

}  // namespace camlogcat
