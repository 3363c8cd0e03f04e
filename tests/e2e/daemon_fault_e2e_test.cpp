// cameralogd under faults of its world: signals, a file size limit, a quiet process
// followed live, a stop, a removed folder, the folder limit under a busy process, a
// descriptor limit under eight processes, restarts, a forged buffer and one taken from its
// holder. Every saved line is parsed and every numbered message counted: none lost where
// nothing had to be, none twice, none torn. (What cameralogd finds when it starts or is
// called is in daemon_restart_e2e_test.cpp.)
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <android/binder_manager.h>
#include <kesu/camera_log_files.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

#include "e2e_support.h"
#include "fixtures/test_env.h"

#include "daemon_fault_support.h"

namespace kesu::test {
namespace {

// ---- One camera process, a fault in the middle ----

// A loss that the health view can only estimate.
constexpr long kUnchecked = -2;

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
    // The other processes' lines may stand out of order in their files: under a shortage of
    // descriptors a buffer given up to the service can be saved after a later one.
    bool othersInAnyOrder = false;
    // Lines the folder lost (its limit): what the health view's verdict must say; -1: none.
    long lostLines = -1;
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
        // Plain pieces, so that each one's size shows the limit.
        {"FileSizeLimitStartsTheNextPiece",
         {"--buffer-size", "65536", "--compress", "off"},
         [](World& w) {
             // 2 MiB a file: the text goes on piece after piece, none given up.
             ASSERT_TRUE(setFileSizeLimit(w.daemon->pid(), 2 << 20));
             ASSERT_EQ(w.camera->ask("threads 4 20000 0 mid", 120s), "ok");
             w.complete.push_back({"mid", 20000, 4});
             w.finally = [](World& w) {
                 expectPiecesWithin(w.camera->pid(), 2 << 20, 3);
                 EXPECT_EQ(w.daemon->errText().find("are lost"), std::string::npos);
             };
         }},
        {"LineOverTheFileSizeLimitLosesNoLine",
         {"--buffer-size", "4096"},
         [](World& w) {
             ASSERT_TRUE(fileHolds(w.camera->pid(), "before m"));
             // Below one line, in a fresh piece too: nothing can be written (nor the daemon's
             // own log, a file under the same limit).
             ASSERT_TRUE(setFileSizeLimit(w.daemon->pid(), 20));
             ASSERT_EQ(w.camera->ask("log mid 2000", 30s), "ok");
             ASSERT_TRUE(setFileSizeLimit(w.daemon->pid(), RLIM_INFINITY));
             EXPECT_TRUE(w.daemon->running());
             // What could not be written went to the main log (the library kept the
             // buffers and logged there meanwhile): none lost, none twice.
             w.complete = {};
             w.once = {{"before", 300}, {"mid", 2000}, {"after", 300}};
         }},
        {"KillMidWriteThenCopyAndRedirectLeaveNoTornLine",
         {"--flush-ms", "50"},
         [](World& w) {
             ASSERT_TRUE(fileHolds(w.camera->pid(), "before m299\n"));
             w.daemon->stop(SIGKILL, 20s);
             // What a kill in the middle of a write leaves: the file ends inside a line.
             const std::string path = cameraLogPath(w.camera->pid());
             const std::string text = readFile(path);
             ASSERT_GT(text.size(), 10u);
             ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(text.size() - 10)), 0);
             // No service: the held buffer's lines are copied to the main log.
             ASSERT_EQ(w.camera->ask("unredirect", 20s), "ok");
             restart(w);
             ASSERT_EQ(w.camera->ask("redirect", 20s), "ok");
             w.complete = {{"after", 300}};
             w.once = {{"before", 300}};
             w.finally = [](World& w) {
                 EXPECT_NE(w.daemon->errText().find("ended in the middle of a line"),
                           std::string::npos);
             };
         }},
        {"AdoptedBufferSpanningPiecesSavesOnlyItsRest",
         {"--buffer-size", "65536", "--max-bytes", "262144", "--flush-ms", "50"},
         [](World& w) {
             // The held buffer's lines reach two pieces of 32 KiB by live flushes.
             for (int i = 0; i < 4; ++i) {
                 const std::string label = "mid" + std::to_string(i);
                 ASSERT_EQ(w.camera->ask("log " + label + " 120", 20s), "ok");
                 ASSERT_TRUE(logHolds(w.camera->pid(), label + " m119\n"));
                 w.complete.push_back({label, 120});
             }
             struct stat st {};
             ASSERT_EQ(stat((kesu::cameraLogFolder() + "/" +
                             kesu::cameraLogFileName(w.camera->pid(), 1))
                                    .c_str(),
                            &st),
                       0)
                     << "a second piece";
             EXPECT_EQ(w.daemon->stop(SIGTERM, 20s), 0);
             restart(w);
             // The process hands its buffer to the new run, which saves only what the stop
             // did not.
         }},
        {"ManyPieceChangesHoldNoMoreDescriptors",
         {"--buffer-size", "4096", "--max-bytes", "65536"},
         [](World& w) {
             ASSERT_TRUE(logHolds(w.camera->pid(), "before m299\n"));
             const size_t before = openDescriptorsOf(w.daemon->pid());
             // 8 KiB pieces: 3.5 MB of lines make more than 200 of them.
             ASSERT_EQ(w.camera->ask("log mid 50000", 60s), "ok");
             ASSERT_TRUE(logHolds(w.camera->pid(), "mid m49999\n"));
             EXPECT_GE(lastPiece(w.camera->pid()), 200u) << "200 piece changes";
             EXPECT_LE(openDescriptorsOf(w.daemon->pid()), before + 4);
             w.complete = {{"after", 300}};
             w.finally = [](World& w) {
                 w.lostLines =
                         300 + 50000 + 300 - static_cast<long>(cameraLines(w.camera->pid()).size());
             };
         }},
        {"EndedProcessCutOffLineIsEnded",
         {},
         [](World&) {
             auto ended = startCamera();
             ASSERT_NE(ended, nullptr);
             ASSERT_EQ(ended->ask("cutoff", 20s), "ok");
             ended->send("exit");
             EXPECT_EQ(ended->wait(20s), 0);
             ASSERT_TRUE(fileHolds(ended->pid(), "cutoff\n"));
             const std::string text = settledFile(cameraLogPath(ended->pid()));
             EXPECT_EQ(text.substr(text.size() - 7), "cutoff\n");
             std::vector<std::string> broken;
             EXPECT_EQ(parseCameraLog(text, &broken).size(), 2u);
             EXPECT_EQ(broken, std::vector<std::string>{});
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
        // Plain pieces: the limit holds at most its own size of text.
        {"FolderLimitKeepsTheNewestLines",
         {"--max-bytes", "8388608", "--compress", "off"},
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
                 // How many pieces one report names depends on when the saves came: the
                 // oldest, piece 0, is named first either way.
                 const std::string pid = "pid " + std::to_string(w.camera->pid());
                 const std::string err = w.daemon->errText();
                 EXPECT_TRUE(err.find(pid + " pieces 0-") != std::string::npos ||
                             err.find(pid + " piece 0") != std::string::npos)
                         << "what went, in one line";
                 w.lostLines = 300 + 4 * 40000 + 300 -
                               static_cast<long>(cameraLines(w.camera->pid()).size());
             };
         }},
        // Compressed pieces: the same limit keeps several times its size of text, the newest
        // lines without a hole.
        {"CompressedPiecesKeepMoreWithinTheLimit",
         {"--buffer-size", "262144", "--max-bytes", "1048576"},
         [](World& w) {
#if !KESU_HAVE_ZSTD
             GTEST_SKIP() << "built without libzstd";
#endif
             // Rounds of less than a buffer's text, each let compress before the next: the
             // compressor runs at the lowest priority, and on a busy machine a flood would
             // reach the limit while finished pieces still wait, plain. The piece being
             // written stays plain and counts whole (up to 384 KiB here), so the compressed
             // history must stay well below the rest: 4.7 MB of text compresses to about
             // 300 KB, and how well a piece compresses varies with its lines' timing.
             constexpr int kRounds = 24, kLines = 800;
             const pid_t pid = w.camera->pid();
             auto finishedPlain = [pid] {
                 const std::string folder = kesu::cameraLogFolder() + "/";
                 auto exists = [](const std::string& path) {
                     struct stat st {};
                     return stat(path.c_str(), &st) == 0;
                 };
                 int plain = 0, last = -1;
                 for (uint32_t piece = 0; piece < 2000; ++piece) {
                     const bool p = exists(folder + kesu::cameraLogFileName(pid, piece));
                     if (p || exists(folder + kesu::compressedCameraLogFileName(pid, piece)))
                         last = static_cast<int>(piece);
                     plain += p;
                 }
                 // The piece the process writes to stays plain.
                 return last >= 0 && exists(folder + kesu::cameraLogFileName(pid, last)) ? plain - 1
                                                                                         : plain;
             };
             for (int round = 0; round < kRounds; ++round) {
                 ASSERT_EQ(w.camera->ask("threads 4 " + std::to_string(kLines) + " 0 flood" +
                                                 std::to_string(round),
                                         120s),
                           "ok");
                 ASSERT_TRUE(eventually([&] { return finishedPlain() == 0; }, 60s))
                         << "round " << round << ": finished pieces left plain";
             }
             w.complete = {{"after", 300}};
             w.finally = [](World& w) {
                 const std::string all = cameraLogText(w.camera->pid());
                 EXPECT_GE(all.size(), 1048576u * 4) << "several times the limit kept";
                 const Sequences sequences = messageSequences(cameraLines(w.camera->pid()));
                 for (int round = 0; round < kRounds; ++round) {
                     const std::string label = "flood" + std::to_string(round);
                     for (int t = 0; t < 4; ++t) {
                         auto it = sequences.find({label, t});
                         ASSERT_NE(it, sequences.end()) << label << " t" << t;
                         const std::vector<int>& got = it->second;
                         ASSERT_EQ(got.size(), static_cast<size_t>(kLines)) << label << " t" << t;
                         for (int i = 0; i < kLines; ++i)
                             ASSERT_EQ(got[i], i) << label << " t" << t << ": a hole";
                     }
                 }
                 // Within the limit on disk, as the daemon counted it at its stop.
                 const std::string err = w.daemon->errText();
                 const size_t at = err.find("held buffer(s), ", err.find("SIGTERM: saved"));
                 ASSERT_NE(at, std::string::npos) << err;
                 EXPECT_LE(std::stoull(err.substr(at + 16)), 1048576u) << err;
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
             // The piece moved out of the folder is gone from it with no record of its
             // lines: the health view can only estimate them.
             w.lostLines = kUnchecked;
             w.finally = [outside, moved](World&) {
                 EXPECT_EQ(readFile(outside), moved) << "nothing through the link";
             };
         }},
        {"DescriptorLimitLosesNoLine",
         {"--buffer-size", "16384"},
         [](World& w) {
#ifdef __SANITIZE_ADDRESS__
             // The sanitizer runtime needs descriptors of its own: at a full table its
             // check of an object's dynamic type cannot make the pipe it reads memory
             // through, and it stops the daemon for an object that is sound.
             GTEST_SKIP() << "a full descriptor table stops the sanitizer's own checks";
#endif
             for (int i = 0; i < 7; ++i) {
                 w.others.push_back(startCamera());
                 ASSERT_NE(w.others.back(), nullptr);
                 ASSERT_EQ(w.others.back()->ask("redirect", 20s), "ok");
             }
             // 24 descriptors for the daemon and its 8 camera processes: fewer than they
             // hold already, so that every descriptor it opens from now on is one that
             // another gave back.
             struct rlimit before {};
             ASSERT_EQ(prlimit(w.daemon->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
             struct rlimit limit = {24, before.rlim_max};
             ASSERT_EQ(prlimit(w.daemon->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
             for (auto& other : w.others)
                 other->send("log crowd 3000");
             ASSERT_EQ(w.camera->ask("log crowd 3000", 120s), "ok");
             for (auto& other : w.others)
                 ASSERT_EQ(other->readLine(120s), "ok");
             // The shortage ends (the soft limit back where it was), and every process is
             // back on the camera log with every line once.
             ASSERT_EQ(prlimit(w.daemon->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
             w.complete = {};
             w.once = {{"before", 300}, {"crowd", 3000}, {"after", 300}};
             w.othersOnce = {{"crowd", 3000}};
             w.othersInAnyOrder = true;
         }},
        {"AddressSpaceLimitUnderManyClientsLosesNoLine",
         {},
         [](World& w) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
             GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address space limit";
#endif
             // An emulator maps the guest's address space as its own.
             if (getenv("KESU_UNDER_EMULATOR") != nullptr) GTEST_SKIP() << "under an emulator";
             // Room for some 40 MiB more than the daemon has mapped: 40 processes' 1 MiB
             // buffers (and the ones kept ready) cannot all be had.
             const std::string status =
                     readFile("/proc/" + std::to_string(w.daemon->pid()) + "/status");
             const size_t at = status.find("VmSize:");
             ASSERT_NE(at, std::string::npos);
             const rlim_t mapped = std::stoull(status.substr(at + 7)) * 1024;
             struct rlimit limit = {mapped + (48 << 20), RLIM_INFINITY};
             ASSERT_EQ(prlimit(w.daemon->pid(), RLIMIT_AS, &limit, nullptr), 0);
             for (int i = 0; i < 40; ++i) {
                 w.others.push_back(startCamera());
                 ASSERT_NE(w.others.back(), nullptr);
                 w.others.back()->send("redirect");
             }
             for (auto& other : w.others)
                 ASSERT_EQ(other->readLine(60s), "ok");
             for (auto& other : w.others)
                 other->send("log crowd 20000");
             ASSERT_EQ(w.camera->ask("log crowd 20000", 120s), "ok");
             for (auto& other : w.others)
                 ASSERT_EQ(other->readLine(120s), "ok");
             EXPECT_TRUE(w.daemon->running()) << w.daemon->errText();
             limit.rlim_cur = RLIM_INFINITY;
             ASSERT_EQ(prlimit(w.daemon->pid(), RLIMIT_AS, &limit, nullptr), 0);
             w.complete = {};
             w.once = {{"before", 300}, {"crowd", 20000}, {"after", 300}};
             w.othersOnce = {{"crowd", 20000}};
         }},
        {"ForgedPidFieldCountsAsItsFilesProcess",
         {},
         [](World&) {
             // A process writes lines claiming pid 4242 into its own buffer: its file is
             // named by its credentials, and the lines count as its own.
             auto forger = startCamera();
             ASSERT_NE(forger, nullptr);
             ASSERT_EQ(forger->ask("forged 4242 2000", 20s), "ok");
             ASSERT_TRUE(logHolds(forger->pid(), "forged m1999\n"));
             forger->send("exit");
             EXPECT_EQ(forger->wait(20s), 0);
             EXPECT_EQ(camlogcat({"--no-main-log", "--pid", "4242"}), std::vector<std::string>{});
             EXPECT_EQ(camlogcat({"--no-main-log", "--pid", std::to_string(forger->pid())}).size(),
                       2000u);
             std::string health;
             for (const std::string& line : camlogcat({"--no-main-log", "--health"}))
                 health += line + "\n";
             EXPECT_NE(health.find("pid " + std::to_string(forger->pid()) +
                                   "\n  camera log: 2000 line(s)"),
                       std::string::npos)
                     << health;
             EXPECT_NE(health.find("lines whose pid field names another process: 2000"),
                       std::string::npos)
                     << health;
             EXPECT_EQ(health.find("pid 4242\n"), std::string::npos) << health;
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
        {"KilledRunLeavesNoMappingOfItsBuffersOnceTheNextServes",
         // Small buffers: the camera process has parked mappings of the killed run's
         // buffers, which no later run hands out again.
         {"--flush-ms", "0", "--buffer-size", "4096"},
         [](World& w) {
             const pid_t killed = w.daemon->pid();
             ASSERT_EQ(w.camera->ask("log fill 300", 20s), "ok");
             const std::string lead = "/memfd:cameralog-" + std::to_string(killed) + "-";
             const auto mapsOfKilled = [&] {
                 std::ifstream maps("/proc/" + std::to_string(w.camera->pid()) + "/maps");
                 int count = 0;
                 for (std::string line; std::getline(maps, line);)
                     count += line.find(lead) != std::string::npos;
                 return count;
             };
             EXPECT_GE(mapsOfKilled(), 1) << "the held buffer and any parked one";
             w.daemon->stop(SIGKILL, 20s);
             restart(w);
             // A re-check (every thousandth line) finds the new run.
             ASSERT_EQ(w.camera->ask("log mid 2500", 20s), "ok");
             w.once.push_back({"fill", 300});
             w.once.push_back({"mid", 2500});
             EXPECT_EQ(mapsOfKilled(), 0);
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
    if (HasFatalFailure() || IsSkipped()) return;

    // A fault that made calls miss their deadline leaves the process backing off its calls
    // for up to 30 s: the status is asked until the back-off lets a call through.
    std::optional<std::string> status;
    for (auto end = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
        status = world.camera->ask("refresh", 20s);
        if (status != "status -1") break;
    }
    EXPECT_EQ(status, "status 1");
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
        EXPECT_EQ(found.torn, std::vector<std::string>{});
        for (auto& other : world.others) {
            const Found theirs = findLines(other->pid(), mainLines);
            EXPECT_EQ(theirs.torn, std::vector<std::string>{}) << other->pid();
            for (const Whole& whole : world.othersOnce)
                EXPECT_TRUE(eachOnce(theirs, whole.label, -1, whole.count, !world.othersInAnyOrder))
                        << other->pid();
        }
    }
    if (world.finally) world.finally(world);
    {
        // The health view, read from the folder, says of the camera process what the count
        // says: nothing lost, or as many lines lost as the count misses.
        std::string health;
        for (const std::string& line : camlogcat({"--health"}))
            health += line + "\n";
        const size_t at = health.find("pid " + std::to_string(world.camera->pid()) + "\n");
        const size_t from = at == std::string::npos ? at : health.find("  verdict: ", at);
        const std::string verdict =
                from == std::string::npos
                        ? std::string()
                        : health.substr(from + 11, health.find('\n', from) - from - 11);
        if (world.lostLines == kUnchecked) {
            EXPECT_EQ(verdict.rfind("lost: about ", 0), 0u) << health;
        } else if (world.lostLines < 0) {
            EXPECT_EQ(verdict.rfind("lost: 0", 0), 0u) << health;
        } else {
            EXPECT_EQ(verdict.rfind("lost: " + std::to_string(world.lostLines) + " line(s)", 0), 0u)
                    << health;
        }
    }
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

}  // namespace
}  // namespace kesu::test
