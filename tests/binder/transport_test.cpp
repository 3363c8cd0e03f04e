// The binder stand-in between processes: a probe service served by another process and
// called from this one, as a camera process calls the camera log service.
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

TEST_F(TransportTest, NothingListeningGivesNoServiceAtOnce) {
    EXPECT_EQ(lookup().get(), nullptr);
    // A server killed outright leaves its socket file behind: still nobody answers.
    auto server = startServer();
    server->stop(SIGKILL, 10s);
    struct stat st {};
    ASSERT_EQ(lstat(socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(lookup().get(), nullptr);
}

TEST_F(TransportTest, ServiceOfAnotherProcessIsRemoteAndCarriesItsInterface) {
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(binder.get()));
    EXPECT_TRUE(AIBinder_isAlive(binder.get()));
    EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_OK);
    EXPECT_EQ(AIBinder_getUserData(binder.get()), nullptr);
    static AIBinder_Class* other =
            AIBinder_Class_define("kesu.test.IOther", nullptr, nullptr, nullptr);
    EXPECT_FALSE(AIBinder_associateClass(binder.get(), other));
    static AIBinder_Class* mine =
            AIBinder_Class_define(probe::kDescriptor, nullptr, nullptr, nullptr);
    EXPECT_TRUE(AIBinder_associateClass(binder.get(), mine));
    EXPECT_EQ(serverPid(binder.get()), server->pid());
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
}

