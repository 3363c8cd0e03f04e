// Camera processes logging into cameralogd, each in a process of its own: what they log
// reaches their camera log file whole, once and in order, whatever becomes of them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include <kesu/camera_log_files.h>

#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

TEST(CameraLogEndToEnd, KilledCameraProcessKeepsWhatItWrote) {
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log last 500", 20s), "ok");
    const pid_t pid = camera->pid();
    EXPECT_EQ(camera->stop(SIGKILL, 10s), 128 + SIGKILL);

    // Its buffer was never handed back: the service sees the end through its pidfd.
    EXPECT_TRUE(daemon->waitForErr("pid " + std::to_string(pid) + " ended", 10s))
            << daemon->errText();
    EXPECT_TRUE(allInOrder(messageSequences(cameraLines(pid)), "last", -1, 500));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
}

// Killed while four threads log at full speed: of each thread, every message up to some
// point, in order; only the very last line may be cut off in the middle.
TEST(CameraLogEndToEnd, CameraProcessKilledWhileLoggingKeepsEveryLineBefore) {
    // A folder limit far above what a starved waiter can let the threads write, so that the
    // daemon never removes this file to make room (which would take the first lines with it).
    auto daemon = startDaemon({"--buffer-size", "65536", "--max-bytes", "4294967296"});
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_TRUE(camera->send("threads 4 100000000 0 busy"));
    const std::string log = cameraLogPath(camera->pid());
    // Until every thread has lines saved and a few buffers have come back, so that the kill
    // falls in the middle of every thread's run. The threads need not start together: on a
    // busy machine one of them may fill many buffers before the others log at all.
    std::set<int> saved;
    size_t scanned = 0;
    size_t size = 0;
    ASSERT_TRUE(eventually(
            [&] {
                // Reads only what was appended since the last look (with a little overlap
                // for a marker cut at the end), so that a long wait stays cheap.
                const size_t from = scanned > 32 ? scanned - 32 : 0;
                std::ifstream in(log, std::ios::binary | std::ios::ate);
                const std::streamoff end = in ? static_cast<std::streamoff>(in.tellg()) : 0;
                std::string text;
                if (end > static_cast<std::streamoff>(from)) {
                    text.resize(static_cast<size_t>(end) - from);
                    in.seekg(static_cast<std::streamoff>(from));
                    in.read(text.data(), static_cast<std::streamsize>(text.size()));
                    text.resize(static_cast<size_t>(in.gcount()));
                }
                for (int t = 0; t < 4; ++t) {
                    if (text.find("busy t" + std::to_string(t) + " m") != std::string::npos)
                        saved.insert(t);
                }
                if (!text.empty()) scanned = size = from + text.size();
                return saved.size() == 4 && size > 200'000;
            },
            60s))
            << "threads with lines saved: " << saved.size() << ", bytes: " << size;
    const pid_t pid = camera->pid();
    EXPECT_EQ(camera->stop(SIGKILL, 10s), 128 + SIGKILL);
    EXPECT_TRUE(daemon->waitForErr("pid " + std::to_string(pid) + " ended", 10s));
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);

    const std::string text = readFile(log);
    std::vector<std::string> broken;
    Sequences sequences = messageSequences(parseCameraLog(text, &broken));
    if (!broken.empty()) {
        const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        EXPECT_EQ(broken, std::vector<std::string>{last.substr(0, last.size() - 1)})
                << "only the last line may be cut";
    }
    for (int t = 0; t < 4; ++t) {
        const int count = static_cast<int>(sequences[{"busy", t}].size());
        EXPECT_GT(count, 0);
        EXPECT_TRUE(allInOrder(sequences, "busy", t, count));
    }
}

// The daemon's descriptors on camera log pieces.
int openPieces(pid_t daemon) {
    const std::string fdDir = "/proc/" + std::to_string(daemon) + "/fd";
    const std::string folder = kesu::cameraLogFolder() + "/";
    int n = 0;
    DIR* fds = opendir(fdDir.c_str());
    while (dirent* e = fds != nullptr ? readdir(fds) : nullptr) {
        char target[4096];
        const ssize_t got = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (got <= 0) continue;
        const std::string path(target, static_cast<size_t>(got));
        kesu::CameraLogFileName name;
        if (path.rfind(folder, 0) == 0 &&
            kesu::parseCameraLogFileName(path.substr(folder.size()).c_str(), &name)) {
            ++n;
        }
    }
    if (fds != nullptr) closedir(fds);
    return n;
}

