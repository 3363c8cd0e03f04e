// The world breaks on purpose while camera processes log numbered lines on several threads:
// cameralogd killed or stopped and started again, a service outage, a fork without exec, a
// service stopped while a process starts. Every line of every thread is then found exactly
// once, whole, in the camera log files and the main log together, and once the service is
// back the rest of every thread's lines are in the camera log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

enum class Fault { kKill, kTerm, kFork, kStoppedAtStart };

struct FaultCase {
    const char* name;
    Fault fault;
    int gapMillis;  // service gone for this long before it starts again
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kThreads = 4;
constexpr int kBreakCount = 6000;  // lines per thread while the world breaks
constexpr int kAfterCount = 1500;  // lines per thread once the service is back
constexpr int kChildCount = 3000;  // lines of a forked child

class FaultTest : public testing::TestWithParam<FaultCase> {
  protected:
    std::unique_ptr<Process> startService() { return startDaemon({"--buffer-size", "16384"}); }

    // Breaks the service as the case says and starts it again.
    void breakAndRestart(std::unique_ptr<Process>& daemon) {
        const FaultCase& c = GetParam();
        const int signo = c.fault == Fault::kTerm ? SIGTERM : SIGKILL;
        ASSERT_TRUE(daemon->stop(signo, 20s).has_value());
        daemon.reset();
        std::this_thread::sleep_for(Millis(c.gapMillis));
        daemon = startService();
        ASSERT_NE(daemon, nullptr);
    }
};

TEST_P(FaultTest, NoLineLostDuplicatedOrTorn) {
    const FaultCase& c = GetParam();
    auto daemon = startService();
    ASSERT_NE(daemon, nullptr);

    std::vector<std::unique_ptr<Process>> cameras;
    pid_t child = -1;
    if (c.fault == Fault::kStoppedAtStart) {
        ASSERT_TRUE(daemon->pause(20s));
        // A short call deadline, so that the start-up does not take three default ones.
        auto camera = Process::start({binDir() + "/e2e_camera_process"},
                                     deviceDir() + "/camera-stopped.err",
                                     {{"KESU_BINDER_TIMEOUT_MS", "500"}});
        ASSERT_NE(camera, nullptr);
        const std::optional<std::string> redirected = camera->ask("redirect", 20s);
        const bool answeredWhileStopped = redirected.has_value();
        ASSERT_TRUE(camera->send("threads 4 " + std::to_string(kBreakCount) + " 50 B"));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(daemon->signal(SIGCONT));
        if (!answeredWhileStopped) {
            EXPECT_EQ(camera->readLine(60s), "ok");
        }
        EXPECT_TRUE(answeredWhileStopped) << "the start-up waited for the stopped service";
        EXPECT_EQ(camera->readLine(120s), "ok");
        cameras.push_back(std::move(camera));
    } else {
        const int count = c.fault == Fault::kFork ? 1 : 2;
        for (int i = 0; i < count; ++i) {
            auto camera = startCamera();
            ASSERT_NE(camera, nullptr);
            ASSERT_EQ(camera->ask("redirect", 20s), "ok");
            cameras.push_back(std::move(camera));
        }
        const std::string pace = c.fault == Fault::kFork ? "20" : "50";
        for (auto& camera : cameras) {
            const std::string command =
                    c.fault == Fault::kFork
                            ? "forkduring 4 " + std::to_string(kBreakCount) + " " + pace + " B " +
                                      std::to_string(kChildCount)
                            : "threads 4 " + std::to_string(kBreakCount) + " " + pace + " B";
            ASSERT_TRUE(camera->send(command));
        }
        if (c.fault != Fault::kFork) {
            std::this_thread::sleep_for(150ms);
            breakAndRestart(daemon);
        }
        for (auto& camera : cameras) {
            const std::optional<std::string> answer = camera->readLine(120s);
            ASSERT_TRUE(answer.has_value());
            if (c.fault == Fault::kFork) {
                ASSERT_EQ(answer->rfind("ok ", 0), 0u) << *answer;
                child = std::stoi(answer->substr(3));
            } else {
                EXPECT_EQ(answer, "ok");
            }
        }
    }

    // The service is back: a few re-checks' worth of lines, then the rest of every
    // thread's lines, all of which belong in the camera log.
    logOnAndEnd(cameras, kAfterCount);
    if (HasFatalFailure()) return;
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();

    std::vector<std::string> mainTorn;
    const auto mainLines = mainLogLines(&mainTorn);
    EXPECT_EQ(mainTorn, std::vector<std::string>{}) << "torn main log lines";
    for (auto& camera : cameras) {
        SCOPED_TRACE("camera process " + std::to_string(camera->pid()));
        const Found found = findLines(camera->pid(), mainLines);
        expectEveryLineOnce(found, kThreads, kBreakCount, kAfterCount);
        if (c.fault == Fault::kFork) {
            SCOPED_TRACE("forked child " + std::to_string(child));
            const Found childFound = findLines(child, mainLines);
            EXPECT_EQ(childFound.torn, std::vector<std::string>{});
            EXPECT_TRUE(allInCameraLog(childFound, "B-child", -1, kChildCount));
            EXPECT_EQ(found.camera.count({"B-child", -1}), 0u)
                    << "child lines in the parent's file";
            EXPECT_EQ(found.main.count({"B-child", -1}), 0u);
            for (int t = 0; t < kThreads; ++t) {
                EXPECT_TRUE(allInCameraLog(found, "B", t, kBreakCount)) << "the parent lost lines";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
        Scenarios, FaultTest,
        testing::Values(FaultCase{"sigkillRestart", Fault::kKill, 300},
                        FaultCase{"sigkillImmediateRestart", Fault::kKill, 0},
                        FaultCase{"sigtermRestart", Fault::kTerm, 0},
                        FaultCase{"outageOneSecond", Fault::kTerm, 1000},
                        FaultCase{"forkWithoutExec", Fault::kFork, 0},
                        FaultCase{"serviceStoppedAtStart", Fault::kStoppedAtStart, 0}),
        [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kesu::test
