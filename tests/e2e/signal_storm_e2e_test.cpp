// Signal handlers that log while every thread of a camera process logs: the handler's
// message never waits for its own thread, so the process never hangs, never reports a
// stall and never aborts, and every line is in the camera log or the main log once, whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "e2e_support.h"
#include "fixtures/test_env.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESU_TEST_UNDER_TSAN 1
#endif
#endif

namespace kesu::test {
namespace {

struct StormCase {
    const char* name;
    int seconds;
    int signalsPerSecond;
    const char* stopPolicy;  // "persist.vendor.log.ctrl", or null for unset
};

void PrintTo(const StormCase& c, std::ostream* os) {
    *os << c.name;
}

class SignalStormTest : public testing::TestWithParam<StormCase> {};

constexpr int kThreads = 4;

TEST_P(SignalStormTest, EveryLineOnceAndNoHang) {
    const StormCase& c = GetParam();
    if (c.stopPolicy != nullptr) setProperty("persist.vendor.log.ctrl", c.stopPolicy);
    // Room for every line of the run.
    auto daemon = startDaemon({"--max-bytes", "1073741824"});
    ASSERT_NE(daemon, nullptr);
    Process::Env env;
#if defined(__SANITIZE_THREAD__) || defined(KESU_TEST_UNDER_TSAN)
    // A handler's message on a thread outside the library is any thread's message: the one
    // in a thousand that re-checks the service makes a binder call, which allocates, and
    // ThreadSanitizer reports every allocation in a handler. Races are still reported.
    const char* options = getenv("TSAN_OPTIONS");
    env.emplace_back("TSAN_OPTIONS",
                     std::string(options != nullptr ? options : "") + " report_signal_unsafe=0");
#endif
    auto camera = startCamera(env);
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");

    // A hang shows as no answer: the storm ends on its own well within this.
    const std::optional<std::string> answer =
            camera->ask("storm " + std::to_string(kThreads) + " " + std::to_string(c.seconds) +
                                " " + std::to_string(c.signalsPerSecond) + " 16 1000 s",
                        std::chrono::seconds(c.seconds + 30));
    ASSERT_TRUE(answer.has_value()) << "the camera process hangs";
    std::istringstream words(*answer);
    std::string ok;
    words >> ok;
    ASSERT_EQ(ok, "ok") << *answer;
    std::vector<int> counts(kThreads);
    for (int& count : counts)
        words >> count;
    int handlerMessages = 0;
    words >> handlerMessages;
    EXPECT_GT(handlerMessages, c.seconds * c.signalsPerSecond / 2) << "the signals arrived";

    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    camera->send("exit");
    EXPECT_EQ(camera->wait(20s), 0);

    std::vector<std::string> tornMain;
    const MainLogLines mainLines = mainLogLines(&tornMain);
    EXPECT_TRUE(tornMain.empty()) << tornMain.front();
    const Found found = findLines(camera->pid(), mainLines);
    EXPECT_TRUE(found.torn.empty()) << found.torn.size() << " torn, first: " << found.torn.front();
    // Every thread's line in the camera log, in order: a signal costs no connection.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(eachOnce(found, "s", t, counts[static_cast<size_t>(t)]));
        EXPECT_TRUE(allInCameraLog(found, "s", t, counts[static_cast<size_t>(t)]));
    }
    // A handler's line may overtake an earlier one that waited for the lock.
    EXPECT_TRUE(eachOnce(found, "s-h", -1, handlerMessages, false));

    const std::string main = readFile(mainLogPath());
    EXPECT_EQ(main.find("cameralog locked"), std::string::npos) << "a stall was reported";
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
}

#ifndef KESU_STORM_LONG
// Two seconds in the quick suite.
INSTANTIATE_TEST_SUITE_P(Quick, SignalStormTest,
                         testing::Values(StormCase{"fast", 2, 2000, nullptr},
                                         StormCase{"fastStopPolicyYes", 2, 2000, "yes"}),
                         [](const testing::TestParamInfo<StormCase>& info) {
                             return info.param.name;
                         });
#else
// Twenty seconds at each rate, with the stop policy unset and "yes" (the slow program).
INSTANTIATE_TEST_SUITE_P(Long, SignalStormTest,
                         testing::Values(StormCase{"fast", 20, 2000, nullptr},
                                         StormCase{"fastStopPolicyYes", 20, 2000, "yes"},
                                         StormCase{"slow", 20, 100, nullptr},
                                         StormCase{"slowStopPolicyYes", 20, 100, "yes"}),
                         [](const testing::TestParamInfo<StormCase>& info) {
                             return info.param.name;
                         });
#endif

}  // namespace
}  // namespace kesu::test
