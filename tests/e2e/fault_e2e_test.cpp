// The world breaks on purpose while camera processes log numbered lines on several threads:
// cameralogd killed or stopped and started again, a service outage, a fork without exec, a
// service stopped while a process starts or in the middle of a run (so that a hand-back is
// answered too late), a restart found by the re-check. Every line of every thread is then found
// exactly once, whole, in the camera log files and the main log together, and once the service is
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

enum class Fault { kKill, kTerm, kFork, kStoppedAtStart, kStoppedMidRun, kKillWhileIdle };

struct FaultCase {
    const char* name;
    Fault fault;
    int gapMillis;  // service gone (or stopped) for this long before it goes on
};

// The call deadline of the cases that stop the service, so that they take a moment.
constexpr const char* kShortDeadlineMillis = "500";
// Longer than the first back-off after a missed deadline: the process is back on the camera
// log within it and a thousand messages.
constexpr auto kPastFirstBackoff = 1500ms;

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kThreads = 4;
constexpr int kBreakCount = 6000;  // lines per thread while the world breaks
constexpr int kAfterCount = 1500;  // lines per thread once the service is back
constexpr int kChildCount = 3000;  // lines of a forked child

// Lines of the break phase per thread: a restart while idle follows a short phase.
int breakCount(const FaultCase& c) {
    return c.fault == Fault::kKillWhileIdle ? 300 : kBreakCount;
}

int countOf(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class FaultTest : public testing::TestWithParam<FaultCase> {
  protected:
    std::unique_ptr<Process> startService() {
        // A restart while idle is found by the re-check only when the held buffer does not
        // fill first (a failed exchange finds it too): a buffer of a few thousand lines.
        const char* size = GetParam().fault == Fault::kKillWhileIdle ? "262144" : "16384";
        return startDaemon({"--buffer-size", size});
    }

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
        // A short call deadline, so that the start-up does not take a default one.
        auto camera = Process::start({binDir() + "/e2e_camera_process"},
                                     deviceDir() + "/camera-stopped.err",
                                     {{"KESU_BINDER_TIMEOUT_MS", kShortDeadlineMillis}});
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
        // The load-time query and redirectLog together wait out one deadline, then back off.
        EXPECT_EQ(countOf(readFile(mainLogPath()), "camera log service did not answer"), 1);
        std::this_thread::sleep_for(kPastFirstBackoff);
        cameras.push_back(std::move(camera));
    } else if (c.fault == Fault::kStoppedMidRun) {
        auto camera = Process::start({binDir() + "/e2e_camera_process"},
                                     deviceDir() + "/camera-midrun.err",
                                     {{"KESU_BINDER_TIMEOUT_MS", kShortDeadlineMillis}});
        ASSERT_NE(camera, nullptr);
        ASSERT_EQ(camera->ask("redirect", 20s), "ok");
        ASSERT_TRUE(camera->send("threads 4 " + std::to_string(kBreakCount) + " 50 B"));
        std::this_thread::sleep_for(100ms);
        // Stopped for longer than a deadline: the hand-back of the full buffer is answered
        // too late, after the process gave up on it.
        ASSERT_TRUE(daemon->pause(20s));
        std::this_thread::sleep_for(Millis(c.gapMillis));
        ASSERT_TRUE(daemon->signal(SIGCONT));
        EXPECT_EQ(camera->readLine(120s), "ok");
        std::this_thread::sleep_for(kPastFirstBackoff);
        cameras.push_back(std::move(camera));
    } else if (c.fault == Fault::kKillWhileIdle) {
        auto camera = startCamera();
        ASSERT_NE(camera, nullptr);
        ASSERT_EQ(camera->ask("redirect", 20s), "ok");
        ASSERT_EQ(camera->ask("threads 4 300 0 B", 60s), "ok");
        breakAndRestart(daemon);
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
        EXPECT_EQ(found.torn, std::vector<std::string>{}) << "torn camera log lines";
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(eachOnce(found, "B", t, breakCount(c)));
            if (c.fault == Fault::kKillWhileIdle) {
                // The re-check drops the dead connection and finds the restarted service
                // before the held buffer fills: nothing goes to the main log.
                EXPECT_TRUE(allInCameraLog(found, "W", t, 600));
            } else {
                EXPECT_TRUE(eachOnce(found, "W", t, 600));
            }
            EXPECT_TRUE(allInCameraLog(found, "A", t, kAfterCount));
        }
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
                        FaultCase{"serviceStoppedAtStart", Fault::kStoppedAtStart, 0},
                        FaultCase{"serviceStoppedMidRun", Fault::kStoppedMidRun, 1500},
                        FaultCase{"restartFoundByRecheck", Fault::kKillWhileIdle, 0}),
        [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// The held buffer after cameralogd was SIGKILLed: its successor refuses it (the state record
// that named it is gone), or is frozen while the process ends its redirection and exits. No
// service will save the held text, so it goes to the main log: every line once over both
// logs. No live flush and a buffer that never fills, so the killed run saved none of it.
enum class Successor { kWithoutRecord, kFrozen };

struct HeldTextCase {
    const char* name;
    Successor successor;
};

void PrintTo(const HeldTextCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldTextTest : public testing::TestWithParam<HeldTextCase> {};

TEST_P(HeldTextTest, NoLineOfTheKilledServicesBufferLost) {
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "1048576"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera =
            Process::start({binDir() + "/e2e_camera_process"}, deviceDir() + "/camera-held.err",
                           {{"KESU_BINDER_TIMEOUT_MS", kShortDeadlineMillis}});
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("threads 1 500 0 B", 60s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon.reset();
    if (GetParam().successor == Successor::kWithoutRecord) {
        ASSERT_EQ(unlink((deviceDir() + "/cameralogd.state").c_str()), 0);
    }
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    if (GetParam().successor == Successor::kFrozen) {
        ASSERT_TRUE(daemon->pause(20s));
    }
    ASSERT_EQ(camera->ask("threads 1 1500 0 C", 60s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    if (GetParam().successor == Successor::kFrozen) {
        ASSERT_TRUE(daemon->signal(SIGCONT));
    }
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();

    std::vector<std::string> mainTorn;
    const auto mainLines = mainLogLines(&mainTorn);
    EXPECT_EQ(mainTorn, std::vector<std::string>{}) << "torn main log lines";
    const Found found = findLines(camera->pid(), mainLines);
    EXPECT_EQ(found.torn, std::vector<std::string>{}) << "torn camera log lines";
    EXPECT_TRUE(eachOnce(found, "B", 0, 500));
    EXPECT_TRUE(eachOnce(found, "C", 0, 1500));
}

INSTANTIATE_TEST_SUITE_P(Successors, HeldTextTest,
                         testing::Values(HeldTextCase{"withoutRecord", Successor::kWithoutRecord},
                                         HeldTextCase{"frozen", Successor::kFrozen}),
                         [](const testing::TestParamInfo<HeldTextCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace kesu::test