TEST_F(TransportTest, DataAndDescriptorsCrossBothWays) {
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    const int memory = memfd_create("probe", MFD_CLOEXEC);
    ASSERT_EQ(pwrite(memory, "shared", 6, 0), 6);

    Echo reply = echo(binder.get(), {7, -1, 0x7fffffff}, {memory, -1, memory});
    ASSERT_EQ(reply.status, STATUS_OK);
    EXPECT_EQ(reply.words, (std::vector<int32_t>{7, -1, 0x7fffffff}));
    ASSERT_EQ(reply.fds.size(), 3u);
    EXPECT_EQ(reply.fds[1].get(), -1) << "a null descriptor stays null";
    struct stat mine {};
    struct stat back {};
    fstat(memory, &mine);
    for (int i : {0, 2}) {
        ASSERT_GE(reply.fds[i].get(), 0);
        EXPECT_NE(reply.fds[i].get(), memory);
        ASSERT_EQ(fstat(reply.fds[i].get(), &back), 0);
        EXPECT_EQ(back.st_ino, mine.st_ino) << "the same open file came back";
        EXPECT_EQ(fcntl(reply.fds[i].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    char text[7] = {};
    EXPECT_EQ(pread(reply.fds[0].get(), text, 6, 0), 6);
    EXPECT_STREQ(text, "shared");
    close(memory);
}

TEST_F(TransportTest, CallsFromManyThreadsAtOnce) {
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::vector<int32_t> words = {t, i, t * 1000 + i};
                Echo reply = echo(binder.get(), words);
                if (reply.status != STATUS_OK || reply.words != words) wrong.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

struct PoolShape {
    const char* name;
    std::vector<std::string> args;
    int32_t serving;  // calls served at once, at most
};

void PrintTo(const PoolShape& shape, std::ostream* out) {
    *out << shape.name;
}

class PoolShapeTest : public TransportTest, public testing::WithParamInterface<PoolShape> {};

// More calls at once than the pool may serve: every one is answered, and no more run at
// once than the pool's maximum (plus a thread that joined the pool), each of which serves.
TEST_P(PoolShapeTest, ServesEveryCallWithinItsMaximum) {
    auto server = startServer(GetParam().args);
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            ndk::ScopedAParcel out;
            const binder_status_t rc = call(
                    binder.get(), probe::kSleep, [](AParcel* in) { AParcel_writeInt32(in, 100); },
                    &out);
            failed += rc != STATUS_OK;
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(failed.load(), 0);
    ndk::ScopedAParcel out;
    ASSERT_EQ(call(binder.get(), probe::kPeak, nullptr, &out), STATUS_OK);
    int32_t peak = -1;
    AParcel_readInt32(out.get(), &peak);
    EXPECT_EQ(peak, GetParam().serving);
}

INSTANTIATE_TEST_SUITE_P(
        Pools, PoolShapeTest,
        testing::Values(PoolShape{"oneThread", {"--max-threads", "1"}, 1},
                        PoolShape{"threeThreads", {"--max-threads", "3"}, 3},
                        PoolShape{"twoAndJoined", {"--max-threads", "2", "--join"}, 3}),
        [](const testing::TestParamInfo<PoolShape>& info) { return info.param.name; });

TEST_F(TransportTest, ServerKnowsTheCallerByTheConnection) {
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    ndk::ScopedAParcel out;
    ASSERT_EQ(call(binder.get(), probe::kWho, nullptr, &out), STATUS_OK);
    int32_t pid = 0;
    int32_t uid = 0;
    int32_t pidfdPid = 0;
    AParcel_readInt32(out.get(), &pid);
    AParcel_readInt32(out.get(), &uid);
    AParcel_readInt32(out.get(), &pidfdPid);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(static_cast<uid_t>(uid), geteuid());
    EXPECT_EQ(pidfdPid, getpid());
    // Outside a transaction, a process is its own caller.
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
    EXPECT_EQ(AIBinder_getCallingUid(), getuid());
}

TEST_F(TransportTest, ServerDeathInTheMiddleOfACallIsADeadObject) {
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(call(binder.get(), probe::kDie), STATUS_DEAD_OBJECT);
    EXPECT_EQ(server->wait(10s), 3);
    EXPECT_FALSE(AIBinder_isAlive(binder.get()));
    EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_DEAD_OBJECT);
    EXPECT_EQ(echo(binder.get(), {1}).status, STATUS_DEAD_OBJECT);
}

TEST_F(TransportTest, HungServerBlocksTheCallUntilItAnswers) {
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    ASSERT_TRUE(server->pause(10s));
    std::atomic<bool> done{false};
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::thread caller([&] {
        status = echo(binder.get(), {42}).status;
        done.store(true);
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(done.load()) << "the call waits for the stopped server";
    server->signal(SIGCONT);
    caller.join();
    EXPECT_EQ(status, STATUS_OK);
}

// A stopped server that dies fails the waiting call, and a later call, without SIGPIPE
// (which would end this process).
TEST_F(TransportTest, HungServerThatDiesFailsTheCall) {
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    ASSERT_EQ(echo(binder.get(), {1}).status, STATUS_OK);
    ASSERT_TRUE(server->pause(10s));
    std::atomic<bool> done{false};
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::thread caller([&] {
        status = echo(binder.get(), std::vector<int32_t>(1000, 5)).status;
        done.store(true);
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done.load());
    server->stop(SIGKILL, 10s);
    caller.join();
    EXPECT_EQ(status, STATUS_DEAD_OBJECT);
    EXPECT_FALSE(AIBinder_isAlive(binder.get()));
    EXPECT_EQ(lookup().get(), nullptr);
}

TEST_F(TransportTest, RestartedServiceIsANewObject) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "first server killed" : "first server stopped");
        auto first = startServer();
        ndk::SpAIBinder old = lookup();
        ASSERT_NE(old.get(), nullptr);
        if (killed) {
            first->stop(SIGKILL, 10s);
        } else {
            first->closeInput();
            EXPECT_EQ(first->wait(10s), 0);
        }
        auto second = startServer();
        // The same name now leads to another server instance: the old binder is dead.
        EXPECT_EQ(serverPid(old.get()), -1);
        EXPECT_FALSE(AIBinder_isAlive(old.get()));
        ndk::SpAIBinder fresh = lookup();
        ASSERT_NE(fresh.get(), nullptr);
        EXPECT_EQ(serverPid(fresh.get()), second->pid());
        second->closeInput();
        EXPECT_EQ(second->wait(10s), 0);
    }
}

// A binder whose server died or was replaced is known dead without a call: its kept
// connection was closed, or the name's socket file is another.
TEST_F(TransportTest, DeadServerIsKnownLocally) {
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "another server took the name" : "the server is gone");
        auto first = startServer();
        ndk::SpAIBinder old = lookup();
        ASSERT_NE(old.get(), nullptr);
        EXPECT_EQ(serverPid(old.get()), first->pid());  // a kept connection of its own
        EXPECT_TRUE(AIBinder_isAlive(old.get()));
        EXPECT_TRUE(AIBinder_isAlive(old.get())) << "asking changes nothing";
        first->stop(SIGKILL, 10s);
        std::unique_ptr<Process> second;
        if (restarted) second = startServer();
        EXPECT_TRUE(eventually([&] { return !AIBinder_isAlive(old.get()); }, 5000ms));
        if (second != nullptr) {
            second->closeInput();
            EXPECT_EQ(second->wait(10s), 0);
        }
    }
}

// A lookup made again while the kept connection that made the last one stays open is
// answered here; whatever changes behind the name ends that connection or the socket
// file, and the next lookup asks the server.
TEST_F(TransportTest, RepeatedLookupSeesWhatChangedBehindTheName) {
    struct Case {
        const char* change;  // a command to the server, or "kill"
        bool served;         // whether the name is served after it
    };
    for (const Case& c : {Case{"remove", false}, Case{"replace", true}, Case{"kill", false}}) {
        SCOPED_TRACE(c.change);
        auto server = startServer();
        ndk::SpAIBinder before = lookup();
        ASSERT_NE(before.get(), nullptr);
        ASSERT_EQ(echo(before.get(), {1}).status, STATUS_OK);
        ASSERT_NE(lookup().get(), nullptr);
        if (std::string(c.change) == "kill") {
            server->stop(SIGKILL, 10s);
        } else {
            ASSERT_EQ(server->ask(c.change, 10s).value_or("(nothing)"), "done 0");
        }
        ndk::SpAIBinder after = lookup();
        EXPECT_EQ(after.get() != nullptr, c.served);
        if (after.get() != nullptr) {
            EXPECT_EQ(echo(after.get(), {2}).status, STATUS_OK);
            EXPECT_EQ(serverPid(after.get()), server->pid());
        }
        // The binder found before is of the object that is gone.
        EXPECT_EQ(echo(before.get(), {3}).status, STATUS_DEAD_OBJECT);
    }
}

// A name served again after a pause is found again, on a new socket file.
TEST_F(TransportTest, NameServedAgainIsFoundAgain) {
    auto server = startServer();
    ndk::SpAIBinder first = lookup();
    ASSERT_NE(first.get(), nullptr);
    ASSERT_EQ(echo(first.get(), {1}).status, STATUS_OK);
    ASSERT_EQ(server->ask("remove", 10s).value_or("(nothing)"), "done 0");
    EXPECT_EQ(lookup().get(), nullptr);
    ASSERT_EQ(server->ask("add", 10s).value_or("(nothing)"), "done 0");
    ndk::SpAIBinder again = lookup();
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(echo(again.get(), {2}).status, STATUS_OK);
    EXPECT_EQ(echo(first.get(), {3}).status, STATUS_DEAD_OBJECT);
}

// A stopped server still holds the name: the lookup is answered without it, and the call
// waits for it as any call does.
TEST_F(TransportTest, StoppedServerIsFoundWithoutAskingIt) {
    auto server = startServer();
    ndk::SpAIBinder first = lookup();
    ASSERT_NE(first.get(), nullptr);
    ASSERT_EQ(echo(first.get(), {1}).status, STATUS_OK);
    ASSERT_TRUE(server->pause(10s));
    EXPECT_NE(lookup().get(), nullptr);
    server->signal(SIGCONT);
    EXPECT_EQ(echo(lookup().get(), {2}).status, STATUS_OK);
}

TEST_F(TransportTest, OnlyOneProcessServesAName) {
    auto first = startServer();
    auto second = startServer({}, {}, "failed -5");
    EXPECT_EQ(second->wait(10s), 1);
    EXPECT_NE(second->errText().find("another process serves it"), std::string::npos)
            << second->errText();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(serverPid(binder.get()), first->pid());
}

TEST_F(TransportTest, ServiceRegisteredBeforeThePoolStartsIsServedOnceItStarts) {
    auto server = startServer({"--register-first"});
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(serverPid(binder.get()), server->pid());
}

// Threads of this process, as the kernel lists them.
int threadCount() {
    int threads = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            threads += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return threads;
}

TEST_F(TransportTest, ProcessWithoutThreadPoolServesNothing) {
    // Counted rather than assumed to be one: an emulator (qemu-user) may add its own.
    const int threadsBefore = threadCount();
    auto server = startServer({"--no-pool"});
    EXPECT_EQ(lookup().get(), nullptr);
    struct stat st {};
    EXPECT_NE(lstat(socketPath().c_str(), &st), 0);

    // Nor does this process: a registration here stays here, with no thread and no socket.
    static AIBinder_Class* clazz =
            AIBinder_Class_define("kesu.test.ILocal", nullptr, nullptr, nullptr);
    ndk::SpAIBinder local(AIBinder_new(clazz, nullptr));
    ASSERT_EQ(AServiceManager_addService(local.get(), "kesu.test.ILocal/default"), EX_NONE);
    ndk::SpAIBinder found(AServiceManager_checkService("kesu.test.ILocal/default"));
    EXPECT_EQ(found.get(), local.get());
    EXPECT_FALSE(AIBinder_isRemote(found.get()));
    EXPECT_NE(lstat((binderSocketDir() + "/kesu.test.ILocal@default").c_str(), &st), 0);
    EXPECT_EQ(threadCount(), threadsBefore) << "no thread started to serve it";
    kesu_binder_removeService("kesu.test.ILocal/default");
}

TEST_F(TransportTest, SocketFolderIsPrivate) {
    auto server = startServer();
    struct stat st {};
    ASSERT_EQ(stat(binderSocketDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(TransportTest, InstanceNamesStayInTheirFolder) {
    for (const char* name : {"../escape", "/absolute", ".hidden", "a b", "x@y", "tab\there", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(AServiceManager_checkService(name), nullptr);
        auto server = startServer({"--instance", name}, {}, "failed -5");
        EXPECT_EQ(server->wait(10s), 1);
    }
    auto tooLong = startServer({"--instance", std::string(81, 'n')}, {}, "failed -5");
    // A '/' becomes '@': even "../" parts stay one name inside the folder.
    auto dotted = startServer({"--instance", "a/../../b"});
    struct stat st {};
    EXPECT_EQ(lstat((binderSocketDir() + "/a@..@..@b").c_str(), &st), 0);
    EXPECT_NE(lstat((deviceDir() + "/b").c_str(), &st), 0);
    ndk::SpAIBinder binder(AServiceManager_checkService("a/../../b"));
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(serverPid(binder.get()), dotted->pid());
}

TEST_F(TransportTest, DeviceDirectoryTooLongForASocketAddress) {
    const std::string device = deviceDir() + "/" + std::string(90, 'd');
    ASSERT_GT(socketPath(device).size(), sizeof(sockaddr_un::sun_path));
    setenv("KESU_DEVICE_DIR", device.c_str(), 1);
    auto server = startServer({}, {{"KESU_DEVICE_DIR", device}});
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(echo(binder.get(), {9}).words, std::vector<int32_t>{9});
    setenv("KESU_DEVICE_DIR", deviceDir().c_str(), 1);
}

TEST_F(TransportTest, UnknownCodesAndOversizedFramesFailOnlyThatCall) {
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(call(binder.get(), probe::kServerPid + 100), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(call(binder.get(), 0), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(call(binder.get(), kInterfaceCode), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(echo(binder.get(), std::vector<int32_t>(300'000, 1)).status,
              STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(echo(binder.get(), {}, std::vector<int>(17, 0)).status, STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(call(binder.get(), probe::kBigReply), STATUS_FAILED_TRANSACTION);
    EXPECT_TRUE(AIBinder_isAlive(binder.get()));
    EXPECT_EQ(serverPid(binder.get()), server->pid());
}

struct BadFrame {
    const char* name;
    std::function<void(RawConnection&)> send;
    const char* reason;
};

WireHeader request(uint32_t dataLength = 0, uint32_t fdCount = 0) {
    WireHeader h;
    h.code = kInterfaceCode;
    h.dataLength = dataLength;
    h.fdCount = fdCount;
    return h;
}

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
