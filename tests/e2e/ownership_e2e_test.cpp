// Two ordinary things one after the other, with the held buffer in between: cameralogd
// restarted and the process then ends by exit(); cameralogd frozen and then killed and
// restarted (as a watchdog does) while unRedirectLog or an exchange waits for it; cameralogd
// gone for good while processes end by exit(). Every numbered line is then found over the
// camera log and the main log: none lost, none twice outside a copy's frame, none torn, and
// no process hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

// A short call deadline, so that a frozen service costs a moment.
constexpr const char* kShortDeadlineMillis = "500";

std::unique_ptr<Process> startShortDeadlineCamera(const std::string& name) {
    auto camera =
            Process::start({binDir() + "/e2e_camera_process"}, deviceDir() + "/" + name + ".err",
                           {{"KESU_BINDER_TIMEOUT_MS", kShortDeadlineMillis}});
    if (camera == nullptr) ADD_FAILURE() << "cannot start the camera process";
    return camera;
}

// The lines of every label of `pid` (label, threads, count) once over both logs, none torn.
struct Label {
    const char* label;
    int threads;  // 0: "LABEL m<i>" of the command thread
    int count;
};

void expectKept(pid_t pid, const std::vector<Label>& labels) {
    std::vector<std::string> mainTorn;
    const auto mainLines = mainLogLines(&mainTorn);
    EXPECT_EQ(mainTorn, std::vector<std::string>{}) << "torn main log lines";
    const Found found = findLines(pid, mainLines);
    EXPECT_EQ(found.torn, std::vector<std::string>{}) << "torn camera log lines";
    for (const Label& label : labels) {
        if (label.threads == 0) {
            EXPECT_TRUE(eachOnce(found, label.label, -1, label.count));
        }
        for (int t = 0; t < label.threads; ++t)
            EXPECT_TRUE(eachOnce(found, label.label, t, label.count));
    }
}

// Row: the service killed (or stopped) and restarted at once; a quiet process logs 600 more
// messages and ends by exit(), without unRedirectLog, before any re-check.
class RestartThenExitTest : public testing::TestWithParam<int> {};

