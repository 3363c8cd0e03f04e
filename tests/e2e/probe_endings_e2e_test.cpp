// How a camera process's end meets a broken service: _exit, a crash or a kill after a
// restart or with no service, a kill while unRedirectLog copies, and the end while the
// service is frozen and then continued or killed. What is lost is no more than the docs say
// such an end loses, and the health view never calls a log complete that is not.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "probe_support.h"

namespace kesu::test {
namespace {

// cameralogd killed and not restarted until the process ended by _exit: the held text that
// no flush saved is gone; the health view must not call the log complete.
TEST(ProbeSequences, UnderscoreExitWhileNoServiceRunsIsNotCalledComplete) {
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "65536"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 3000", 60s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    ASSERT_EQ(camera->ask("log C 100", 20s), "ok");
    ASSERT_TRUE(camera->send("_exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();

    std::vector<std::string> mainTorn;
    const Found found = findLines(camera->pid(), mainLogLines(&mainTorn));
    EXPECT_EQ(mainTorn, std::vector<std::string>{});
    EXPECT_EQ(found.torn, std::vector<std::string>{});
    const int lost = 3100 - static_cast<int>(foundNumbers(found, "B", -1).size() +
                                             foundNumbers(found, "C", -1).size());
    EXPECT_LE(lost, 1000) << "more than a held buffer lost";
    std::string health;
    const std::string verdict = verdictOf(camera->pid(), &health);
    if (lost > 0) {
        EXPECT_NE(verdict.rfind("lost: 0", 0), 0u)
                << lost << " line(s) lost, and the health view says none:\n"
                << health;
    }
}

// The process ends while the service is frozen; the service is then continued, or killed
// and restarted (a watchdog). The process must end within its bounds, and what it left to
// the frozen service must be saved by it, or by its successor, or copied.
struct FrozenEnd {
    const char* name;
    const char* end;  // "exit" or "_exit"
    bool killed;      // the frozen service killed and restarted instead of continued
};

void PrintTo(const FrozenEnd& c, std::ostream* os) {
    *os << c.name;
}

class FrozenAtTheEndTest : public testing::TestWithParam<FrozenEnd> {};

TEST_P(FrozenAtTheEndTest, EveryLineKept) {
    const FrozenEnd& c = GetParam();
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "262144"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startShortDeadlineCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 500", 20s), "ok");
    ASSERT_TRUE(daemon->pause(20s));
    ASSERT_TRUE(camera->send(c.end));
    EXPECT_EQ(camera->wait(30s), 0) << "the process did not end while the service was frozen";
    if (c.killed) {
        ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
        daemon = startDaemon(args);
        ASSERT_NE(daemon, nullptr);
    } else {
        ASSERT_TRUE(daemon->signal(SIGCONT));
    }
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    std::vector<std::string> mainTorn;
    const Found found = findLines(camera->pid(), mainLogLines(&mainTorn));
    EXPECT_EQ(found.torn, std::vector<std::string>{});
    EXPECT_TRUE(eachOnce(found, "B", -1, 500));
    // Whatever was kept, the health view says so truly.
    const bool allKept = foundNumbers(found, "B", -1).size() == 500;
    std::string health;
    const std::string verdict = verdictOf(camera->pid(), &health);
    EXPECT_EQ(verdict.rfind("lost: 0", 0) == 0, allKept) << health;
}

std::string frozenEndName(const testing::TestParamInfo<FrozenEnd>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Ends, FrozenAtTheEndTest,
                         testing::Values(FrozenEnd{"exitContinued", "exit", false},
                                         FrozenEnd{"underscoreExitContinued", "_exit", false}),
                         frozenEndName);

// Known loss, left open: the exit handler leaves the held text to the frozen service (it
// lives), which is then killed before it saw the process end; all 500 lines are gone
// (the health view says "perhaps some line(s)"). Mending it needs a hand-back at exit.
INSTANTIATE_TEST_SUITE_P(DISABLED_KilledAfterTheEnd, FrozenAtTheEndTest,
                         testing::Values(FrozenEnd{"exitKilled", "exit", true},
                                         FrozenEnd{"underscoreExitKilled", "_exit", true}),
                         frozenEndName);

// The process killed while unRedirectLog copies a big held buffer of a dead service to the
// main log: the copy stops part way. No main log line is torn, and the health view does
// not call the process's log complete when lines are missing.
TEST(ProbeSequences, KilledDuringTheCopyIsNotCalledComplete) {
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "1048576"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 15000", 60s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon.reset();
    ASSERT_TRUE(camera->send("unredirect"));
    ASSERT_TRUE(eventually(
            [] { return readFile(mainLogPath()).find("copying its") != std::string::npos; }, 20s));
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(camera->signal(SIGKILL));
    EXPECT_EQ(camera->wait(20s), 128 + SIGKILL);
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();

    std::vector<std::string> mainTorn;
    const Found found = findLines(camera->pid(), mainLogLines(&mainTorn));
    EXPECT_EQ(mainTorn, std::vector<std::string>{});
    EXPECT_EQ(found.torn, std::vector<std::string>{});
    const int lost = 15000 - static_cast<int>(foundNumbers(found, "B", -1).size());
    std::string health;
    const std::string verdict = verdictOf(camera->pid(), &health);
    if (lost == 0) {
        // The copy ended before the kill (a busy machine): then nothing may be called lost.
        EXPECT_EQ(verdict.rfind("lost: 0", 0), 0u) << health;
        return;
    }
    EXPECT_EQ(verdict.rfind("lost: " + std::to_string(lost) +
                                    " line(s) of a held buffer whose copy to the main log was "
                                    "cut short at ",
                            0),
              0u)
            << health;
}

// _exit (or a crash) soon after a restart: what the docs allow to be lost is the held
// buffer's text that the dead service had not saved, at most one buffer; the rest is kept
// once, and the health view does not call the process's log complete.
class ExitAfterRestartTest : public testing::TestWithParam<int> {};

TEST_P(ExitAfterRestartTest, LosesAtMostTheHeldBufferAndSaysSo) {
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "65536"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    Process::Env env;
    // A sanitizer takes SIGSEGV for a report of its own and exits with a status of its own;
    // the case is about a process that a crash ends.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KESU_TEST_UNDER_TSAN)
#if defined(__SANITIZE_ADDRESS__)
    const char* optionsName = "ASAN_OPTIONS";
#else
    const char* optionsName = "TSAN_OPTIONS";
#endif
    const char* options = getenv(optionsName);
    env.emplace_back(optionsName,
                     std::string(options != nullptr ? options : "") + ":handle_segv=0");
#endif
    auto camera = startCamera(env);
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 3000", 60s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(camera->ask("log C 100", 20s), "ok");
    if (GetParam() == 0) {
        ASSERT_TRUE(camera->send("_exit"));
        EXPECT_EQ(camera->wait(20s), 0);
    } else {
        ASSERT_TRUE(camera->signal(GetParam()));
        EXPECT_EQ(camera->wait(20s), 128 + GetParam());
    }
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();

    std::vector<std::string> mainTorn;
    const Found found = findLines(camera->pid(), mainLogLines(&mainTorn));
    EXPECT_EQ(mainTorn, std::vector<std::string>{});
    EXPECT_EQ(found.torn, std::vector<std::string>{});
    // Lost lines are the newest ones: a head of B is kept, and at most one buffer's worth
    // (65536 bytes: well under 1000 lines of this size) is gone.
    const std::set<int> b = foundNumbers(found, "B", -1);
    const std::set<int> c = foundNumbers(found, "C", -1);
    const int keptB = static_cast<int>(b.size());
    const int lost = 3000 - keptB + 100 - static_cast<int>(c.size());
    EXPECT_LE(lost, 1000) << "more than a held buffer lost";
    std::string health;
    const std::string verdict = verdictOf(camera->pid(), &health);
    if (lost > 0) {
        EXPECT_NE(verdict.rfind("lost: 0", 0), 0u)
                << lost << " line(s) lost, and the health view says none:\n"
                << health;
    } else {
        EXPECT_EQ(verdict.rfind("lost: 0", 0), 0u) << health;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ExitAfterRestartTest, testing::Values(0, SIGSEGV, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0         ? "underscoreExit"
                                                : info.param == SIGSEGV ? "sigsegv"
                                                                        : "sigkill");
                         });

}  // namespace
}  // namespace kesu::test
