// Transport behaviour that takes the real deadlines to show: a flood's summed-up report,
// a request begun on a kept connection and never finished, the default call deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "raw_connection.h"
#include "transport_fixture.h"
#include "wire_header.h"

namespace kesu::test {
namespace {

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        const size_t end = at + needle.size();
        n += end == text.size() || text[end] < '0' || text[end] > '9';  // not a longer pid
    }
    return n;
}

// 300 silent connections from one process: 16 are let in and dropped at the first
// request's deadline, the others refused. The server says so in three lines.
TEST_F(TransportTest, FloodIsReportedInAFewLines) {
    auto server = startServer();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t flood = fork();
    if (flood == 0) {
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < 300; ++i)
            held.push_back(std::make_unique<RawConnection>(socketPath()));
        if (write(ready[1], "r", 1) != 1) _exit(1);
        for (;;)
            pause();
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const std::string pid = "pid " + std::to_string(flood);
    EXPECT_TRUE(server->waitForErr("refused 283 more connections from " + pid + " in 5 s", 15s))
            << server->errText();
    EXPECT_TRUE(server->waitForErr("dropped 16 more connections from " + pid + " in 5 s", 1s))
            << server->errText();
    sleep(6);  // the next window has nothing to say
    kill(flood, SIGKILL);
    waitpid(flood, nullptr, 0);
    const std::string err = server->errText();
    EXPECT_EQ(count(err, "refused a connection from " + pid + ": it has 16 open"), 1) << err;
    EXPECT_EQ(count(err, pid), 3) << err;
}

// A kept connection may idle between requests, but a request once begun must be whole
// in time.
TEST_F(TransportTest, RequestBegunOnAKeptConnectionMustFinish) {
    auto server = startServer();
    RawConnection raw(socketPath());
    ASSERT_TRUE(raw.connected);
    WireHeader h;
    h.code = kInterfaceCode;
    ASSERT_TRUE(raw.send(&h, sizeof(h)));
    ASSERT_GT(raw.answerLength(), 0);
    ASSERT_TRUE(raw.send(&h, 20));
    EXPECT_TRUE(raw.closedWithin(10000));
    EXPECT_TRUE(server->waitForErr("dropped a request from pid " + std::to_string(getpid()) +
                                           ": request not complete in time",
                                   1s))
            << server->errText();
}

// Without KESU_BINDER_TIMEOUT_MS a call to a stopped server fails after 5 s.
TEST_F(TransportTest, DefaultDeadlineIsFiveSeconds) {
    auto server = startServer();
    ASSERT_TRUE(server->pause(10s));
    auto client = Process::start({binDir() + "/probe_client", "call"}, deviceDir() + "/client.err",
                                 {{"KESU_BINDER_TIMEOUT_MS", std::nullopt}});
    ASSERT_NE(client, nullptr);
    const std::string line = client->readLine(30s).value_or("(nothing)");
    int status = 0;
    int ms = -1;
    ASSERT_EQ(sscanf(line.c_str(), "status %d in %d ms", &status, &ms), 2) << line;
    EXPECT_EQ(status, STATUS_DEAD_OBJECT);
    EXPECT_GE(ms, 4995);
    EXPECT_LT(ms, 10000);
    server->signal(SIGCONT);
}

}  // namespace
}  // namespace kesu::test
