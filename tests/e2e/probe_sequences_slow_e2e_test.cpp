// Sequences of faults that take real deadlines: a signal storm while a frozen cameralogd
// holds the library's lock in a call past the stall report's 3 s.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "fixtures/test_env.h"
#include "probe_support.h"

namespace kesu::test {
namespace {

// A signal storm while cameralogd is frozen, with the default call deadline, past the 3 s stall
// report: handlers' messages meanwhile never wait, the stall guard fires, and the process never
// hangs. The stall report's dump of the buffer (the library's own lines) is no loss and no tear.
TEST(ProbeSequencesSlow, SignalStormWhileAFrozenServiceStallsTheLock) {
    auto daemon = startDaemon({"--buffer-size", "16384", "--max-bytes", "1073741824"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera(signalStormEnv());
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_TRUE(daemon->pause(20s));
    ASSERT_TRUE(camera->send("storm 4 8 1000 16 1000 s"));
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(daemon->signal(SIGCONT));
    const std::optional<std::string> answer = camera->readLine(90s);
    ASSERT_TRUE(answer.has_value()) << "the camera process hangs";
    std::istringstream words(*answer);
    std::string ok;
    words >> ok;
    ASSERT_EQ(ok, "ok") << *answer;
    std::vector<int> counts(4);
    for (int& count : counts)
        words >> count;
    int handlerMessages = 0;
    words >> handlerMessages;
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();

    std::vector<std::string> mainTorn;
    const Found found = findLines(camera->pid(), mainLogLines(&mainTorn));
    mainTorn.erase(std::remove_if(mainTorn.begin(), mainTorn.end(),
                                  [](const std::string& line) {
                                      return line.find(" F QELCamLog: ") != std::string::npos;
                                  }),
                   mainTorn.end());
    EXPECT_EQ(mainTorn, std::vector<std::string>{});
    EXPECT_EQ(found.torn, std::vector<std::string>{});
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(eachOnce(found, "s", t, counts[static_cast<size_t>(t)]));
    EXPECT_TRUE(eachOnce(found, "s-h", -1, handlerMessages, false));
}

}  // namespace
}  // namespace kesu::test
