// The long runs: thousands of buffer exchanges under eight threads, a service that
// stops answering for longer than the library's 3 s lock deadline, and a service that
// falls asleep again once its clients stop logging.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

// Context switches of all threads of `pid` so far: each is a wakeup of a thread.
long contextSwitches(pid_t pid) {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos && line.find("ctxt_switches") != std::string::npos)
                total += std::stol(line.substr(colon + 1));
        }
    }
    return total;
}

// Buffers of 4 KiB hold some 70 lines each: over a thousand exchanges, every one while
// seven other threads wait for the lock.
TEST(LongRunEndToEnd, ManyThreadsThroughThousandsOfExchanges) {
    auto daemon = startDaemon({"--buffer-size", "4096"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    const std::optional<std::string> before = camera->ask("fds", 20s);
    ASSERT_EQ(camera->ask("threads 8 10000 0 many", 240s), "ok");
    EXPECT_EQ(camera->ask("fds", 20s), before) << "no descriptor kept per exchange";
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    camera->send("exit");
    EXPECT_EQ(camera->wait(20s), 0);

    std::vector<CameraLine> lines = cameraLines(camera->pid());
    EXPECT_EQ(lines.size(), 80000u);
    Sequences sequences = messageSequences(lines);
    std::map<int, std::set<int>> tidsOfThread;
    for (const CameraLine& line : lines) {
        tidsOfThread[std::stoi(line.text.substr(line.text.find(" t") + 2))].insert(line.tid);
    }
    for (int t = 0; t < 8; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_TRUE(allInOrder(sequences, "many", t, 10000)) << "every message once, in order";
        EXPECT_EQ(tidsOfThread[t].size(), 1u);
    }
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
    EXPECT_NE(daemon->errText().find("saved 0 held buffer(s)"), std::string::npos);
}

// The service stops answering while the record path waits for it: the other threads wait
// out the library's 3 s lock deadline, report the stall and dump the cached lines, and
// everything is recorded once the service goes on.
TEST(LongRunEndToEnd, StoppedDaemonIsReportedAsAStallAndLoggingGoesOn) {
    // One buffer holds the whole run, so that the call that waits is a status query.
    auto daemon = startDaemon({"--buffer-size", "4194304"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    // The library asks the service for the status again at every thousandth message: the
    // first message after these asks the stopped service.
    ASSERT_EQ(camera->ask("log warm 1000", 20s), "ok");
    ASSERT_TRUE(daemon->pause(10s));
    MainLogCapture mainLog;
    ASSERT_TRUE(camera->send("threads 4 500 2000 paced"));
    // Until the first wait has run out and been reported with the dump of the cached lines
    // (3 s once a second thread waits; the threads need not start together), well before
    // the second wait would run out.
    EXPECT_TRUE(eventually(
            [&] {
                const std::string text = mainLog.text();
                const size_t report = text.find("cameralog locked warn");
                return report != std::string::npos &&
                       text.find(" I E2E: warm m999", report) != std::string::npos;
            },
            30s));
    ASSERT_TRUE(daemon->signal(SIGCONT));
    EXPECT_EQ(camera->readLine(120s), "ok");
    EXPECT_EQ(camera->ask("unredirect", 20s), "ok");

    const std::vector<std::string> lines = mainLog.lines();
    const std::string report = "F QELCamLog: ERROR: cameralog locked warn, tid ";
    auto reported = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.rfind(report, 0) == 0; });
    ASSERT_NE(reported, lines.end()) << mainLog.text();
    const std::string tid =
            reported->substr(report.size(), reported->find(' ', report.size()) - report.size());
    EXPECT_NE(tid, "0") << "the holder is in the record path";
    const std::string dumped = "F QELCamLog: " + tid + ": ";
    EXPECT_TRUE(std::any_of(reported, lines.end(), [&](const std::string& l) {
        return l.rfind(dumped, 0) == 0 && l.find(" I E2E: warm m999") != std::string::npos;
    })) << "the cached lines are dumped";
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("cameralog locked, tid") != std::string::npos;
    })) << "the second wait never ran out";

    Sequences sequences = messageSequences(cameraLines(camera->pid()));
    EXPECT_TRUE(allInOrder(sequences, "warm", -1, 1000));
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(allInOrder(sequences, "paced", t, 500));
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
}

// While a process exchanges buffers the service saves its text early, waking every
// fraction of a millisecond; a second after its last exchange it sleeps again, waking
// only for its once-a-second checks.
TEST(LongRunEndToEnd, ServiceSleepsAgainOnceItsClientsStopLogging) {
    auto daemon = startDaemon({"--buffer-size", "4096"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log busy 3000", 60s), "ok");
    std::this_thread::sleep_for(1500ms);
    const long before = contextSwitches(daemon->pid());
    std::this_thread::sleep_for(1s);
    const long after = contextSwitches(daemon->pid());
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, 20) << "wakeups of an idle service in one second";
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    camera->send("exit");
    EXPECT_EQ(camera->wait(20s), 0);
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
    EXPECT_TRUE(allInOrder(messageSequences(cameraLines(camera->pid())), "busy", -1, 3000));
}

}  // namespace
}  // namespace kesu::test
