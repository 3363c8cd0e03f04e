// The client's kept connections: one per process (a forked child makes its own), the call
// deadline, the retry of a call on a connection the server closed, and the peers' user
// checks.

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

// The socket connections that this process has open, by inode.
std::vector<ino_t> openSockets() {
    std::vector<ino_t> sockets;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return sockets;
    while (dirent* entry = readdir(dir)) {
        struct stat st {};
        if (entry->d_name[0] == '.' || fstatat(dirfd(dir), entry->d_name, &st, 0) != 0 ||
            !S_ISSOCK(st.st_mode)) {
            continue;
        }
        sockets.push_back(st.st_ino);
    }
    closedir(dir);
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

TEST_F(TransportTest, SuccessiveCallsKeepOneConnection) {
    auto server = startServer();
    const std::vector<ino_t> before = openSockets();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    ASSERT_EQ(echo(binder.get(), {0}).status, STATUS_OK);
    const std::vector<ino_t> kept = openSockets();
    EXPECT_EQ(kept.size(), before.size() + 1);
    for (int i = 0; i < 50; ++i) {
        ndk::SpAIBinder again = lookup();  // a lookup rides on the kept connection too
        ASSERT_NE(again.get(), nullptr);
        ASSERT_EQ(echo(again.get(), {i}).status, STATUS_OK);
    }
    EXPECT_EQ(openSockets(), kept);
}

// A child forked without exec never speaks on its parent's connection: its calls come
// from its own connection (the server sees the child's pid), also when another thread of
// the parent was in the middle of a call at the fork, and the parent's connection stays.
TEST_F(TransportTest, ForkedChildUsesAConnectionOfItsOwn) {
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    auto sleepCall = [&](int32_t ms) {
        ndk::ScopedAParcel out;
        return call(
                binder.get(), probe::kSleep, [ms](AParcel* in) { AParcel_writeInt32(in, ms); },
                &out);
    };
    // Two calls at once leave two kept connections: at the fork, one is idle and the
    // other lent to a call in another thread.
    {
        std::thread other([&] { sleepCall(200); });
        EXPECT_EQ(sleepCall(200), STATUS_OK);
        other.join();
    }
    const std::vector<ino_t> kept = openSockets();

    auto callerPid = [](AIBinder* b) {
        ndk::ScopedAParcel out;
        int32_t pid = -1;
        if (call(b, probe::kWho, nullptr, &out) == STATUS_OK) AParcel_readInt32(out.get(), &pid);
        return pid;
    };
    std::atomic<bool> calling{false};
    binder_status_t slowStatus = STATUS_UNKNOWN_ERROR;
    std::thread slow([&] {
        calling.store(true);
        slowStatus = sleepCall(500);
    });
    while (!calling.load())
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // the slow call waits for its reply now

    const pid_t child = fork();
    if (child == 0) {
        const bool own = callerPid(binder.get()) == getpid();
        const bool echoes = echo(binder.get(), {5, 6}).words == std::vector<int32_t>{5, 6};
        _exit(own && echoes ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    slow.join();
    EXPECT_EQ(slowStatus, STATUS_OK);
    EXPECT_EQ(callerPid(binder.get()), getpid());
    const std::vector<ino_t> after = openSockets();
    EXPECT_TRUE(std::includes(after.begin(), after.end(), kept.begin(), kept.end()))
            << "the parent's kept connection stays open and in use";
}

// A client in a process of its own, with the given call deadline, against a server that
// does not answer in time. Its output is "status S in T ms".
struct SlowServer {
    const char* name;
    const char* timeoutMs;  // KESU_BINDER_TIMEOUT_MS
    bool stopped;           // the server is SIGSTOPped before the client starts
    int sleepMs;            // else the call sleeps this long in the server
};

void PrintTo(const SlowServer& c, std::ostream* out) {
    *out << c.name;
}

class DeadlineTest : public TransportTest, public testing::WithParamInterface<SlowServer> {};

TEST_P(DeadlineTest, CallFailsAsADeadServiceWithinTheDeadline) {
    const SlowServer& c = GetParam();
    auto server = startServer();
    if (c.stopped) {
        ASSERT_TRUE(server->pause(10s));
    }
    std::vector<std::string> argv = {binDir() + "/probe_client", "call"};
    if (c.sleepMs > 0) argv.push_back(std::to_string(c.sleepMs));
    auto client = Process::start(argv, deviceDir() + "/client.err",
                                 {{"KESU_BINDER_TIMEOUT_MS", std::string(c.timeoutMs)}});
    ASSERT_NE(client, nullptr);
    const std::string line = client->readLine(30s).value_or("(nothing)");
    EXPECT_EQ(client->wait(10s), 1);
    int status = 0;
    int ms = -1;
    ASSERT_EQ(sscanf(line.c_str(), "status %d in %d ms", &status, &ms), 2) << line;
    EXPECT_EQ(status, STATUS_DEAD_OBJECT);
    const int deadline = atoi(c.timeoutMs);
    EXPECT_GE(ms, deadline - 5) << "the call waited for the deadline";
    EXPECT_LT(ms, deadline + 5000) << "and not much longer";
    server->signal(SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Servers, DeadlineTest,
                         testing::Values(SlowServer{"stoppedAtLookup", "300", true, 0},
                                         SlowServer{"answersTooLate", "300", false, 2000}),
                         [](const testing::TestParamInfo<SlowServer>& info) {
                             return info.param.name;
                         });

TEST_F(TransportTest, UnusableTimeoutSettingIsReportedAndTheDefaultUsed) {
    auto server = startServer();
    for (const char* value : {"abc", "0", "-5", "12ms", "99999999999"}) {
        SCOPED_TRACE(value);
        const std::string err = deviceDir() + "/client-" + std::to_string(mServers++) + ".err";
        auto client = Process::start({binDir() + "/probe_client", "call"}, err,
                                     {{"KESU_BINDER_TIMEOUT_MS", std::string(value)}});
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->readLine(30s).value_or("(nothing)").rfind("status 0 in", 0), 0u);
        EXPECT_EQ(client->wait(10s), 0);
        EXPECT_NE(client->errText().find("calls wait at most 5000 ms"), std::string::npos)
                << client->errText();
    }
}

// A server played by hand in a thread of this process, to close kept connections at the
// moments that matter: it answers the lookup on a first connection, then does what the
// case says to that connection with the call that follows.
enum class Close {
    kIdle,           // closes the connection before the call is made
    kRequestUnread,  // closes once the request has arrived, without reading it
    kHeaderRead,     // reads the request's header only, then closes
    kRequestRead,    // reads the whole request (as if it ran it), then closes
    kTrailing,       // answers the lookup with bytes after the reply, keeps the connection
};

struct KeptClose {
    const char* name;
    Close close;
    binder_status_t status;  // of the call
    int connections;         // the client made
};

void PrintTo(const KeptClose& c, std::ostream* out) {
    *out << c.name;
}

class HandServer {
  public:
    HandServer() {
        mkdir(binderSocketDir().c_str(), 0700);
        mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath();
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ready = bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                listen(mListen, 8) == 0;
    }
    ~HandServer() {
        if (mThread.joinable()) mThread.join();
        close(mListen);
    }

    void run(Close how) {
        mThread = std::thread([this, how] { serve(how); });
    }
    void join() { mThread.join(); }

    bool ready = false;
    std::atomic<bool> firstClosed{false};
    int connections = 0;  // accepted
    int requestsRead = 0;

  private:
    static constexpr uint64_t kToken = 77;

    int acceptOne(int ms) {
        pollfd p{mListen, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        const int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        connections += fd >= 0;
        return fd;
    }

    static bool readAll(int fd, void* into, size_t size) {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = recv(fd, static_cast<char*>(into) + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one request and replies with its data (an echo) or, to the lookup, with the
    // descriptor. Leaves the request unanswered when `answer` is false.
    bool serveOne(int fd, bool answer = true, bool trailing = false) {
        WireHeader h;
        if (!readAll(fd, &h, sizeof(h))) return false;
        std::string data(h.dataLength, '\0');
        if (!readAll(fd, data.data(), data.size())) return false;
        ++requestsRead;
        if (!answer) return true;
        if (h.code == kInterfaceCode) data = probe::kDescriptor;
        WireHeader reply;
        reply.kind = 2;
        reply.dataLength = static_cast<uint32_t>(data.size());
        reply.token = kToken;
        data.insert(0, reinterpret_cast<const char*>(&reply), sizeof(reply));
        if (trailing) data += "junk";
        return send(fd, data.data(), data.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }

    void serve(Close how) {
        const int first = acceptOne(10000);
        if (first < 0 || !serveOne(first, true, how == Close::kTrailing)) return;
        if (how == Close::kTrailing) {
            firstClosed.store(true);
            const int second = acceptOne(10000);
            if (second >= 0) serveOne(second);
            if (second >= 0) close(second);
            close(first);
            return;
        }
        if (how == Close::kIdle) {
            close(first);
            firstClosed.store(true);
        } else {
            firstClosed.store(true);
            pollfd p{first, POLLIN, 0};
            poll(&p, 1, 10000);
            if (how == Close::kHeaderRead) {
                WireHeader h;
                readAll(first, &h, sizeof(h));
            } else if (how == Close::kRequestRead) {
                serveOne(first, false);
            } else {
                usleep(50000);  // the whole request has arrived
            }
            close(first);
        }
        const int second = acceptOne(how == Close::kRequestRead ? 500 : 10000);
        if (second < 0) return;
        serveOne(second);
        close(second);
    }

    int mListen = -1;
    std::thread mThread;
};

class KeptCloseTest : public TransportTest, public testing::WithParamInterface<KeptClose> {};

// A kept connection that the server closed before it read the whole request is replaced
// by a new one and the call goes through; once the server may have run it, the call fails
// and is never sent twice.
TEST_P(KeptCloseTest, CallIsRetriedOnlyWhenTheServerCannotHaveRunIt) {
    HandServer server;
    ASSERT_TRUE(server.ready);
    server.run(GetParam().close);
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    while (!server.firstClosed.load())
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    const Echo reply = echo(binder.get(), {4, 2});
    server.join();
    EXPECT_EQ(reply.status, GetParam().status);
    if (reply.status == STATUS_OK) {
        EXPECT_EQ(reply.words, (std::vector<int32_t>{4, 2}));
    }
    EXPECT_EQ(server.connections, GetParam().connections);
    EXPECT_EQ(server.requestsRead, 2) << "the lookup and the call, each read whole once";
}

INSTANTIATE_TEST_SUITE_P(
        Moments, KeptCloseTest,
        testing::Values(KeptClose{"idle", Close::kIdle, STATUS_OK, 2},
                        KeptClose{"requestUnread", Close::kRequestUnread, STATUS_OK, 2},
                        KeptClose{"headerRead", Close::kHeaderRead, STATUS_OK, 2},
                        KeptClose{"requestRead", Close::kRequestRead, STATUS_DEAD_OBJECT, 1},
                        KeptClose{"trailingBytes", Close::kTrailing, STATUS_OK, 2}),
        [](const testing::TestParamInfo<KeptClose>& info) { return info.param.name; });

// The other side's user is checked on both ends; only root can run the other user here.
class OtherUserTest : public TransportTest {
  protected:
    static constexpr uid_t kNobody = 65534;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    }
};

TEST_F(OtherUserTest, ServerRefusesAClientOfAnotherUser) {
    auto server = startServer();
    // Let the other user reach the socket at all, so that the server's own check is what
    // stands in its way.
    chmod(deviceDir().c_str(), 0711);
    chmod(binderSocketDir().c_str(), 0711);
    chmod(socketPath().c_str(), 0666);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        RawConnection raw(socketPath());
        if (!raw.connected) _exit(3);
        WireHeader h = request();
        raw.send(&h, sizeof(h));
        _exit(raw.answerLength() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "refused without an answer";
    EXPECT_TRUE(server->waitForErr("refused a connection from uid 65534", 10s))
            << server->errText();
    chmod(deviceDir().c_str(), 0700);
}

TEST_F(OtherUserTest, ClientRefusesAServerOfAnotherUser) {
    const std::string device = deviceDir() + "/nobody";
    ASSERT_EQ(mkdir(device.c_str(), 0700), 0);
    ASSERT_EQ(chown(device.c_str(), kNobody, kNobody), 0);
    chmod(deviceDir().c_str(), 0711);
    auto server = startServer({"--as-uid", std::to_string(kNobody)}, {{"KESU_DEVICE_DIR", device}});
    setenv("KESU_DEVICE_DIR", device.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lookup().get(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("served by uid 65534"), std::string::npos) << err;
    setenv("KESU_DEVICE_DIR", deviceDir().c_str(), 1);
    chmod(deviceDir().c_str(), 0700);
}

}  // namespace
}  // namespace kesu::test