// Many camera processes hold buffers; they are killed one after another while the others
// still hold theirs. Each end is seen through its pidfd, each process's lines are all
// saved, once and in order, and its file is closed; later processes are watched as well.
TEST(CameraLogEndToEnd, ManyCameraProcessesKilledOneByOneKeepWhatTheyWrote) {
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    constexpr int kCameras = 24;
    std::vector<std::unique_ptr<Process>> cameras;
    for (int round = 0; round < 2; ++round) {
        // A second wave joins while the first is half gone.
        for (int i = 0; i < kCameras / 2; ++i) {
            cameras.push_back(startCamera());
            ASSERT_NE(cameras.back(), nullptr);
            ASSERT_EQ(cameras.back()->ask("redirect", 20s), "ok");
            ASSERT_EQ(cameras.back()->ask("log held 300", 20s), "ok");
        }
        for (size_t i = round == 0 ? 0 : kCameras / 4; i < cameras.size(); i += 2) {
            const pid_t pid = cameras[i]->pid();
            if (!cameras[i]->running()) continue;
            EXPECT_EQ(cameras[i]->stop(SIGKILL, 10s), 128 + SIGKILL);
            EXPECT_TRUE(daemon->waitForErr("pid " + std::to_string(pid) + " ended", 10s))
                    << daemon->errText();
        }
    }
    for (auto& camera : cameras) {
        if (!camera->running()) continue;
        const pid_t pid = camera->pid();
        EXPECT_EQ(camera->stop(SIGKILL, 10s), 128 + SIGKILL);
        EXPECT_TRUE(daemon->waitForErr("pid " + std::to_string(pid) + " ended", 10s))
                << daemon->errText();
    }
    for (auto& camera : cameras) {
        SCOPED_TRACE(camera->pid());
        EXPECT_TRUE(allInOrder(messageSequences(cameraLines(camera->pid())), "held", -1, 300));
    }
    EXPECT_EQ(openPieces(daemon->pid()), 0) << "every ended process's file is closed";
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
}

TEST(CameraLogEndToEnd, TwoCameraProcessesAtOnce) {
    auto daemon = startDaemon({"--buffer-size", "4096"});
    ASSERT_NE(daemon, nullptr);
    auto first = startCamera();
    auto second = startCamera();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (Process* camera : {first.get(), second.get()}) {
        ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    }
    ASSERT_TRUE(first->send("threads 4 5000 0 one"));
    ASSERT_TRUE(second->send("threads 4 5000 0 two"));
    ASSERT_EQ(first->readLine(240s), "ok");
    ASSERT_EQ(second->readLine(240s), "ok");
    for (Process* camera : {first.get(), second.get()}) {
        ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    }

    const struct {
        Process* camera;
        const char* label;
    } expected[] = {{first.get(), "one"}, {second.get(), "two"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.label);
        Sequences sequences = messageSequences(cameraLines(e.camera->pid()));
        EXPECT_EQ(sequences.size(), 4u) << "only its own messages";
        for (int t = 0; t < 4; ++t)
            EXPECT_TRUE(allInOrder(sequences, e.label, t, 5000));
    }
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
}

struct StopCase {
    const char* name;
    int signo;
};

class StopTest : public testing::TestWithParam<StopCase> {};

TEST_P(StopTest, SavesWhatIsHeldAndExitsZero) {
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log held 300", 20s), "ok");
    EXPECT_EQ(daemon->stop(GetParam().signo, 20s), 0);
    EXPECT_NE(daemon->errText().find("saved 1 held buffer(s)"), std::string::npos)
            << daemon->errText();
    EXPECT_TRUE(allInOrder(messageSequences(cameraLines(camera->pid())), "held", -1, 300));
    struct stat st {};
    EXPECT_NE(lstat((binderSocketDir() + "/vendor.kesu.hardware.camera.cameralog."
                                         "ICameraLogSystem@default")
                            .c_str(),
                    &st),
              0)
            << "the socket went with the service";
    // The camera process lives on without its service.
    EXPECT_EQ(camera->ask("log after 2000", 20s), "ok");
    EXPECT_EQ(camera->ask("refresh", 20s), "status -1");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         testing::Values(StopCase{"term", SIGTERM}, StopCase{"interrupt", SIGINT}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return info.param.name;
                         });

TEST(CameraLogEndToEnd, CollectedFilesStayWithinMaxBytesOldestFirst) {
    auto daemon = startDaemon({"--buffer-size", "4096", "--max-bytes", "10000"});
    ASSERT_NE(daemon, nullptr);
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i) {
        auto camera = startCamera();
        ASSERT_NE(camera, nullptr);
        ASSERT_EQ(camera->ask("redirect", 20s), "ok");
        ASSERT_EQ(camera->ask("log c" + std::to_string(i) + " 70", 20s), "ok");  // < 4 KiB
        ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
        pids.push_back(camera->pid());
        camera->send("exit");
        EXPECT_EQ(camera->wait(20s), 0);
    }
    // Removed after the hand-back that filled the folder, not inside it.
    struct stat st {};
    EXPECT_TRUE(eventually(
            [&] {
                return stat(cameraLogPath(pids[0]).c_str(), &st) != 0 &&
                       stat(cameraLogPath(pids[1]).c_str(), &st) != 0;
            },
            20s));
    off_t total = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        const bool present = stat(cameraLogPath(pids[i]).c_str(), &st) == 0;
        EXPECT_EQ(present, i >= 2) << "file " << i;
        if (present) total += st.st_size;
    }
    EXPECT_LE(total, 10000);
    EXPECT_TRUE(allInOrder(messageSequences(cameraLines(pids[3])), "c3", -1, 70));
    EXPECT_EQ(daemon->stop(SIGTERM, 20s), 0);
    // One line for the episode, naming what went.
    EXPECT_NE(daemon->errText().find("pid " + std::to_string(pids[0]) + " piece 0"),
              std::string::npos)
            << daemon->errText();
}

}  // namespace
}  // namespace kesu::test
