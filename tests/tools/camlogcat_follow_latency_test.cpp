// How soon `camlogcat -f` shows a line of a quiet process: a camera process logs five
// lines a second, or one every two seconds, into a running cameralogd with its default
// live flush (the follower announces itself, so the service looks for new text every
// 100 ms), and each line's delay (from its own time to when the follower printed it) is
// measured. The 50th and 95th percentiles and the longest are reported (stderr and the
// test's properties), not asserted: speed goals belong in benchmarks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

constexpr int kLines = 40;

// Microseconds since the epoch of a camera line's local time.
long long lineMicros(const std::string& line) {
    struct tm local {};
    int micros = 0;
    if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &local.tm_year, &local.tm_mon, &local.tm_mday,
               &local.tm_hour, &local.tm_min, &local.tm_sec, &micros) != 7) {
        return -1;
    }
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return static_cast<long long>(mktime(&local)) * 1000000 + micros;
}

long long nowMicros() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec;
}

struct Pace {
    const char* name;
    int lines;
    int micros;  // between two lines
};

void PrintTo(const Pace& pace, std::ostream* os) {
    *os << pace.name;
}

class QuietProcess : public testing::TestWithParam<Pace> {};

TEST_P(QuietProcess, ReportsHowSoonItsLineShows) {
    const Pace pace = GetParam();
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    auto follower =
            Process::start({binDir() + "/camlogcat", "--follow", "--no-main-log", "-s", "E2E"},
                           deviceDir() + "/follow.err");
    ASSERT_TRUE(follower);
    auto camera = startCamera();
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->ask("redirect", 10s), "ok");
    ASSERT_TRUE(camera->send("threads 1 " + std::to_string(pace.lines) + " " +
                             std::to_string(pace.micros) + " quiet"));
    std::vector<long long> delays;
    while (delays.size() < static_cast<size_t>(pace.lines)) {
        auto line = follower->readLine(10s);
        if (!line) break;
        const long long logged = lineMicros(*line);
        if (logged > 0) delays.push_back(nowMicros() - logged);
    }
    EXPECT_EQ(camera->readLine(10s), "ok");
    ASSERT_EQ(delays.size(), static_cast<size_t>(pace.lines)) << follower->errText();
    std::sort(delays.begin(), delays.end());
    const long long p50 = delays[delays.size() / 2];
    const long long p95 = delays[(delays.size() * 95 + 99) / 100 - 1];
    fprintf(stderr,
            "camlogcat -f, %s: a quiet process's line shows after %lld ms (median), %lld ms "
            "(95th percentile), %lld ms (longest) of %d lines\n",
            pace.name, p50 / 1000, p95 / 1000, delays.back() / 1000, pace.lines);
    RecordProperty("median_ms", static_cast<int>(p50 / 1000));
    RecordProperty("p95_ms", static_cast<int>(p95 / 1000));
    RecordProperty("max_ms", static_cast<int>(delays.back() / 1000));
    camera->send("unredirect");
    camera->send("exit");
    follower->stop(SIGTERM, 5s);
    daemon->stop(SIGTERM, 10s);
}

INSTANTIATE_TEST_SUITE_P(CamlogcatFollowLatencyTest, QuietProcess,
                         testing::Values(Pace{"5 lines a second", 40, 200000},
                                         Pace{"1 line every 2 s", 12, 2000000}),
                         [](const testing::TestParamInfo<Pace>& info) {
                             return info.param.micros == 200000 ? "FiveLinesASecond"
                                                                : "OneLineEveryTwoSeconds";
                         });

// camlogcat's own part: lines appended straight to a camera log file, one every 50 ms.
TEST(CamlogcatFollowLatencyTest, ReportsHowSoonAnAppendedLineShows) {
    const std::string dir = deviceDir() + "/cameralog";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/cameralog-10.log";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto follower = Process::start({binDir() + "/camlogcat", "--follow", "--no-main-log"},
                                   deviceDir() + "/follow.err");
    ASSERT_TRUE(follower);
    usleep(200000);  // its first look at the folder
    std::vector<long long> delays;
    for (int i = 0; i < kLines; ++i) {
        char line[128];
        const long long written = nowMicros();
        const int n = snprintf(line, sizeof line,
                               "2026-12-22 15:02:19.%06d    10    10 I T: line %d\n", i, i);
        ASSERT_EQ(write(fd, line, static_cast<size_t>(n)), n);
        auto shown = follower->readLine(10s);
        ASSERT_TRUE(shown);
        delays.push_back(nowMicros() - written);
        usleep(50000);
    }
    close(fd);
    std::sort(delays.begin(), delays.end());
    const long long p95 = delays[(delays.size() * 95 + 99) / 100 - 1];
    fprintf(stderr,
            "camlogcat -f: an appended line shows after %lld us (median), %lld us (95th "
            "percentile) of %d lines\n",
            delays[delays.size() / 2], p95, kLines);
    RecordProperty("p95_us", static_cast<int>(p95));
    follower->stop(SIGTERM, 5s);
}

}  // namespace
}  // namespace kesu::test
