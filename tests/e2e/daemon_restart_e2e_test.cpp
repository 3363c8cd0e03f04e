// cameralogd and what it finds when it starts or is called: a link planted under a
// process's file name, buffers that an earlier run handed out and this run takes back once,
// a bad state file, and a client whose pid it cannot see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <sstream>

#include <android/binder_manager.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

#include "e2e_support.h"
#include "fixtures/test_env.h"

#include "daemon_fault_support.h"

namespace kesu::test {
namespace {

// A link planted under the name of a process's file is refused; the file it links to
// stays untouched.
TEST(DaemonFiles, PlantedHardLinkIsRefused) {
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    const std::string outside = deviceDir() + "/outside.txt";
    {
        std::FILE* f = std::fopen(outside.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    ASSERT_EQ(link(outside.c_str(), cameraLogPath(camera->pid()).c_str()), 0);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log before 300", 20s), "ok");
    ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    EXPECT_TRUE(daemon->waitForErr("more than one link", 20s)) << daemon->errText();
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
    EXPECT_EQ(readFile(outside), "");
}

// ---- A holder that outlives the service: this test process, speaking the interface ----

// A buffer held by this process, written as the library writes it.
class Holder {
  public:
    bool get(const std::shared_ptr<ICameraLogSystem>& service) {
        if (service == nullptr || !service->getCameraLogBuffer(&mRecord).isOk() ||
            mRecord.fds.empty()) {
            return false;
        }
        void* data = mmap(nullptr, static_cast<size_t>(mRecord.size), PROT_READ | PROT_WRITE,
                          MAP_SHARED, mRecord.fds[0].get(), 0);
        if (data == MAP_FAILED) return false;
        mData = static_cast<char*>(data);
        return true;
    }
    ~Holder() {
        if (mData != nullptr) munmap(mData, static_cast<size_t>(mRecord.size));
    }
    // "LABEL m<i>" for i in [from, to), one camera log line each.
    void write(const std::string& label, int from, int to) {
        const auto tid = static_cast<int>(syscall(SYS_gettid));
        for (int i = from; i < to; ++i) {
            char line[160];
            const int n =
                    snprintf(line, sizeof(line), "2026-12-22 19:00:00.%06d %5d %5d I E2E: %s m%d\n",
                             i, static_cast<int>(getpid()), tid, label.c_str(), i);
            ASSERT_LT(mOffset + n, mRecord.size);
            memcpy(mData + mOffset, line, static_cast<size_t>(n));
            mOffset += n;
        }
    }
    ndk::ScopedAStatus handBack(const std::shared_ptr<ICameraLogSystem>& service) {
        munmap(mData, static_cast<size_t>(mRecord.size));
        mData = nullptr;
        return service->setCameraLogBufferFilled(mRecord);
    }

  private:
    CameraLogBuffer mRecord;
    char* mData = nullptr;
    int mOffset = 0;
};

struct RestartCase {
    const char* name;
    int signo;
    const char* flushMs;
};

void PrintTo(const RestartCase& c, std::ostream* out) {
    *out << c.name;
}

class RestartHandOverTest : public testing::TestWithParam<RestartCase> {};

// The holder writes, the service ends, the holder writes on, a new service starts and
// takes the buffer back: every line once, whether the first run saved and recorded part
// of it (a stop, or a flush before a kill) or nothing.
TEST_P(RestartHandOverTest, NextRunSavesTheRestOnce) {
    const std::vector<std::string> args = {"--flush-ms", GetParam().flushMs};
    auto daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    Holder holder;
    ASSERT_TRUE(holder.get(connect()));
    holder.write("held", 0, 100);
    if (std::string(GetParam().flushMs) != "0") {
        ASSERT_TRUE(fileHolds(getpid(), "held m99\n"));
        ASSERT_TRUE(eventually([] { return recordedSaved(getpid()) > 0; }, 20s));
    }
    daemon->stop(GetParam().signo, 20s);
    if (GetParam().signo == SIGTERM) {
        EXPECT_NE(readFile(statePath()).find(" " + std::to_string(getpid()) + " "),
                  std::string::npos)
                << "the stop recorded what it saved";
    }
    holder.write("held", 100, 200);

    daemon = startDaemon(args);
    ASSERT_NE(daemon, nullptr);
    std::shared_ptr<ICameraLogSystem> service = connect();
    ASSERT_NE(service, nullptr);
    ndk::ScopedAStatus status = holder.handBack(service);
    EXPECT_TRUE(status.isOk()) << (status.getMessage() ? status.getMessage() : "");
    EXPECT_TRUE(fileHolds(getpid(), "held m199\n")) << daemon->errText();
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
    expectSoundLog(getpid(), {{"held", 200}});
    EXPECT_EQ(readFile(statePath()), "") << "nothing left to record";
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartHandOverTest,
                         testing::Values(RestartCase{"StopRecorded", SIGTERM, "0"},
                                         RestartCase{"StopAfterFlushes", SIGTERM, "50"},
                                         RestartCase{"KillWithNothingSaved", SIGKILL, "0"},
                                         RestartCase{"KillAfterARecordedFlush", SIGKILL, "50"}),
                         [](const testing::TestParamInfo<RestartCase>& info) {
                             return info.param.name;
                         });

// A buffer of an earlier run comes back once; a second time it is refused, and so is a
// memory file that no service made.
TEST(RestartHandOver, BufferOfAnEarlierRunIsTakenBackOnce) {
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    Holder holder;
    ASSERT_TRUE(holder.get(connect()));
    daemon->stop(SIGKILL, 20s);
    daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    std::shared_ptr<ICameraLogSystem> service = connect();
    ASSERT_NE(service, nullptr);
    holder.write("once", 0, 10);
    // The record keeps its descriptor: hand it back twice.
    EXPECT_TRUE(holder.handBack(service).isOk());
    EXPECT_EQ(holder.handBack(service).getExceptionCode(), EX_ILLEGAL_ARGUMENT);
    EXPECT_TRUE(daemon->waitForErr("taken back already", 10s)) << daemon->errText();
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
    expectSoundLog(getpid(), {{"once", 10}});
}

// A second service on the same folder is refused and leaves the first one's record alone.
TEST(RestartHandOver, RefusedSecondServiceLeavesTheRecordAlone) {
    auto daemon = startDaemon({"--flush-ms", "20"});
    ASSERT_NE(daemon, nullptr);
    Holder holder;
    ASSERT_TRUE(holder.get(connect()));
    holder.write("held", 0, 10);
    ASSERT_TRUE(eventually([] { return recordedSaved(getpid()) > 0; }, 20s));
    // The first one rewrites it only when what it saved changes: after the first flush.
    struct stat before {};
    ASSERT_EQ(stat(statePath().c_str(), &before), 0);
    auto second = Process::start({binDir() + "/cameralogd"}, deviceDir() + "/second.err");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->wait(20s), 1);
    struct stat after {};
    ASSERT_EQ(stat(statePath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not written again";
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
}

// A bad state record is reported and ignored, and its line says what that means: an
// earlier run's buffer can no longer be told from a forged one, so its hand-back is
// refused and saves nothing.
TEST(RestartHandOver, BadStateFileIsIgnoredWithALine) {
    auto first = startDaemon();
    ASSERT_NE(first, nullptr);
    Holder holder;
    ASSERT_TRUE(holder.get(connect()));
    EXPECT_EQ(first->stop(SIGKILL, 20s), 128 + SIGKILL);
    ASSERT_EQ(system(("printf 'cameralogd-state 1\\n1 2 x 4 5\\nend\\n' > '" + statePath() + "'")
                             .c_str()),
              0);
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    EXPECT_TRUE(daemon->waitForErr("ignoring the state file", 10s)) << daemon->errText();
    EXPECT_NE(daemon->errText().find("hand-backs of buffers that the last run handed out are "
                                     "refused"),
              std::string::npos)
            << daemon->errText();
    holder.write("held", 0, 10);
    EXPECT_FALSE(holder.handBack(connect()).isOk());
    EXPECT_TRUE(daemon->waitForErr("no earlier run handed out that buffer", 10s))
            << daemon->errText();
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
    EXPECT_EQ(readFile(statePath()), "");
    EXPECT_EQ(readFile(cameraLogPath(getpid())).find("held m0"), std::string::npos);
}

// A service in a pid namespace of its own sees its clients as pid 0: it refuses them, and
// the camera process keeps logging to the main log.
TEST(DaemonAttribution, ClientWhosePidItCannotSeeIsRefused) {
    std::vector<std::string> argv = {"/usr/bin/unshare"};
    if (geteuid() != 0) {
        argv.push_back("--user");
        argv.push_back("--map-root-user");
    }
    for (const char* a : {"--pid", "--fork", "--kill-child"})
        argv.push_back(a);
    std::string probe;
    for (const std::string& a : argv)
        probe += a + " ";
    if (access(argv[0].c_str(), X_OK) != 0 || system((probe + "true 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no pid namespaces here";
    }
    argv.push_back(binDir() + "/cameralogd");
    auto daemon = Process::start(argv, deviceDir() + "/namespaced.err");
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(daemon->waitForErr("cameralogd: ready\n", 20s)) << daemon->errText();
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->ask("refresh", 20s), "status -1");
    EXPECT_TRUE(daemon->waitForErr("whose pid this service cannot see", 10s)) << daemon->errText();
    struct stat st {};
    EXPECT_NE(stat(cameraLogPath(0).c_str(), &st), 0);
}

// Started with a soft descriptor limit below its hard one (as a shell's default is), the
// daemon raises the soft limit to the hard one before it serves.
TEST(DaemonDescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves no room below it";
    struct rlimit low = {256, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::unique_ptr<Process> daemon = startDaemon();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_NE(daemon, nullptr);
    struct rlimit seen {};
    ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
    EXPECT_EQ(seen.rlim_cur, old.rlim_max);
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
}

}  // namespace
}  // namespace kesu::test
