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

// The numbered lines of one process, by label and thread, from one source.
struct Found {
    Sequences camera;
    Sequences main;
    std::vector<std::string> torn;
};

// Main log lines ("MM-DD HH:MM:SS.mmm PID TID P TAG: text") of the camera process's tag,
// by process.
std::map<int, std::vector<CameraLine>> mainLogLines(std::vector<std::string>* torn) {
    std::map<int, std::vector<CameraLine>> out;
    std::istringstream in(readFile(mainLogPath()));
    for (std::string line; std::getline(in, line);) {
        if (line.find(" E2E") == std::string::npos) continue;
        CameraLine parsed;
        char date[16] = {}, time[16] = {}, priority = 0;
        int consumed = 0;
        if (sscanf(line.c_str(), "%15s %15s %d %d %c %n", date, time, &parsed.pid, &parsed.tid,
                   &priority, &consumed) != 5 ||
            line.compare(static_cast<size_t>(consumed), 5, "E2E: ") != 0) {
            torn->push_back(line);
            continue;
        }
        parsed.priority = priority;
        parsed.tag = "E2E";
        parsed.text = line.substr(static_cast<size_t>(consumed) + 5);
        out[parsed.pid].push_back(parsed);
    }
    return out;
}

Found findLines(pid_t pid, const std::map<int, std::vector<CameraLine>>& mainLines) {
    Found found;
    std::vector<CameraLine> camera = parseCameraLog(readFile(cameraLogPath(pid)), &found.torn);
    for (const CameraLine& line : camera) {
        if (line.pid != pid || line.tag != "E2E") found.torn.push_back(line.text);
    }
    found.camera = messageSequences(camera);
    auto it = mainLines.find(pid);
    if (it != mainLines.end()) found.main = messageSequences(it->second);
    return found;
}

// Each of 0 .. count-1 exactly once over both logs, in order within each log.
testing::AssertionResult eachOnce(const Found& found, const std::string& label, int thread,
                                  int count) {
    const std::pair<std::string, int> key{label, thread};
    std::vector<int> camera, main;
    if (auto it = found.camera.find(key); it != found.camera.end()) camera = it->second;
    if (auto it = found.main.find(key); it != found.main.end()) main = it->second;
    if (!std::is_sorted(camera.begin(), camera.end()) ||
        !std::is_sorted(main.begin(), main.end())) {
        return testing::AssertionFailure() << label << " t" << thread << ": out of order";
    }
    std::vector<int> all = camera;
    all.insert(all.end(), main.begin(), main.end());
    std::sort(all.begin(), all.end());
    std::vector<int> lost, twice;
    std::set<int> seen;
    for (int n : all) {
        if (!seen.insert(n).second) twice.push_back(n);
    }
    for (int i = 0; i < count; ++i) {
        if (seen.count(i) == 0) lost.push_back(i);
    }
    if (lost.empty() && twice.empty() && static_cast<int>(seen.size()) == count) {
        return testing::AssertionSuccess() << label << " t" << thread << ": " << camera.size()
                                           << " camera, " << main.size() << " main";
    }
    auto failure = testing::AssertionFailure();
    failure << label << " t" << thread << ": " << lost.size() << " lost, " << twice.size()
            << " twice (" << camera.size() << " camera, " << main.size() << " main)";
    if (!lost.empty()) failure << "; first lost m" << lost.front();
    if (!twice.empty()) failure << "; first twice m" << twice.front();
    return failure;
}

// Every number of `label` on `thread` in the camera log, none in the main log.
testing::AssertionResult allInCameraLog(const Found& found, const std::string& label, int thread,
                                        int count) {
    testing::AssertionResult inOrder = allInOrder(found.camera, label, thread, count);
    if (!inOrder) return inOrder;
    if (found.main.count({label, thread}) != 0) {
        return testing::AssertionFailure() << label << " t" << thread << ": in the main log too";
    }
    return testing::AssertionSuccess();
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
    for (auto& camera : cameras) {
        ASSERT_EQ(camera->ask("threads 4 600 0 W", 60s), "ok");
        ASSERT_EQ(camera->ask("threads 4 " + std::to_string(kAfterCount) + " 0 A", 60s), "ok");
        ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
        ASSERT_TRUE(camera->send("exit"));
        EXPECT_EQ(camera->wait(20s), 0);
    }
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

}  // namespace
}  // namespace kesu::test
