// errno as the caller left it after every exported call and every message through the
// installed logger, on each road a call can take: the camera log, the main log, a buffer
// exchange, no service, a frozen service, a stalled lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

struct ErrnoRoad {
    const char* name;
    std::optional<std::vector<std::string>> daemonArgs;  // nullopt: no service at all
    bool freeze;            // the service stopped (SIGSTOP) after "errno redirect"
    const char* timeoutMs;  // the binder call deadline, or null for the default
    std::vector<std::string> calls;
    const char* mainLogHas;  // a text the road leaves in the main log, or null
};

void PrintTo(const ErrnoRoad& road, std::ostream* os) {
    *os << road.name;
}

class ErrnoTest : public testing::TestWithParam<ErrnoRoad> {};

TEST_P(ErrnoTest, EveryCallLeavesTheCallersErrno) {
    const ErrnoRoad& road = GetParam();
    std::unique_ptr<Process> daemon;
    if (road.daemonArgs) {
        daemon = startDaemon(*road.daemonArgs);
        ASSERT_NE(daemon, nullptr);
    }
    Process::Env env;
    if (road.timeoutMs != nullptr) env.emplace_back("KESU_BINDER_TIMEOUT_MS", road.timeoutMs);
    auto camera = startCamera(env);
    ASSERT_NE(camera, nullptr);
    const std::string kept = "errno " + std::to_string(EILSEQ);
    EXPECT_EQ(camera->ask("errno redirect", 30s), kept) << "redirect";
    if (road.freeze) {
        ASSERT_TRUE(daemon->pause(10s));
    }
    for (const std::string& call : road.calls)
        EXPECT_EQ(camera->ask("errno " + call, 60s), kept) << call;
    if (road.mainLogHas != nullptr) {
        EXPECT_NE(readFile(mainLogPath()).find(road.mainLogHas), std::string::npos)
                << "the road was not taken";
    }
    if (road.freeze) {
        ASSERT_TRUE(daemon->signal(SIGCONT));
    }
    camera->send("exit");
    EXPECT_EQ(camera->wait(30s), 0);
}

const std::vector<std::string> kEveryCall = {"log 100",  "camlog", "camlogmsg", "refresh",
                                             "property", "setup",  "unredirect"};

#ifndef KESU_ERRNO_SLOW
INSTANTIATE_TEST_SUITE_P(
        Roads, ErrnoTest,
        testing::Values(ErrnoRoad{"cameraLog", std::vector<std::string>{}, false, nullptr,
                                  kEveryCall, "log redirect succeeded"},
                        ErrnoRoad{"mainLog",
                                  std::vector<std::string>{},
                                  false,
                                  nullptr,
                                  {"mainlog 100", "unredirect"},
                                  "sensorErrno: errno m99"},
                        ErrnoRoad{"exchange",
                                  std::vector<std::string>{"--buffer-size", "4096"},
                                  false,
                                  nullptr,
                                  {"log 1000", "unredirect"},
                                  "getCameraLogBufferLocked mmap"},
                        ErrnoRoad{"noService", std::nullopt, false, nullptr,
                                  std::vector<std::string>{"log 1001", "camlog", "camlogmsg",
                                                           "refresh", "property", "setup",
                                                           "unredirect"},
                                  "remoteService null"},
                        ErrnoRoad{"frozenService", std::vector<std::string>{}, true, "300",
                                  std::vector<std::string>{"setup", "refresh", "log 1001",
                                                           "camlogmsg", "unredirect"},
                                  nullptr}),
        [](const testing::TestParamInfo<ErrnoRoad>& info) { return info.param.name; });
#else
// The lock held through a frozen service's whole call deadline (5 s): a logging thread
// waits 3 s, reports the stall and goes on.
INSTANTIATE_TEST_SUITE_P(Roads, ErrnoTest,
                         testing::Values(ErrnoRoad{"stall",
                                                   std::vector<std::string>{},
                                                   true,
                                                   nullptr,
                                                   {"stalled 1001"},
                                                   "cameralog locked warn"}),
                         [](const testing::TestParamInfo<ErrnoRoad>& info) {
                             return info.param.name;
                         });
#endif

}  // namespace
}  // namespace kesu::test
