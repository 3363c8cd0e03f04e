// The binder stand-in between processes: a probe service served by another process and
// called from this one, as a camera process calls the camera log service: calls, the
// server's lifetime, lookups and the socket folder.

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
    std::atomic<int> callerTid{0};
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::thread caller([&] {
        callerTid.store(gettid());
        status = echo(binder.get(), {42}).status;
        done.store(true);
    });
    // Until the call waits for the reply (in poll), however long the caller takes to get
    // there on a busy machine.
    EXPECT_TRUE(eventually(
            [&] { return callerTid.load() != 0 && threadSleepsIn(callerTid.load(), "poll"); },
            20s));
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
    std::atomic<int> callerTid{0};
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::thread caller([&] {
        callerTid.store(gettid());
        status = echo(binder.get(), std::vector<int32_t>(1000, 5)).status;
        done.store(true);
    });
    // Until the request is sent and the call waits for the reply (in poll).
    EXPECT_TRUE(eventually(
            [&] { return callerTid.load() != 0 && threadSleepsIn(callerTid.load(), "poll"); },
            20s));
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

}  // namespace
}  // namespace kesu::test
