// The binder stand-in between processes: a probe service served by another process and
// called from this one, as a camera process calls the camera log service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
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
#include "wire_header.h"

namespace kesu::test {
namespace {

using namespace std::chrono_literals;
namespace probe = kesu::test::probe;

std::string socketPath(const std::string& device = deviceDir()) {
    return device + "/binder/kesu.test.IProbe@default";
}

struct Echo {
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::vector<int32_t> words;
    std::vector<ndk::ScopedFileDescriptor> fds;
};

class TransportTest : public testing::Test {
  protected:
    // Starts a probe server and waits until it serves.
    std::unique_ptr<Process> startServer(const std::vector<std::string>& args = {},
                                         const Process::Env& env = {},
                                         const char* expect = "ready") {
        std::vector<std::string> argv = {binDir() + "/probe_server"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string err = deviceDir() + "/server-" + std::to_string(++mServers) + ".err";
        auto server = Process::start(argv, err, env);
        EXPECT_NE(server, nullptr);
        if (server == nullptr) return nullptr;
        EXPECT_EQ(server->readLine(20s).value_or("(nothing)"), expect) << server->errText();
        return server;
    }

    static ndk::SpAIBinder lookup() {
        return ndk::SpAIBinder(AServiceManager_checkService(probe::kInstance));
    }

    static binder_status_t call(AIBinder* binder, transaction_code_t code,
                                const std::function<void(AParcel*)>& write, ndk::ScopedAParcel* out,
                                binder_flags_t flags = 0) {
        ndk::ScopedAParcel in;
        binder_status_t rc = AIBinder_prepareTransaction(binder, in.getR());
        if (rc != STATUS_OK) return rc;
        if (write) write(in.get());
        return AIBinder_transact(binder, code, in.getR(), out->getR(), flags);
    }

    static binder_status_t call(AIBinder* binder, transaction_code_t code) {
        ndk::ScopedAParcel out;
        return call(binder, code, nullptr, &out);
    }

    static Echo echo(AIBinder* binder, const std::vector<int32_t>& words,
                     const std::vector<int>& fds = {}) {
        Echo result;
        ndk::ScopedAParcel out;
        result.status = call(
                binder, probe::kEcho,
                [&](AParcel* in) {
                    AParcel_writeInt32(in, static_cast<int32_t>(words.size()));
                    for (int32_t w : words)
                        AParcel_writeInt32(in, w);
                    AParcel_writeInt32(in, static_cast<int32_t>(fds.size()));
                    for (int fd : fds)
                        AParcel_writeParcelFileDescriptor(in, fd);
                },
                &out);
        if (result.status != STATUS_OK) return result;
        int32_t count = 0;
        AParcel_readInt32(out.get(), &count);
        result.words.resize(static_cast<size_t>(count));
        for (int32_t& w : result.words)
            AParcel_readInt32(out.get(), &w);
        AParcel_readInt32(out.get(), &count);
        for (int32_t i = 0; i < count; ++i) {
            int fd = -1;
            AParcel_readParcelFileDescriptor(out.get(), &fd);
            result.fds.emplace_back(fd);
        }
        return result;
    }

    static int32_t serverPid(AIBinder* binder) {
        ndk::ScopedAParcel out;
        int32_t pid = -1;
        if (call(binder, probe::kServerPid, nullptr, &out) == STATUS_OK) {
            AParcel_readInt32(out.get(), &pid);
        }
        return pid;
    }

    int mServers = 0;
};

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

// A large request to a stopped server fills the socket and blocks in the middle of
// sending; the server's death then fails the call instead of raising SIGPIPE.
TEST_F(TransportTest, HungServerThatDiesFailsTheCallWithoutSignal) {
    auto server = startServer();
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    ASSERT_TRUE(server->pause(10s));
    std::atomic<bool> done{false};
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    std::thread caller([&] {
        status = echo(binder.get(), std::vector<int32_t>(200'000, 5)).status;
        done.store(true);
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done.load());
    server->stop(SIGKILL, 10s);
    caller.join();
    EXPECT_EQ(status, STATUS_DEAD_OBJECT);
    EXPECT_FALSE(AIBinder_isAlive(binder.get()));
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
    EXPECT_NE(lstat((deviceDir() + "/binder/kesu.test.ILocal@default").c_str(), &st), 0);
    EXPECT_EQ(threadCount(), threadsBefore) << "no thread started to serve it";
    kesu_binder_removeService("kesu.test.ILocal/default");
}

TEST_F(TransportTest, SocketFolderIsPrivate) {
    auto server = startServer();
    struct stat st {};
    ASSERT_EQ(stat((deviceDir() + "/binder").c_str(), &st), 0);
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
    EXPECT_EQ(lstat((deviceDir() + "/binder/a@..@..@b").c_str(), &st), 0);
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
                        BadFrame{"tooLong",
                                 header([](WireHeader& h) { h.dataLength = (1u << 20) + 1; }),
                                 "data too long (1048577)"},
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

TEST_F(TransportTest, SilentConnectionsHoldUpNobody) {
    auto server = startServer();
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<RawConnection>(socketPath()));
        if (i % 2 == 0) {
            WireHeader h = request(64);
            silent.back()->send(&h, sizeof(h));  // and then nothing
        }
    }
    ndk::SpAIBinder binder = lookup();
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(echo(binder.get(), {1, 2}).words, (std::vector<int32_t>{1, 2}));
}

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
    chmod((deviceDir() + "/binder").c_str(), 0711);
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
