// Repeated load and unload cycles of the product against a running cameralogd: they leave no
// descriptor behind (an accepted hand-back keeps none, liblog opens the main log once), and
// threads that log meanwhile never run into unmapped code (an unload leaves the product
// loaded) nor lose a line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

// Runs cycle_probe with `args`; its output, and its wait status in *status.
std::string runProbe(const std::string& args, int* status) {
    // Each load's instance is never destroyed (a thread logging while the process exits
    // must not meet a destroyed one): not a leak to report.
    const std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" '" + binDir() +
                                "/cycle_probe' '" + libDir() + "/libkesu.qel.cameralog.so' " + args;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        *status = -1;
        return {};
    }
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), out) != nullptr)
        text += buffer;
    *status = pclose(out);
    return text;
}

int countOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(LoadCycleTest, CyclesLeaveNoDescriptorOpen) {
    const MainLogCapture mainLog;  // this test's lines only, also when the program runs whole
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    int status = -1;
    const std::string out = runProbe("100", &status);
    EXPECT_EQ(status, 0) << out;
    int first = -1;
    int last = -1;
    ASSERT_EQ(sscanf(out.c_str(), "first=%d last=%d", &first, &last), 2) << out;
    EXPECT_GT(first, 0);
    EXPECT_EQ(last, first) << "descriptors left open by 99 cycles";
    // Every cycle's buffer went back: 100 hand-backs answered.
    EXPECT_EQ(countOf(mainLog.text(), "release camera log buffer successfully"), 100);
}

// Threads log through liblog while the main thread loads, redirects, unredirects and
// unloads the product: a thread that was inside the product (waiting for its lock, say)
// when dlclose returned resumes in code that is still mapped. The process ends normally and
// each numbered line is once in the camera log or the main log.
TEST(LoadCycleTest, UnloadWhileThreadsLogKeepsThemRunningAndEveryLineOnce) {
    const MainLogCapture mainLog;
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    int status = -1;
    const std::string out = runProbe("300 4", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << out;
    int pid = 0;
    const size_t at = out.find("pid=");
    ASSERT_NE(at, std::string::npos) << out;
    std::vector<int> counts(4, 0);
    ASSERT_EQ(sscanf(out.c_str() + at, "pid=%d counts=%d,%d,%d,%d", &pid, &counts[0], &counts[1],
                     &counts[2], &counts[3]),
              5)
            << out;
    EXPECT_EQ(countOf(mainLog.text(), "release camera log buffer successfully"), 300);
    std::vector<std::string> torn;
    const Found found = findLines(pid, mainLogLines(&torn));
    EXPECT_TRUE(torn.empty()) << torn.front();
    EXPECT_TRUE(found.torn.empty()) << found.torn.front();
    bool someInCamera = false;
    for (int t = 0; t < 4; ++t) {
        EXPECT_GT(counts[t], 0);
        EXPECT_TRUE(eachOnce(found, "U", t, counts[t]));
        someInCamera = someInCamera || found.camera.count({"U", t}) != 0;
    }
    EXPECT_TRUE(someInCamera) << "no line reached the camera log";
}

}  // namespace
}  // namespace kesu::test
