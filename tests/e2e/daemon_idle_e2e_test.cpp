// cameralogd at rest: with no client it sleeps until something happens, and it still
// notices at once when what it serves on or saves into is moved, replaced or removed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "fixtures/test_env.h"
#include "fixtures/wakeups.h"

namespace kesu::test {
namespace {

// A client that came and went, or one that still runs but handed its buffer back
// (unRedirectLog), leaves nothing due: no thread of the service wakes.
struct IdleCase {
    const char* name;
    bool ends;  // the client ends; else it only hands its buffer back
};

class DaemonIdle : public testing::TestWithParam<IdleCase> {};

TEST_P(DaemonIdle, NoThreadWakesWhileNoClientHoldsABuffer) {
    if (kThreadSanitizer) GTEST_SKIP() << "the sanitizer's own thread wakes periodically";
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    auto camera = startCamera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log idle 10", 20s), "ok");
    if (GetParam().ends) {
        camera->closeInput();
        ASSERT_TRUE(camera->wait(20s).has_value());
    } else {
        ASSERT_EQ(camera->ask("unredirect", 20s), "ok");
    }
    // What the client's end set in motion settles first: the early flushes of its last
    // second, after a hand-back the one live flush that was due, and the transport's check
    // of the kept connection's deadline 3 s after its last call.
    std::this_thread::sleep_for(4s);
    std::string threadsBefore;
    const long before = contextSwitches(daemon->pid(), &threadsBefore);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(2500ms);
    std::string threadsAfter;
    EXPECT_EQ(contextSwitches(daemon->pid(), &threadsAfter), before)
            << "a thread of the idle service woke up: before " << threadsBefore << ", after "
            << threadsAfter;
    EXPECT_TRUE(daemon->running());
    if (GetParam().ends) return;
    // Its next buffer is flushed live again: its lines reach the file while it holds it.
    ASSERT_EQ(camera->ask("redirect", 20s), "ok");
    ASSERT_EQ(camera->ask("log again 10", 20s), "ok");
    EXPECT_TRUE(eventually(
            [&] {
                return readFile(cameraLogPath(camera->pid())).find("again m9\n") !=
                       std::string::npos;
            },
            10s));
}

INSTANTIATE_TEST_SUITE_P(Clients, DaemonIdle,
                         testing::Values(IdleCase{"ClientEnded", true},
                                         IdleCase{"ClientHandedItsBufferBack", false}),
                         [](const testing::TestParamInfo<IdleCase>& info) {
                             return std::string(info.param.name);
                         });

struct PathCase {
    const char* name;
    std::function<void()> change;
};

void PrintTo(const PathCase& c, std::ostream* out) {
    *out << c.name;
}

// Binds a socket at `path`; the descriptor, or -1.
int bindSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof(address.sun_path)) return -1;
    path.copy(address.sun_path, path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string socketFile() {
    const std::string dir = deviceDir() + "/binder";
    DIR* d = opendir(dir.c_str());
    std::string found;
    while (d != nullptr && found.empty()) {
        dirent* entry = readdir(d);
        if (entry == nullptr) break;
        if (std::string(entry->d_name).find("ICameraLogSystem") != std::string::npos)
            found = dir + "/" + entry->d_name;
    }
    if (d != nullptr) closedir(d);
    return found;
}

class PathChangeTest : public testing::TestWithParam<PathCase> {};

TEST_P(PathChangeTest, EndsItWithStatus3) {
    auto daemon = startDaemon({"--flush-ms", "0"});
    ASSERT_NE(daemon, nullptr);
    ASSERT_FALSE(socketFile().empty());
    GetParam().change();
    EXPECT_EQ(daemon->wait(20s), 3) << daemon->errText();
    EXPECT_NE(daemon->errText().find("exiting with status 3"), std::string::npos)
            << daemon->errText();
    // The exit line names where the text is only while the folder is still there.
    const std::string logDir = deviceDir() + "/cameralog";
    const bool folderLost = std::string(GetParam().name) == "LogFolderMoved";
    EXPECT_EQ(daemon->errText().find("bytes in " + logDir + "; exiting") == std::string::npos,
              folderLost)
            << daemon->errText();
    if (folderLost) {
        EXPECT_NE(daemon->errText().find("bytes in the log folder opened as " + logDir +
                                         ", which is now gone"),
                  std::string::npos)
                << daemon->errText();
    }
}

INSTANTIATE_TEST_SUITE_P(
        Paths, PathChangeTest,
        testing::Values(PathCase{"SocketReplaced",
                                 [] {
                                     const std::string other = deviceDir() + "/binder/other";
                                     const int fd = bindSocket(other);
                                     ASSERT_GE(fd, 0);
                                     ASSERT_EQ(rename(other.c_str(), socketFile().c_str()), 0);
                                     close(fd);
                                 }},
                        PathCase{"SocketRemoved",
                                 [] { ASSERT_EQ(unlink(socketFile().c_str()), 0); }},
                        PathCase{"LogFolderMoved",
                                 [] {
                                     ASSERT_EQ(rename((deviceDir() + "/cameralog").c_str(),
                                                      (deviceDir() + "/moved").c_str()),
                                               0);
                                 }},
                        PathCase{"SocketFolderMoved",
                                 [] {
                                     ASSERT_EQ(rename((deviceDir() + "/binder").c_str(),
                                                      (deviceDir() + "/binder.moved").c_str()),
                                               0);
                                 }}),
        [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kesu::test