TEST_P(RestartThenExitTest, EveryLineKept) {
    auto daemon = startDaemon({"--flush-ms", "0", "--buffer-size", "1048576"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 40", 20s), "ok");
    ASSERT_TRUE(daemon->stop(GetParam(), 20s).has_value());
    daemon = startDaemon({"--flush-ms", "0", "--buffer-size", "1048576"});
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(camera->ask("log C 600", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    expectKept(camera->pid(), {{"B", 0, 40}, {"C", 0, 600}});
}

INSTANTIATE_TEST_SUITE_P(Signals, RestartThenExitTest, testing::Values(SIGKILL, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGKILL ? "sigkill" : "sigterm");
                         });

// Row: the service frozen, then killed and restarted while unRedirectLog waits for its
// hand-back (inside the call's deadline, or once it missed it); the process then exits.
class FrozenThenKilledTest : public testing::TestWithParam<int> {};

TEST_P(FrozenThenKilledTest, DuringUnRedirectEveryLineKept) {
    auto daemon = startDaemon({"--flush-ms", "0"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startShortDeadlineCamera("camera-unredirect");
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 800", 20s), "ok");
    ASSERT_TRUE(daemon->pause(20s));
    ASSERT_TRUE(camera->send("unredirect"));
    std::this_thread::sleep_for(Millis(GetParam()));
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon({"--flush-ms", "0"});
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(camera->readLine(30s), "ok") << "unRedirectLog hung";
    ASSERT_EQ(camera->ask("log C 200", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    expectKept(camera->pid(), {{"B", 0, 800}, {"C", 0, 200}});
}

INSTANTIATE_TEST_SUITE_P(KilledAfter, FrozenThenKilledTest, testing::Values(200, 800),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "ms";
                         });

// Row: the same during an exchange: small buffers, four threads logging, the service frozen
// for longer than a deadline, then killed and restarted; the process logs on, ends its
// redirection and exits.
TEST(FrozenThenKilledExchangeTest, DuringAnExchangeEveryLineKept) {
    auto daemon = startDaemon({"--buffer-size", "16384"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startShortDeadlineCamera("camera-exchange");
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_TRUE(camera->send("threads 4 3000 50 B"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(daemon->pause(20s));
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon({"--buffer-size", "16384"});
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(camera->readLine(120s), "ok");
    ASSERT_EQ(camera->ask("threads 4 1500 0 C", 60s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    expectKept(camera->pid(), {{"B", 4, 3000}, {"C", 4, 1500}});
}

// Row: the service gone for good; every process ends by exit() without unRedirectLog, each
// with a held buffer of a dead holder.
TEST(ServiceGoneTest, ProcessesEndingByExitKeepEveryLine) {
    auto daemon = startDaemon({"--flush-ms", "0", "--buffer-size", "262144"});
    ASSERT_NE(daemon, nullptr);
    std::vector<std::unique_ptr<Process>> cameras;
    for (int i = 0; i < 4; ++i) {
        cameras.push_back(startCamera());
        ASSERT_NE(cameras.back(), nullptr);
        ASSERT_EQ(cameras.back()->ask("redirect", 20s), "ok");
    }
    for (auto& camera : cameras)
        ASSERT_EQ(camera->ask("threads 2 300 0 B", 60s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon.reset();
    for (auto& camera : cameras) {
        ASSERT_EQ(camera->ask("threads 2 300 0 C", 60s), "ok");
        ASSERT_TRUE(camera->send("exit"));
    }
    for (auto& camera : cameras) {
        EXPECT_EQ(camera->wait(20s), 0);
        SCOPED_TRACE("camera process " + std::to_string(camera->pid()));
        expectKept(camera->pid(), {{"B", 2, 300}, {"C", 2, 300}});
    }
}

// exit() while other threads go on logging, with the held buffer's service gone or alive:
// the process ends, no line is torn or doubled, and each thread's lines are all there but
// perhaps its last (in flight when the process ended).
class ExitWhileLoggingTest : public testing::TestWithParam<bool> {};

TEST_P(ExitWhileLoggingTest, EndsAndKeepsEveryReturnedLine) {
    const bool serviceGone = GetParam();
    auto daemon = startDaemon({"--flush-ms", "0", "--buffer-size", "65536"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 100", 20s), "ok");
    if (serviceGone) {
        ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
        daemon.reset();
    }
    ASSERT_EQ(camera->ask("spin 4 100 S", 20s), "ok");
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0) << "the process did not end normally";
    if (daemon != nullptr) {
        ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    }

    std::vector<std::string> mainTorn;
    const auto mainLines = mainLogLines(&mainTorn);
    EXPECT_EQ(mainTorn, std::vector<std::string>{}) << "torn main log lines";
    const Found found = findLines(camera->pid(), mainLines);
    EXPECT_EQ(found.torn, std::vector<std::string>{}) << "torn camera log lines";
    EXPECT_TRUE(eachOnce(found, "B", -1, 100));
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (const Sequences* where : {&found.camera, &found.main, &found.copies}) {
            auto it = where->find({"S", t});
            if (it != where->end() && !it->second.empty())
                last = std::max(last, *std::max_element(it->second.begin(), it->second.end()));
        }
        ASSERT_GT(last, 0) << "thread " << t << " logged nothing";
        // The last one may have been in flight; every one before it returned.
        const testing::AssertionResult whole = eachOnce(found, "S", t, last + 1, false);
        const testing::AssertionResult allButLast = eachOnce(found, "S", t, last, false);
        EXPECT_TRUE(whole || allButLast) << whole.message();
    }
}

INSTANTIATE_TEST_SUITE_P(Service, ExitWhileLoggingTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "gone" : "alive");
                         });

// unRedirectLog right after a restart while the process was idle: the restarted service
// takes the held buffer from its state record at the one offer it gets; no line is copied.
TEST(RestartWhileIdleTest, UnRedirectHandsTheBufferToTheSuccessorOnce) {
    auto daemon = startDaemon({"--flush-ms", "0", "--buffer-size", "262144"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 200", 20s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon({"--flush-ms", "0", "--buffer-size", "262144"});
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    std::vector<std::string> mainTorn;
    const Found found = findLines(camera->pid(), mainLogLines(&mainTorn));
    EXPECT_TRUE(allInCameraLog(found, "B", -1, 200));
}

}  // namespace
}  // namespace kesu::test
