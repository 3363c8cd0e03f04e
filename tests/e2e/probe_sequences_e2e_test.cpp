// Two and more faults one after the other, as a user meets them: cameralogd restarted twice,
// restarted before a fork, stopped across a re-check, killed while unRedirectLog copies or
// while it writes a hand-back, restarted at the folder limit, killed while it compresses,
// frozen during a signal storm; a camera process stopped across a restart. Every numbered
// line is counted over the camera log and the main log (none lost, none twice outside a
// copy's frame, none torn), every step is bounded, and the health view's verdict is checked
// against the count.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "probe_support.h"

namespace kesu::test {
namespace {

// Restarted twice in a row (killed, then killed again before any re-check), then exit():
// the second successor must still be offered the first run's buffer or the library copy it.
TEST(ProbeSequences, RestartTwiceThenExitKeepsEveryLine) {
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "1048576"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 40", 20s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(camera->ask("log C 300", 20s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(camera->ask("log D 300", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    expectKept(camera->pid(), {{"B", 0, 40}, {"C", 0, 300}, {"D", 0, 300}});
    expectNothingLostVerdict(camera->pid());
}

// A restart, then a child forked without exec logs and exits before the parent notices
// the restart; the parent logs on and ends its redirection.
TEST(ProbeSequences, ForkAfterRestartKeepsParentAndChildLines) {
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "262144"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 100", 20s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    const std::optional<std::string> forked = camera->ask("forklog K 300", 60s);
    ASSERT_TRUE(forked.has_value() && forked->rfind("ok ", 0) == 0) << forked.value_or("none");
    const pid_t child = std::stoi(forked->substr(3));
    ASSERT_EQ(camera->ask("log C 200", 20s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    {
        SCOPED_TRACE("parent");
        expectKept(camera->pid(), {{"B", 0, 100}, {"C", 0, 200}});
    }
    {
        SCOPED_TRACE("child " + std::to_string(child));
        expectKept(child, {{"K", 0, 300}});
    }
}

// A restart, then a child forked without exec while four threads log; the child logs,
// ends its redirection and exits; the parent ends its redirection and exits.
TEST(ProbeSequences, ForkWhileLoggingAfterARestart) {
    const std::vector<std::string> args = {"--buffer-size", "65536", "--max-bytes", "1073741824"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 100", 20s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    const std::optional<std::string> forked = camera->ask("forkduring 4 2000 20 F 300", 120s);
    ASSERT_TRUE(forked.has_value() && forked->rfind("ok ", 0) == 0) << forked.value_or("none");
    const pid_t child = std::stoi(forked->substr(3));
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    {
        SCOPED_TRACE("parent");
        expectKept(camera->pid(), {{"B", 0, 100}, {"F", 4, 2000}});
    }
    {
        SCOPED_TRACE("child " + std::to_string(child));
        expectKept(child, {{"F-child", 0, 300}});
    }
}

// redirectLog again after a restart, with the dead service's buffer still held.
TEST(ProbeSequences, RedirectAgainAfterARestart) {
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "262144"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 200", 20s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log C 200", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    expectKept(camera->pid(), {{"B", 0, 200}, {"C", 0, 200}});
    expectNothingLostVerdict(camera->pid());
}

// exit() while four threads log and the service is frozen (one thread waits in a call to it
// with the lock): the process ends within its bounds; every line but each thread's last (in
// flight) is kept once once the service is continued.
TEST(ProbeSequences, ExitWhileLoggingIntoAFrozenService) {
    auto daemon = startDaemon({"--buffer-size", "16384", "--max-bytes", "1073741824"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startShortDeadlineCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("spin 4 100 S", 20s), "ok");
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(daemon->pause(20s));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(90s), 0) << "the process did not end";
    ASSERT_TRUE(daemon->signal(SIGCONT));
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();

    std::vector<std::string> mainTorn;
    const Found found = findLines(camera->pid(), mainLogLines(&mainTorn));
    EXPECT_EQ(mainTorn, std::vector<std::string>{});
    EXPECT_EQ(found.torn, std::vector<std::string>{});
    for (int t = 0; t < 4; ++t) {
        const std::set<int> numbers = foundNumbers(found, "S", t);
        ASSERT_FALSE(numbers.empty()) << "thread " << t << " logged nothing";
        const int last = *numbers.rbegin();
        const testing::AssertionResult whole = eachOnce(found, "S", t, last + 1, false);
        const testing::AssertionResult allButLast = eachOnce(found, "S", t, last, false);
        EXPECT_TRUE(whole || allButLast) << "thread " << t << ": " << whole.message();
    }
}

// The camera process stopped (SIGSTOP) while its threads log, cameralogd stopped or killed
// and restarted meanwhile, the process continued: it finishes, ends its redirection and
// exits; every line once.
class ProcessStoppedAcrossARestartTest : public testing::TestWithParam<int> {};

TEST_P(ProcessStoppedAcrossARestartTest, EveryLineKept) {
    const std::vector<std::string> args = {"--buffer-size", "65536", "--max-bytes", "1073741824"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startShortDeadlineCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_TRUE(camera->send("threads 4 3000 50 B"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(camera->pause(20s));
    ASSERT_TRUE(daemon->stop(GetParam(), 20s).has_value());
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(camera->signal(SIGCONT));
    EXPECT_EQ(camera->readLine(120s), "ok") << "the camera process hangs";
    ASSERT_EQ(camera->ask("log C 300", 20s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    expectKept(camera->pid(), {{"B", 4, 3000}, {"C", 0, 300}});
    expectNothingLostVerdict(camera->pid());
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessStoppedAcrossARestartTest,
                         testing::Values(SIGKILL, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGKILL ? "sigkill" : "sigterm");
                         });

// The service stopped (SIGSTOP) while the process crosses a re-check and fills its buffer,
// then continued: nothing is lost, doubled or torn, and the process never hangs.
TEST(ProbeSequences, StoppedAcrossARecheckThenContinued) {
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "16384"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startShortDeadlineCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 100", 20s), "ok");
    ASSERT_TRUE(daemon->pause(20s));
    ASSERT_EQ(camera->ask("log C 1500", 60s), "ok") << "the process hangs on a stopped service";
    ASSERT_TRUE(daemon->signal(SIGCONT));
    ASSERT_EQ(camera->ask("log D 1500", 60s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    expectKept(camera->pid(), {{"B", 0, 100}, {"C", 0, 1500}, {"D", 0, 1500}});
    expectNothingLostVerdict(camera->pid());
}

// A hand-back that the service saves after the caller gave up waiting (the service frozen
// past the call's deadline): its answer is lost, and the process offers the buffer again
// at its next re-check. The service refuses it as taken back already, its text saved (by then it
// may have zeroed it, so the library's copy may be empty): every line once, and the health
// view counts no loss.
TEST(ProbeSequences, SavedHandBackWhoseAnswerWasLostOfferedAgain) {
    const std::vector<std::string> args = {"--buffer-size", "16384"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startShortDeadlineCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 100", 20s), "ok");
    ASSERT_TRUE(daemon->pause(20s));
    // Past the buffer's end: its hand-back misses the deadline; the rest go to the main log.
    ASSERT_EQ(camera->ask("log C 400", 60s), "ok");
    ASSERT_TRUE(daemon->signal(SIGCONT));
    const std::string pid = std::to_string(camera->pid());
    ASSERT_TRUE(daemon->waitForErr("reply to pid " + pid + " lost", 20s)) << daemon->errText();
    // The next re-check comes once the back-off after the missed deadline is over.
    const auto refusal = [&] {
        const std::string err = daemon->errText();
        const size_t at = err.find(" from pid " + pid + ": ", err.find("refused a hand-back"));
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    int rounds = 0;
    while (refusal().empty() && rounds < 400) {
        ASSERT_EQ(camera->ask("log D" + std::to_string(rounds++) + " 10", 20s), "ok");
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(refusal(),
              " from pid " + pid + ": that buffer was taken back already; its text is saved")
            << daemon->errText();
    ASSERT_EQ(camera->ask("log E 300", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    std::vector<Label> labels = {{"B", 0, 100}, {"C", 0, 400}, {"E", 0, 300}};
    std::vector<std::string> names;
    for (int round = 0; round < rounds; ++round)
        names.push_back("D" + std::to_string(round));
    for (const std::string& name : names)
        labels.push_back({name.c_str(), 0, 10});
    expectKept(camera->pid(), labels);
    std::string health;
    const std::string verdict = verdictOf(camera->pid(), &health);
    EXPECT_EQ(verdict.rfind("lost: 0", 0), 0u) << health;
    EXPECT_NE(verdict.find("1 refused hand-back(s) of buffers saved already"), std::string::npos)
            << health;
}

// unRedirectLog with the service dead copies a big held buffer to the main log; a new
// service starts while it copies; the process redirects again, logs and exits.
TEST(ProbeSequences, RestartDuringTheCopyAtUnRedirect) {
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "1048576"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 8000", 60s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    ASSERT_TRUE(camera->send("unredirect"));
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(camera->readLine(60s), "ok") << "unRedirectLog hung";
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log C 300", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    expectKept(camera->pid(), {{"B", 0, 8000}, {"C", 0, 300}});
    expectNothingLostVerdict(camera->pid());
}

// The folder limit removing pieces while the service is killed and restarted: what is
// removed is reported by the health view exactly as the count finds it missing; nothing
// else is lost, doubled or torn.
// Plain pieces, and compressed ones (the limit counts compressed bytes: more lines).
struct LimitCase {
    const char* name;
    const char* compress;
    int count;  // lines before and after the restart each
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class FolderLimitAcrossARestartTest : public testing::TestWithParam<LimitCase> {};

TEST_P(FolderLimitAcrossARestartTest, IsCountedExactly) {
    const LimitCase& c = GetParam();
#if !KESU_HAVE_ZSTD
    if (std::string(c.compress) != "off") GTEST_SKIP() << "built without libzstd";
#endif
    const std::vector<std::string> args = {"--flush-ms",  "0",      "--buffer-size", "65536",
                                           "--max-bytes", "262144", "--compress",    c.compress};
    const std::string count = std::to_string(c.count);
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B " + count, 60s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(camera->ask("log C " + count, 60s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();

    std::vector<std::string> mainTorn;
    const Found found = findLines(camera->pid(), mainLogLines(&mainTorn));
    EXPECT_EQ(mainTorn, std::vector<std::string>{});
    EXPECT_EQ(found.torn, std::vector<std::string>{});
    // The limit removes whole pieces (mostly the oldest, but a piece being compressed or
    // written may outlive older ones): every line kept is there once.
    int missing = 0;
    for (const char* label : {"B", "C"}) {
        const std::set<int> numbers = foundNumbers(found, label, -1);
        size_t seen = 0;
        for (const Sequences* where : {&found.camera, &found.main}) {
            auto it = where->find({label, -1});
            if (it != where->end()) seen += it->second.size();
        }
        EXPECT_EQ(seen, numbers.size()) << label << ": a line twice";
        missing += c.count - static_cast<int>(numbers.size());
    }
    ASSERT_GT(missing, 0) << "the limit removed nothing; the case shows nothing";
    std::string health;
    const std::string verdict = verdictOf(camera->pid(), &health);
    EXPECT_EQ(verdict.rfind("lost: " + std::to_string(missing) + " line(s)", 0), 0u) << health;
}

INSTANTIATE_TEST_SUITE_P(Pieces, FolderLimitAcrossARestartTest,
                         testing::Values(LimitCase{"plain", "off", 4000},
                                         LimitCase{"compressed", "1", 60000}),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             return info.param.name;
                         });

// cameralogd killed while it compresses complete pieces (a slow level), restarted, killed
// again at once, restarted: every piece is read back whole, every line once.
TEST(ProbeSequences, KilledWhileCompressingTwice) {
#if !KESU_HAVE_ZSTD
    GTEST_SKIP() << "built without libzstd";
#endif
    const std::vector<std::string> args = {"--buffer-size", "65536",      "--max-bytes",
                                           "4194304",       "--compress", "19"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 40000", 60s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(camera->ask("log C 20000", 60s), "ok");
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(camera->ask("log D 300", 20s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 60s), 0) << daemon->errText();
    expectKept(camera->pid(), {{"B", 0, 40000}, {"C", 0, 20000}, {"D", 0, 300}});
    expectNothingLostVerdict(camera->pid());
}

// A signal storm while the service is frozen through an exchange (small buffers, a short
// deadline), continued during the storm: no hang, every line once and whole.
TEST(ProbeSequences, SignalStormDuringAnExchangeWithAFrozenService) {
    auto daemon = startDaemon({"--buffer-size", "16384", "--max-bytes", "1073741824"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startShortDeadlineCamera(signalStormEnv());
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_TRUE(daemon->pause(20s));
    ASSERT_TRUE(camera->send("storm 4 3 1000 16 1000 s"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(daemon->signal(SIGCONT));
    const std::optional<std::string> answer = camera->readLine(60s);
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
    EXPECT_EQ(mainTorn, std::vector<std::string>{});
    EXPECT_EQ(found.torn, std::vector<std::string>{});
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(eachOnce(found, "s", t, counts[static_cast<size_t>(t)]));
    EXPECT_TRUE(eachOnce(found, "s-h", -1, handlerMessages, false));
}

// cameralogd killed while it writes a full 1 MiB buffer that unRedirectLog handed back, at
// several moments of the write; restarted; the process redirects again, logs and exits.
// The piece the kill cut is never appended to after a fragment, and the library's copy of
// what may not be saved keeps every line.
class KilledDuringTheHandBackTest : public testing::TestWithParam<int> {};

TEST_P(KilledDuringTheHandBackTest, EveryLineOnceAndWhole) {
    const std::vector<std::string> args = {"--flush-ms", "0", "--buffer-size", "1048576"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log B 20000", 60s), "ok");
    ASSERT_TRUE(camera->send("unredirect"));
    std::this_thread::sleep_for(std::chrono::microseconds(GetParam()));
    ASSERT_TRUE(daemon->stop(SIGKILL, 20s).has_value());
    EXPECT_EQ(camera->readLine(60s), "ok") << "unRedirectLog hung";
    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log C 300", 20s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    ASSERT_TRUE(camera->send("exit"));
    EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    expectKept(camera->pid(), {{"B", 0, 20000}, {"C", 0, 300}});
    expectNothingLostVerdict(camera->pid());
}

INSTANTIATE_TEST_SUITE_P(KilledAfter, KilledDuringTheHandBackTest,
                         testing::Values(0, 300, 1000, 2000, 4000, 8000),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "us";
                         });

// Several processes with four threads each logging on while cameralogd is killed and
// restarted twice, then each ends its redirection and exits.
TEST(ProbeSequences, BusyProcessesAcrossTwoRestarts) {
    const std::vector<std::string> args = {"--buffer-size", "65536", "--max-bytes", "1073741824"};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    std::vector<std::unique_ptr<Process>> cameras;
    for (int i = 0; i < 3; ++i) {
        cameras.push_back(startShortDeadlineCamera());
        ASSERT_NE(cameras.back(), nullptr);
        ASSERT_EQ(cameras.back()->ask("redirect", 20s), "ok");
        ASSERT_TRUE(cameras.back()->send("threads 4 4000 100 B"));
    }
    for (int restart = 0; restart < 2; ++restart) {
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(daemon->stop(restart == 0 ? SIGKILL : SIGTERM, 20s).has_value());
        daemon = startDaemon(args);
        ASSERT_NE(daemon, nullptr);
    }
    for (auto& camera : cameras)
        EXPECT_EQ(camera->readLine(120s), "ok") << "a camera process hangs";
    for (auto& camera : cameras) {
        ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
        ASSERT_TRUE(camera->send("exit"));
    }
    for (auto& camera : cameras)
        EXPECT_EQ(camera->wait(20s), 0);
    ASSERT_EQ(daemon->stop(SIGTERM, 30s), 0) << daemon->errText();
    for (auto& camera : cameras) {
        SCOPED_TRACE("camera process " + std::to_string(camera->pid()));
        expectKept(camera->pid(), {{"B", 4, 4000}});
        expectNothingLostVerdict(camera->pid());
    }
}

}  // namespace
}  // namespace kesu::test
