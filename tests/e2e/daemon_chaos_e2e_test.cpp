// cameralogd broken over and over while camera processes log: killed, stopped by SIGTERM or
// frozen, on a seeded schedule, and started again each time it ends. Every numbered line
// of every thread is then found exactly once, whole, in the camera log and the main log
// together, and once the service stays up every process is back on the camera log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

struct ChaosCase {
    const char* name;
    unsigned seed;
    int seconds;  // of breaking the service
};

void PrintTo(const ChaosCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr int kProcesses = 8;
constexpr int kThreads = 4;
constexpr int kPaceMicros = 2000;  // between one thread's lines while the service breaks
constexpr int kAfterCount = 1500;  // lines per thread once the service stays up

class ChaosTest : public testing::TestWithParam<ChaosCase> {
  protected:
    std::unique_ptr<Process> startService() { return startDaemon({"--buffer-size", "16384"}); }
};

TEST_P(ChaosTest, NoLineLostDoubledOrTorn) {
    const ChaosCase& c = GetParam();
    // Enough lines to keep every thread logging through the whole schedule.
    const int breakCount = c.seconds * 1'000'000 / kPaceMicros + 2000;
    auto daemon = startService();
    ASSERT_NE(daemon, nullptr);
    std::vector<std::unique_ptr<Process>> cameras;
    for (int i = 0; i < kProcesses; ++i) {
        auto camera = startCamera();
        ASSERT_NE(camera, nullptr);
        ASSERT_EQ(camera->ask("redirect", 20s), "ok");
        cameras.push_back(std::move(camera));
    }
    for (auto& camera : cameras) {
        ASSERT_TRUE(camera->send("threads " + std::to_string(kThreads) + " " +
                                 std::to_string(breakCount) + " " + std::to_string(kPaceMicros) +
                                 " B"));
    }

    // The schedule: every 0.3 to 2 s a SIGKILL (then a restart), a SIGTERM (likewise) or a
    // freeze of 0.3 to 1.5 s.
    std::mt19937 random(c.seed);
    std::uniform_int_distribution<int> pause(300, 2000);
    std::uniform_int_distribution<int> freeze(300, 1500);
    std::uniform_int_distribution<int> action(0, 3);
    int kills = 0, terms = 0, freezes = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c.seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(Millis(pause(random)));
        const int what = action(random);
        if (what == 3) {
            ASSERT_TRUE(daemon->pause(20s));
            std::this_thread::sleep_for(Millis(freeze(random)));
            ASSERT_TRUE(daemon->signal(SIGCONT));
            ++freezes;
            continue;
        }
        const int signo = what == 2 ? SIGTERM : SIGKILL;
        ASSERT_TRUE(daemon->stop(signo, 20s).has_value());
        ++(signo == SIGTERM ? terms : kills);
        daemon = startService();
        ASSERT_NE(daemon, nullptr);
    }
    std::cout << kills << " kills, " << terms << " stops by SIGTERM, " << freezes << " freezes\n";

    for (auto& camera : cameras) {
        const std::optional<std::string> answer = camera->readLine(120s);
        EXPECT_EQ(answer, "ok");
    }
    // The service stays up now: a few re-checks' worth of lines, then the rest of every
    // thread's lines, all of which belong in the camera log.
    logOnAndEnd(cameras, kAfterCount);
    if (HasFatalFailure()) return;
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();

    std::vector<std::string> mainTorn;
    const MainLogLines mainLines = mainLogLines(&mainTorn);
    EXPECT_EQ(mainTorn, std::vector<std::string>{}) << "torn main log lines";
    for (auto& camera : cameras) {
        SCOPED_TRACE("camera process " + std::to_string(camera->pid()));
        const Found found = findLines(camera->pid(), mainLines);
        expectEveryLineOnce(found, kThreads, breakCount, kAfterCount);
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, ChaosTest, testing::Values(ChaosCase{"seed7", 7, 45}),
                         [](const testing::TestParamInfo<ChaosCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace kesu::test
