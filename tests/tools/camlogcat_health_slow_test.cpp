// The health verdict against numbered lines when cameralogd is stopped (SIGSTOP) for 8 s in
// the middle of a run: calls wait out their deadline, the process backs off and logs to the
// main log, and the service goes on. Real time: labelled slow.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "e2e/e2e_support.h"
#include "fixtures/test_env.h"
#include "tools/health_e2e_support.h"

namespace kesu::test {
namespace {

TEST(HealthSlowTest, StoppedForEightSecondsVerdictAgreesWithTheNumberedLines) {
    auto daemon = startDaemon({"--buffer-size", "16384"});
    ASSERT_TRUE(daemon);
    auto camera = Process::start({binDir() + "/e2e_camera_process"}, deviceDir() + "/camera.err",
                                 {{"KESU_BINDER_TIMEOUT_MS", "500"}});
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    constexpr int kThreads = 4;
    constexpr int kCount = 3000;
    // About 12 s of lines, 4 ms apart on each thread.
    ASSERT_TRUE(camera->send("threads 4 " + std::to_string(kCount) + " 4000 H"));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(daemon->pause(20s));
    std::this_thread::sleep_for(8s);
    ASSERT_TRUE(daemon->signal(SIGCONT));
    ASSERT_EQ(camera->readLine(120s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    camera->send("exit");
    ASSERT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 20s), 0);

    const Counted counted = countLines(camera->pid(), {"H"}, kThreads, kCount);
    const std::string view = healthOf(camera->pid());
    expectVerdictMatches(view, camera->pid(), counted);
    EXPECT_GT(counted.inMain, 0u) << "no line went to the main log while the service stood";
    EXPECT_EQ(counted.lost, 0u);
}

}  // namespace
}  // namespace kesu::test
