// The transport's server against clients that break the protocol or flood it: bad frames
// close only their connection, and one process cannot keep the others out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <kesu/binder_host.h>

#include "e2e/process.h"
#include "fixtures/test_env.h"
#include "probe_service.h"
#include "raw_connection.h"
#include "transport_fixture.h"
#include "wire_header.h"

namespace kesu::test {
namespace {

struct BadFrame {
    const char* name;
    std::function<void(RawConnection&)> send;
    const char* reason;
};

template <class Change>
std::function<void(RawConnection&)> header(Change change) {
    return [change](RawConnection& c) {
        WireHeader h = request();
        change(h);
        c.send(&h, sizeof(h));
    };
}

void PrintTo(const BadFrame& frame, std::ostream* out) {
    *out << frame.name;
}

class BadFrameTest : public TransportTest, public testing::WithParamInterface<BadFrame> {};

TEST_P(BadFrameTest, ClosesThatConnectionWithAnErrorAndServesOthers) {
    auto server = startServer();
    {
        RawConnection raw(socketPath());
        ASSERT_TRUE(raw.connected);
        GetParam().send(raw);
        EXPECT_EQ(raw.answerLength(), 0) << "closed without an answer";
    }
    const std::string expected =
            "dropped a request from pid " + std::to_string(getpid()) + ": " + GetParam().reason;
    EXPECT_TRUE(server->waitForErr(expected, 10s)) << server->errText();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(serverPid(binder.get()), server->pid());
}

const int kNull = open("/dev/null", O_RDONLY | O_CLOEXEC);

INSTANTIATE_TEST_SUITE_P(
        Frames, BadFrameTest,
        testing::Values(BadFrame{"badMagic", header([](WireHeader& h) { h.magic = 0x12345678; }),
                                 "bad magic"},
                        BadFrame{"badVersion", header([](WireHeader& h) { h.version = 2; }),
                                 "unknown version 2"},
                        BadFrame{"replyAsRequest", header([](WireHeader& h) { h.kind = 2; }),
                                 "unexpected frame kind 2"},
                        BadFrame{"reservedSet", header([](WireHeader& h) { h.reserved = 1; }),
                                 "reserved field set"},
                        BadFrame{"unknownFlags", header([](WireHeader& h) { h.flags = 0x10; }),
                                 "unknown flags"},
                        BadFrame{"tooLong", header([](WireHeader& h) { h.dataLength = 4097; }),
                                 "data too long (4097)"},
                        BadFrame{"tooManyAnnounced", header([](WireHeader& h) { h.fdCount = 17; }),
                                 "too many descriptors (17)"},
                        BadFrame{"shortHeader",
                                 [](RawConnection& c) {
                                     WireHeader h = request();
                                     c.send(&h, 20);
                                     c.endWriting();
                                 },
                                 "short frame (20 bytes)"},
                        BadFrame{"shortData",
                                 [](RawConnection& c) {
                                     WireHeader h = request(100);
                                     c.send(&h, sizeof(h));
                                     c.send("0123456789", 10);
                                     c.endWriting();
                                 },
                                 "short frame (50 bytes)"},
                        BadFrame{"fewerDescriptors",
                                 [](RawConnection& c) {
                                     WireHeader h = request(0, 1);
                                     c.send(&h, sizeof(h));
                                 },
                                 "fewer descriptors than announced"},
                        BadFrame{"moreDescriptors",
                                 [](RawConnection& c) {
                                     WireHeader h = request();
                                     c.send(&h, sizeof(h), {kNull});
                                 },
                                 "more descriptors than announced"},
                        BadFrame{"descriptorFlood",
                                 [](RawConnection& c) {
                                     WireHeader h = request(0, 16);
                                     c.send(&h, sizeof(h), std::vector<int>(40, kNull));
                                 },
                                 "too many descriptors"}),
        [](const testing::TestParamInfo<BadFrame>& info) { return info.param.name; });

// How the connections of a flooding process behave.
enum class Hold {
    kSilent,    // connect and send nothing
    kStarted,   // announce a request of the largest size and send half of it
    kAnswered,  // one interface query answered, then idle as a kept connection
};

// A process of its own that opens `count` connections to the probe server and holds them
// until it is killed. The connections that the server refuses are closed by the child.
class Flood {
  public:
    Flood(int count, Hold hold) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            close(ready[0]);
            std::vector<std::unique_ptr<RawConnection>> held;
            for (int i = 0; i < count; ++i) {
                auto c = std::make_unique<RawConnection>(socketPath());
                if (!c->connected) continue;
                if (hold == Hold::kStarted) {
                    WireHeader h = request(4096);
                    c->send(&h, sizeof(h));
                    c->send(std::string(2048, 'x').data(), 2048);
                } else if (hold == Hold::kAnswered) {
                    WireHeader h = request();
                    c->send(&h, sizeof(h));
                    c->answerLength();
                }
                held.push_back(std::move(c));
            }
            if (write(ready[1], "r", 1) != 1) _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        mReady = mPid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~Flood() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    pid_t pid() const { return mPid; }
    bool ready() const { return mReady; }

