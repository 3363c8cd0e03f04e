// Repeated load and unload cycles of the product against a running cameralogd leave no
// descriptor behind: an accepted hand-back keeps none, and liblog opens the main log once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e/e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

TEST(LoadCycleTest, CyclesLeaveNoDescriptorOpen) {
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    // Each load's instance is never destroyed (a thread logging while the process exits
    // must not meet a destroyed one), so an unload leaves it behind: not what this counts.
    const std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" '" + binDir() +
                                "/cycle_probe' '" + libDir() + "/libkesu.qel.cameralog.so' 100";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    int first = -1;
    int last = -1;
    const int parsed = fscanf(out, "first=%d last=%d", &first, &last);
    EXPECT_EQ(pclose(out), 0);
    ASSERT_EQ(parsed, 2);
    EXPECT_GT(first, 0);
    EXPECT_EQ(last, first) << "descriptors left open by 99 cycles";
    // Every cycle's buffer went back: 100 hand-backs answered.
    const std::string mainLog = readFile(mainLogPath());
    int released = 0;
    for (size_t at = mainLog.find("release camera log buffer successfully");
         at != std::string::npos;
         at = mainLog.find("release camera log buffer successfully", at + 1))
        ++released;
    EXPECT_EQ(released, 100);
}

}  // namespace
}  // namespace kesu::test
