// cameralogd under faults of its world: signals, a file size limit, a planted link, a
// quiet process followed live, a stop, a removed folder, the folder limit under a busy
// process, a descriptor limit under eight processes, a forged buffer and one taken from its
// holder, a restart that takes back the buffers an earlier run handed out, and clients it
// cannot see. Every saved line is parsed and every numbered message counted: none lost
// where nothing had to be, none twice, none torn.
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

namespace kesu::test {
namespace {

using ::aidl::vendor::kesu::hardware::camera::cameralog::CameraLogBuffer;
using ::aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem;

std::shared_ptr<ICameraLogSystem> connect() {
    const std::string name = std::string(ICameraLogSystem::descriptor) + "/default";
    return ICameraLogSystem::fromBinder(
            ndk::SpAIBinder(AServiceManager_checkService(name.c_str())));
}

std::string statePath() {
    return deviceDir() + "/cameralogd.state";
}

// Bytes of `pid`'s buffers that the state record counts as saved; -1 when it names none.
long recordedSaved(pid_t pid) {
    std::istringstream lines(readFile(statePath()));
    long saved = -1;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long dev = 0, ino = 0, start = 0;
        long holder = 0, bytes = 0, size = 0;
        if (sscanf(line.c_str(), "%llu %llu %ld %llu %ld %ld", &dev, &ino, &holder, &start, &bytes,
                   &size) == 6 &&
            holder == pid) {
            saved = std::max(saved, bytes);
        }
    }
    return saved;
}

// The messages of each label appear at most once each and in order; the labels in
// `complete` appear whole. No line of the file is broken.
struct Whole {
    std::string label;
    int count;
    int threads = 0;  // 0: messages of "LABEL m<i>"; else "LABEL t<k> m<i>" for k < threads
};

void expectSoundLog(pid_t pid, const std::vector<Whole>& complete) {
    const Sequences sequences = messageSequences(cameraLines(pid));
    for (const auto& entry : sequences) {
        const std::vector<int>& got = entry.second;
        for (size_t i = 1; i < got.size(); ++i) {
            ASSERT_LT(got[i - 1], got[i]) << entry.first.first << ": twice or out of order";
        }
    }
    for (const Whole& whole : complete) {
        if (whole.threads == 0) {
            EXPECT_TRUE(allInOrder(sequences, whole.label, -1, whole.count));
        }
        for (int t = 0; t < whole.threads; ++t)
            EXPECT_TRUE(allInOrder(sequences, whole.label, t, whole.count));
    }
}

// Waits until the file of `pid` holds `needle`: saves that a buffer request or the end of a
// process queued may lag a moment.
bool fileHolds(pid_t pid, const std::string& needle) {
    return eventually(
            [&] { return readFile(cameraLogPath(pid)).find(needle) != std::string::npos; }, 20s);
}

// ---- One camera process, a fault in the middle ----

struct World {
    std::vector<std::string> args;
    std::unique_ptr<Process> daemon;
    std::unique_ptr<Process> camera;
    // Labels whose every message must be saved; "before" and "after" (300 each) unless the
    // fault clears this.
    std::vector<Whole> complete = {{"before", 300}, {"after", 300}};
    // More camera processes, and what each must have saved in either log.
    std::vector<std::unique_ptr<Process>> others;
    std::vector<Whole> othersOnce;
    // Run once the daemon has stopped.
    std::function<void(World&)> finally;
    // Labels whose every message is saved once, in the camera log or in the main log (where
    // the library puts what it cannot record).
    std::vector<Whole> once;
};

struct FaultCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(World&)> fault;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

// Sets the soft file size limit of `pid`; the hard one stays, so that it can be lifted.
bool setFileSizeLimit(pid_t pid, rlim_t bytes) {
    struct rlimit limit {};
    if (prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
    limit.rlim_cur = bytes == RLIM_INFINITY ? limit.rlim_max : bytes;
    return prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

// The daemon goes; the test starts another one so that the camera process can go on.
void restart(World& world) {
    world.daemon = startDaemon(world.args);
    ASSERT_NE(world.daemon, nullptr);
}

// ---- Buffers handed back by a process they were not handed to ----

// The descriptor of `pid` that is a memory file of the service instance whose pid is
// `servicePid` ("/proc/PID/fd/N"), and that memory file's name; empty when it holds none.
std::pair<std::string, std::string> bufferOf(pid_t pid, pid_t servicePid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    const std::string lead = "/memfd:cameralog-" + std::to_string(servicePid) + "-";
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256];
        const ssize_t n = readlink((fds + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        const std::string link(target, static_cast<size_t>(n));
        if (link.rfind(lead, 0) == 0) {
            const size_t end = link.find(' ');
            return {fds + std::to_string(fd), link.substr(7, end - 7)};
        }
    }
    return {};
}

// Hands `fd` back to the running service as buffer 1 from this process; its refusal.
binder_exception_t handBackAsBuffer(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    CameraLogBuffer record;
    record.bufferId = 1;
    record.size = static_cast<int32_t>(st.st_size);
    record.fds.emplace_back(fd);
    std::shared_ptr<ICameraLogSystem> service = connect();
    EXPECT_NE(service, nullptr);
    if (service == nullptr) return EX_NONE;
    return service->setCameraLogBufferFilled(record).getExceptionCode();
}

// The daemon refused exactly one hand-back, for `why`; nothing was saved for this process.
void expectOneRefusal(Process& daemon, const std::string& why) {
    EXPECT_TRUE(daemon.waitForErr("refused a hand-back", 10s)) << daemon.errText();
    const std::string err = daemon.errText();
    size_t refusals = 0;
    for (size_t at = err.find("refused a hand-back"); at != std::string::npos;
         at = err.find("refused a hand-back", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 1u) << err;
    EXPECT_NE(err.find(why), std::string::npos) << err;
    struct stat st {};
    EXPECT_NE(stat(cameraLogPath(getpid()).c_str(), &st), 0) << "text saved for the sender";
}

const FaultCase kFaults[] = {
        {"HangupAndFileSizeSignalsLeaveItServing",
         {},
         [](World& w) {
             EXPECT_TRUE(w.daemon->signal(SIGHUP));
             EXPECT_TRUE(w.daemon->signal(SIGXFSZ));
             EXPECT_TRUE(w.daemon->waitForErr("SIGHUP ignored", 10s)) << w.daemon->errText();
             ASSERT_EQ(w.camera->ask("log mid 300", 20s), "ok");
             EXPECT_TRUE(w.daemon->running());
             w.complete.push_back({"mid", 300});
         }},
        {"ShortWritesLeaveWholeLinesAndSavingResumes",
         {"--buffer-size", "4096"},
         [](World& w) {
             ASSERT_TRUE(fileHolds(w.camera->pid(), "before m"));
             const auto size = static_cast<rlim_t>(readFile(cameraLogPath(w.camera->pid())).size());
             // A limit a few lines past what is there: the next appends end mid-line.
             ASSERT_TRUE(setFileSizeLimit(w.daemon->pid(), size + 3000));
             ASSERT_EQ(w.camera->ask("log mid 2000", 30s), "ok");
             EXPECT_TRUE(w.daemon->waitForErr("cannot write", 20s)) << w.daemon->errText();
             // A hand-back that could not be written is answered so that the library keeps
             // its buffer.
             EXPECT_TRUE(w.daemon->waitForErr("could not be saved", 20s)) << w.daemon->errText();
             // Read once no append runs: one that meets the limit ends mid-line until it
             // cuts the file back.
             const std::string text = settledFile(cameraLogPath(w.camera->pid()));
             EXPECT_LE(text.size(), size + 3000);
             ASSERT_FALSE(text.empty());
             EXPECT_EQ(text.back(), '\n');
             ASSERT_TRUE(setFileSizeLimit(w.daemon->pid(), RLIM_INFINITY));
             EXPECT_TRUE(w.daemon->running());
             // What the full file did not take went to the main log (the library kept
             // the buffers and logged there meanwhile): none lost.
             w.complete = {};
             w.once = {{"before", 300}, {"mid", 2000}, {"after", 300}};
         }},
        {"QuietProcessIsFollowedLive",
         {"--flush-ms", "100"},
         [](World& w) {
             ASSERT_EQ(w.camera->ask("log quiet 1", 20s), "ok");
             // The buffer is neither full nor handed back: only the live flush saves it.
             EXPECT_TRUE(fileHolds(w.camera->pid(), "quiet m0\n"));
             w.complete.push_back({"quiet", 1});
         }},
        {"QuietProcessIsFollowedQuicklyWhileItWrites",
         {"--flush-ms", "5000"},
         [](World& w) {
             // The first live flush finds text: the next ones come far sooner than 5 s.
             ASSERT_TRUE(fileHolds(w.camera->pid(), "before m299\n"));
             for (int i = 0; i < 3; ++i) {
                 ASSERT_EQ(w.camera->ask("log quiet" + std::to_string(i) + " 1", 20s), "ok");
                 const std::string line = "quiet" + std::to_string(i) + " m0\n";
                 EXPECT_TRUE(eventually(
                         [&] {
                             return readFile(cameraLogPath(w.camera->pid())).find(line) !=
                                    std::string::npos;
                         },
                         2s))
                         << line;
             }
         }},
        {"FlushesBetweenFastExchangesSaveEachLineOnce",
         {"--flush-ms", "1", "--buffer-size", "4096"},
         [](World& w) {
             ASSERT_EQ(w.camera->ask("threads 4 5000 0 flood", 120s), "ok");
             w.complete.push_back({"flood", 5000, 4});
         }},
        {"GracefulStopSavesTheLiveBuffer",
         {"--flush-ms", "0"},
         [](World& w) {
             EXPECT_EQ(w.daemon->stop(SIGTERM, 20s), 0);
             EXPECT_NE(w.daemon->errText().find("saved 1 held buffer(s)"), std::string::npos);
             expectSoundLog(w.camera->pid(), {{"before", 300}});
             restart(w);
             // Lines logged while no service ran are the library's to keep.
             w.complete = {{"before", 300}};
         }},
        {"RemovedSocketFolderEndsItWithStatus3AfterSaving",
         {"--flush-ms", "0"},
         [](World& w) {
             ASSERT_EQ(system(("rm -rf '" + binderSocketDir() + "'").c_str()), 0);
             EXPECT_EQ(w.daemon->wait(20s), 3) << w.daemon->errText();
             EXPECT_NE(w.daemon->errText().find("was gone"), std::string::npos)
                     << w.daemon->errText();
             expectSoundLog(w.camera->pid(), {{"before", 300}});
             restart(w);
             w.complete = {{"before", 300}};
         }},
        // ---- The folder and its descriptors ----
        {"FolderLimitKeepsTheNewestLines",
         {"--max-bytes", "8388608"},
         [](World& w) {
             ASSERT_EQ(w.camera->ask("threads 4 40000 0 flood", 120s), "ok");
             // The oldest lines went; "before" with them.
             w.complete = {{"after", 300}};
             w.finally = [](World& w) {
                 const std::string all = cameraLogText(w.camera->pid());
                 EXPECT_GE(all.size(), 8388608u * 3 / 4) << "most of the limit kept";
                 EXPECT_LE(all.size(), 8388608u);
                 const Sequences sequences = messageSequences(cameraLines(w.camera->pid()));
                 for (int t = 0; t < 4; ++t) {
                     auto it = sequences.find({"flood", t});
                     ASSERT_NE(it, sequences.end()) << "t" << t;
                     const std::vector<int>& got = it->second;
                     EXPECT_EQ(got.back(), 39999) << "t" << t << ": up to its last line";
                     for (size_t i = 1; i < got.size(); ++i) {
                         ASSERT_EQ(got[i], got[i - 1] + 1) << "t" << t << ": a hole";
                     }
                 }
                 EXPECT_NE(w.daemon->errText().find("removed"), std::string::npos);
                 EXPECT_NE(w.daemon->errText().find("pid " + std::to_string(w.camera->pid()) +
                                                    " pieces 0-"),
                           std::string::npos)
                         << "what went, in one line";
             };
         }},
        {"PlantedLinkSwallowsNothing",
         {"--flush-ms", "50"},
         [](World& w) {
             ASSERT_TRUE(fileHolds(w.camera->pid(), "before m299\n"));
             // The file moved out of the folder and a link to it put in its place.
             const std::string outside = deviceDir() + "/moved.log";
             const std::string path = cameraLogPath(w.camera->pid());
             ASSERT_EQ(rename(path.c_str(), outside.c_str()), 0);
             ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
             const std::string moved = readFile(outside);
             ASSERT_EQ(w.camera->ask("log mid 300", 20s), "ok");
             EXPECT_TRUE(w.daemon->waitForErr("refusing", 20s)) << w.daemon->errText();
             w.complete = {{"mid", 300}, {"after", 300}};
             w.finally = [outside, moved](World&) {
                 EXPECT_EQ(readFile(outside), moved) << "nothing through the link";
             };
         }},
        {"DescriptorLimitLosesNoLine",
         {"--buffer-size", "16384"},
         [](World& w) {
             for (int i = 0; i < 7; ++i) {
                 w.others.push_back(startCamera());
                 ASSERT_NE(w.others.back(), nullptr);
                 ASSERT_EQ(w.others.back()->ask("redirect", 20s), "ok");
             }
             // 24 descriptors for the daemon and its 8 camera processes: fewer than they
             // hold already, so that every descriptor it opens from now on is one that
             // another gave back.
             struct rlimit limit = {24, 24};
             ASSERT_EQ(prlimit(w.daemon->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
             for (auto& other : w.others)
                 other->send("log crowd 3000");
             ASSERT_EQ(w.camera->ask("log crowd 3000", 120s), "ok");
             for (auto& other : w.others)
                 ASSERT_EQ(other->readLine(120s), "ok");
             w.complete = {};
             w.once = {{"before", 300}, {"crowd", 3000}, {"after", 300}};
             w.othersOnce = {{"crowd", 3000}};
         }},
        {"ForgedBufferIsRefusedAndSavesNothing",
         {},
         [](World& w) {
             // A sealed memory file named as the service names its buffers, as if an earlier
             // run had made it, holding 128 MiB of camera log lines.
             const std::string name = "cameralog-" + std::to_string(w.daemon->pid()) + "-1";
             const int memory = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
             ASSERT_GE(memory, 0);
             std::string chunk;
             while (chunk.size() < (1u << 20) - 100)
                 chunk += "2026-12-22 19:00:00.000000 " + std::to_string(getpid()) +
                          " 1 I E2E: forged m0\n";
             chunk.resize(1u << 20, '\n');
             for (int i = 0; i < 128; ++i)
                 ASSERT_EQ(write(memory, chunk.data(), chunk.size()),
                           static_cast<ssize_t>(chunk.size()));
             ASSERT_EQ(fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
             EXPECT_EQ(handBackAsBuffer(memory), EX_ILLEGAL_ARGUMENT);
             close(memory);
             expectOneRefusal(*w.daemon, "no earlier run handed out that buffer");
         }},
        {"TakenBufferIsRefusedAndTheHolderKeepsIt",
         // Small buffers: a full one that the library cannot hand back stays held until its
         // next re-check finds the new run.
         {"--flush-ms", "0", "--buffer-size", "4096"},
         [](World& w) {
             // The camera process holds a buffer of a run that is killed; this process, of
             // the same user, takes it through /proc and hands it to the next run.
             const pid_t killed = w.daemon->pid();
             w.daemon->stop(SIGKILL, 20s);
             restart(w);
             const auto taken = bufferOf(w.camera->pid(), killed);
             ASSERT_FALSE(taken.first.empty()) << "the camera process holds no buffer";
             const int fd = open(taken.first.c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(fd, 0) << strerror(errno);
             EXPECT_EQ(handBackAsBuffer(fd), EX_SECURITY);
             close(fd);
             expectOneRefusal(*w.daemon, "another process holds it");
             // The holder's re-checks (every thousandth line) find the new run, and it hands
             // the buffer back itself: its text is saved once, under its own pid. Lines that
             // find its buffer full meanwhile go to the main log.
             ASSERT_EQ(w.camera->ask("log mid 2500", 20s), "ok");
             w.once.push_back({"mid", 2500});
         }},
};

class DaemonFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(DaemonFaultTest, EveryLineSavedOnceAndWhole) {
    World world;
    world.args = GetParam().args;
    world.daemon = startDaemon(world.args);
    ASSERT_NE(world.daemon, nullptr);
    world.camera = startCamera();
    ASSERT_NE(world.camera, nullptr);
    ASSERT_EQ(world.camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(world.camera->ask("log before 300", 20s), "ok");

    GetParam().fault(world);
    if (HasFatalFailure()) return;

    EXPECT_EQ(world.camera->ask("refresh", 20s), "status 1");
    ASSERT_EQ(world.camera->ask("log after 300", 20s), "ok");
    ASSERT_EQ(world.camera->ask("unredirect", 20s), "ok");
    world.camera->send("exit");
    EXPECT_EQ(world.camera->wait(20s), 0);
    for (auto& other : world.others) {
        ASSERT_EQ(other->ask("unredirect", 20s), "ok");
        other->send("exit");
        EXPECT_EQ(other->wait(20s), 0);
    }
    // A stop writes out everything queued.
    EXPECT_EQ(world.daemon->stop(SIGTERM, 20s), 0) << world.daemon->errText();
    expectSoundLog(world.camera->pid(), world.complete);
    if (!world.once.empty() || !world.othersOnce.empty()) {
        std::vector<std::string> torn;
        const MainLogLines mainLines = mainLogLines(&torn);
        EXPECT_EQ(torn, std::vector<std::string>{});
        const Found found = findLines(world.camera->pid(), mainLines);
        for (const Whole& whole : world.once)
            EXPECT_TRUE(eachOnce(found, whole.label, -1, whole.count));
        for (auto& other : world.others) {
            const Found theirs = findLines(other->pid(), mainLines);
            for (const Whole& whole : world.othersOnce)
                EXPECT_TRUE(eachOnce(theirs, whole.label, -1, whole.count)) << other->pid();
        }
    }
    if (world.finally) world.finally(world);
    if (HasFailure()) {
        std::cout << "cameralogd's log:\n"
                  << world.daemon->errText() << "main log:\n"
                  << readFile(mainLogPath()).substr(0, 3000);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, DaemonFaultTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             return info.param.name;
                         });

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

// A bad state record is reported and ignored: the hand-back then saves all of the text.
TEST(RestartHandOver, BadStateFileIsIgnoredWithALine) {
    ASSERT_EQ(system(("printf 'cameralogd-state 1\\n1 2 x 4 5\\nend\\n' > '" + statePath() + "'")
                             .c_str()),
              0);
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    EXPECT_TRUE(daemon->waitForErr("ignoring the state file", 10s)) << daemon->errText();
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
    EXPECT_EQ(readFile(statePath()), "");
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
    EXPECT_NE(stat((deviceDir() + "/cameralog/cameralog-0.log").c_str(), &st), 0);
}

}  // namespace
}  // namespace kesu::test
