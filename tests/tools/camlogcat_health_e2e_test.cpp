// "Did I lose anything?" answered from the folder: a camera process logs numbered lines on
// four threads into a real cameralogd that is left alone, limited, killed with or without a
// restart, or not there at all; camlogcat --health's verdict for the process says as many
// lines lost, in the main log and copied as a count of the numbered lines finds.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_manager.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

#include "e2e/e2e_support.h"
#include "fixtures/test_env.h"
#include "kesu/daemon_events.h"
#include "tools/health_e2e_support.h"

namespace kesu::test {
namespace {

using ::aidl::vendor::kesu::hardware::camera::cameralog::CameraLogBuffer;
using ::aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem;

constexpr int kThreads = 4;

enum class World {
    kNormal,          // the service stays up
    kFolderLimit,     // a small --max-bytes removes most of the text
    kNoEventsFile,    // the same, read with the events file removed
    kOnlyDaemonLog,   // the same, read with the daemon's log instead of the events file
    kLimitThenKill,   // the same, and the service killed at once (within its 5 s report)
    kKillNoRestart,   // killed while the process holds text; it ends its redirection alone
    kKillAndRestart,  // killed and started again while the process logs
    kBothKilled,      // killed, then the process too while it holds text; a new one starts
    kNoService,       // never started
};

struct Scenario {
    const char* name;
    World world;
    int count;  // lines per thread of each label
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

std::string folder() {
    return deviceDir() + "/cameralog";
}

class HealthCountTest : public testing::TestWithParam<Scenario> {};

TEST_P(HealthCountTest, VerdictAgreesWithTheNumberedLines) {
    const Scenario& s = GetParam();
    const bool withoutEvents = s.world == World::kNoEventsFile || s.world == World::kOnlyDaemonLog;
    const bool limited =
            s.world == World::kFolderLimit || withoutEvents || s.world == World::kLimitThenKill;
    std::vector<std::string> args = {"--buffer-size", limited ? "4096" : "65536"};
    // Plain pieces, so that the limit removes some of this little text.
    if (limited) args.insert(args.end(), {"--max-bytes", "131072", "--compress", "off"});
    std::unique_ptr<Process> daemon;
    if (s.world != World::kNoService) {
        daemon = startDaemon(args);
        ASSERT_TRUE(daemon);
    }
    auto camera = startCamera();
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    const std::string threads =
            "threads " + std::to_string(kThreads) + " " + std::to_string(s.count);
    std::vector<std::string> labels = {"H"};
    // A pace that lets live flushes save part of a held buffer.
    const bool paced = s.world == World::kKillNoRestart || s.world == World::kBothKilled;
    ASSERT_EQ(camera->ask(threads + (paced ? " 200 H" : " 0 H"), 120s), "ok");
    if (s.world == World::kKillNoRestart) {
        // The kill is to find the held buffer's text saved in part: wait until a live flush has
        // saved each thread's last line, which the held buffer holds.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto allSaved = [&] {
            const Found found = findLines(camera->pid(), {});
            for (int t = 0; t < kThreads; ++t) {
                auto it = found.camera.find({"H", t});
                if (it == found.camera.end() || it->second.empty() ||
                    it->second.back() != s.count - 1)
                    return false;
            }
            return true;
        };
        while (!allSaved() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }
    std::string daemonLog;
    if (s.world == World::kLimitThenKill || s.world == World::kKillNoRestart ||
        s.world == World::kKillAndRestart || s.world == World::kBothKilled) {
        ASSERT_EQ(daemon->stop(SIGKILL, 20s), 128 + SIGKILL);
        daemonLog = daemon->errText();
        daemon.reset();
    }
    if (s.world == World::kKillNoRestart || s.world == World::kKillAndRestart ||
        s.world == World::kBothKilled) {
        if (s.world == World::kKillAndRestart) {
            daemon = startDaemon(args);
            ASSERT_TRUE(daemon);
        }
        ASSERT_EQ(camera->ask(threads + " 0 K", 120s), "ok");
        labels.push_back("K");
    }
    if (s.world == World::kBothKilled) {
        ASSERT_EQ(camera->stop(SIGKILL, 20s), 128 + SIGKILL);
        daemon = startDaemon(args);
        ASSERT_TRUE(daemon);
    } else {
        ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
        camera->send("exit");
        ASSERT_EQ(camera->wait(20s), 0);
    }
    if (daemon) {
        ASSERT_EQ(daemon->stop(SIGTERM, 20s), 0);
        daemonLog += daemon->errText();
    }
    std::vector<std::string> extra;
    if (withoutEvents) {
        ASSERT_EQ(unlink((folder() + "/" + kEventsFileName).c_str()), 0);
        unlink((folder() + "/" + kOldEventsFileName).c_str());
    }
    if (s.world == World::kLimitThenKill || s.world == World::kOnlyDaemonLog) {
        // Killed: its log says nothing of the removals yet (they are reported at the end of an
        // episode). Stopped: it does, without the lines.
        const std::string path = deviceDir() + "/cameralogd.err";
        std::ofstream(path) << daemonLog;
        extra = {"--daemon-log", path};
    }

    const Counted counted = countLines(camera->pid(), labels, kThreads, s.count);
    const std::string view = healthOf(camera->pid(), extra);
    if (s.world == World::kBothKilled) {
        // The text it held went with it: the verdict cannot count it, and says so.
        ASSERT_GT(counted.lost, 0u);
        const Verdict v = verdictOf(view, camera->pid());
        EXPECT_EQ(v.line.rfind("lost: perhaps some line(s) after ", 0), 0u) << view;
        EXPECT_EQ(v.inMain + v.copied, counted.inMain) << view;
        return;
    }
    expectVerdictMatches(view, camera->pid(), counted);
    if (limited) {
        EXPECT_GT(counted.lost, 0u) << "the folder limit removed nothing";
        EXPECT_NE(view.find(", removed by the folder limit"), std::string::npos) << view;
        // A kill can land between a piece's unlink and its record: the view then reads that
        // loss off the pieces' numbering, an estimate, which the count still bounds.
        if (s.world != World::kLimitThenKill) {
            EXPECT_EQ(verdictOf(view, camera->pid()).about, withoutEvents) << view;
        }
        // -S ends with the same view.
        const std::string stats = healthOf(camera->pid(), extra, "-S");
        EXPECT_EQ(verdictOf(stats, camera->pid()).line, verdictOf(view, camera->pid()).line)
                << stats;
    }
    if (s.world == World::kKillNoRestart) {
        EXPECT_GT(counted.inBoth, 0u) << "no live flush saved part of the held buffer";
        EXPECT_GT(verdictOf(view, camera->pid()).copied, counted.inBoth) << view;
    }
    if (s.world == World::kLimitThenKill) {
        EXPECT_EQ(daemonLog.find("folder limit 131072 bytes"), std::string::npos) << daemonLog;
        EXPECT_NE(view.find("not counted: the events file holds its events"), std::string::npos)
                << view;
    }
}

INSTANTIATE_TEST_SUITE_P(
        Worlds, HealthCountTest,
        testing::Values(Scenario{"Normal", World::kNormal, 3000},
                        Scenario{"FolderLimit", World::kFolderLimit, 5000},
                        Scenario{"FolderLimitWithoutEventsFile", World::kNoEventsFile, 5000},
                        Scenario{"FolderLimitOnlyDaemonLog", World::kOnlyDaemonLog, 5000},
                        Scenario{"FolderLimitThenKilled", World::kLimitThenKill, 5000},
                        Scenario{"KilledWithoutRestart", World::kKillNoRestart, 1500},
                        Scenario{"KilledAndRestarted", World::kKillAndRestart, 3000},
                        Scenario{"KilledWithTheProcess", World::kBothKilled, 1500},
                        Scenario{"NoService", World::kNoService, 1500}),
        [](const auto& info) { return std::string(info.param.name); });

// Refusals are counted as refusals: the first of an episode is recorded in full, the rest in
// a summary that stands for all of them, in the events file and in the daemon's log alike.
TEST(HealthRefusalTest, CountsEachRefusedHandBack) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    const std::string name = std::string(ICameraLogSystem::descriptor) + "/default";
    auto service = ICameraLogSystem::fromBinder(
            ndk::SpAIBinder(AServiceManager_checkService(name.c_str())));
    ASSERT_NE(service, nullptr);
    constexpr int kRefusals = 200;
    for (int i = 0; i < kRefusals; ++i) {
        CameraLogBuffer forged;
        forged.bufferId = 1000 + i;
        forged.size = 4096;
        ndk::ScopedFileDescriptor memory(memfd_create("forged", MFD_CLOEXEC));
        ASSERT_EQ(ftruncate(memory.get(), 4096), 0);
        forged.fds.push_back(std::move(memory));
        ASSERT_FALSE(service->setCameraLogBufferFilled(forged).isOk()) << i;
    }
    ASSERT_EQ(daemon->stop(SIGTERM, 20s), 0);
    const std::string logPath = deviceDir() + "/cameralogd.err";
    std::ofstream(logPath) << daemon->errText();
    const std::string fromEvents = healthOf(getpid());
    ASSERT_EQ(unlink((folder() + "/" + kEventsFileName).c_str()), 0);
    const std::string fromLog = healthOf(getpid(), {"--daemon-log", logPath});
    for (const std::string& view : {fromEvents, fromLog}) {
        EXPECT_NE(view.find(" 200 refused hand-back(s)"), std::string::npos) << view;
        EXPECT_NE(view.find("  hand-backs refused: 200 ("), std::string::npos) << view;
    }
}

}  // namespace
}  // namespace kesu::test