  private:
    pid_t mPid = -1;
    bool mReady = false;
};

int linesWith(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        const size_t end = at + needle.size();
        count += end == text.size() || text[end] < '0' || text[end] > '9';
    }
    return count;
}

// One process floods the server with connections of every kind; this process, an honest
// client, is served all along, and the server says a line or so about the flood.
TEST_F(TransportTest, OneProcessFloodingLeavesOthersServed) {
    auto server = startServer();
    std::vector<std::unique_ptr<Flood>> floods;
    for (Hold hold : {Hold::kSilent, Hold::kStarted, Hold::kAnswered}) {
        floods.push_back(std::make_unique<Flood>(300, hold));
        ASSERT_TRUE(floods.back()->ready());
    }
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
        failed += echo(binder.get(), {i}).words != std::vector<int32_t>{i};
    }
    EXPECT_EQ(failed, 0);
    for (const auto& flood : floods) {
        const std::string pid = "pid " + std::to_string(flood->pid());
        EXPECT_TRUE(
                server->waitForErr("refused a connection from " + pid + ": it has 16 open", 10s))
                << server->errText();
        // The first refusal, and at most the sums of one window so far.
        EXPECT_LE(linesWith(server->errText(), pid), 3) << server->errText();
    }
}

// Processes that each hold as many kept connections as one may fill every place of the
// server; a newcomer still gets in, in the place of one of the flood's connections.
TEST_F(TransportTest, NewcomerGetsInWhenEveryPlaceIsTaken) {
    auto server = startServer();
    std::vector<std::unique_ptr<Flood>> floods;
    for (int i = 0; i < 17; ++i) {
        floods.push_back(std::make_unique<Flood>(16, Hold::kAnswered));
        ASSERT_TRUE(floods.back()->ready());
    }
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(echo(binder.get(), {3}).words, std::vector<int32_t>{3});
    EXPECT_TRUE(server->waitForErr("to make room for another process", 10s)) << server->errText();
}

// A connection serves request after request, and the server keeps it open in between.
TEST_F(TransportTest, OneConnectionServesManyRequests) {
    auto server = startServer();
    RawConnection raw(socketPath());
    ASSERT_TRUE(raw.connected);
    for (int i = 0; i < 3; ++i) {
        WireHeader h = request();
        ASSERT_TRUE(raw.send(&h, sizeof(h)));
        std::string answer;
        ASSERT_GT(raw.answerLength(&answer), static_cast<ssize_t>(sizeof(WireHeader)));
        EXPECT_NE(answer.find(probe::kDescriptor), std::string::npos);
    }
    EXPECT_FALSE(raw.closedWithin(200));
}

}  // namespace
}  // namespace kesu::test
