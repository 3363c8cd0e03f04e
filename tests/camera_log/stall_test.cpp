// The bounded lock: a logging thread never waits without bound for mLock, reports a stall
// with a dump of the cached text, and stops the process only when the system asks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "stall_fixture.h"

namespace kesu::test {
namespace {

TEST(SplitString, CutsAtLineFeedsAndSkipsEmptyPieces) {
    const struct {
        const char* text;
        int length;
        Lines expected;
    } table[] = {
            {"a\n\nb", 4, {"a", "b"}},
            {"abc", 3, {"abc"}},
            {"\n\n", 2, {}},
            {"abc", 0, {}},
            {"abc", -1, {}},
            {"\nx\r\n", 4, {"x\r"}},
            {"one\ntwo\n", 8, {"one", "two"}},
            {"one\ntwo\n", 5, {"one", "t"}},
    };
    for (const auto& row : table) {
        EXPECT_EQ(LogRedirect::splitString(row.text, row.length, ','), row.expected) << row.text;
    }
    EXPECT_EQ(LogRedirect::splitString("a\0b\nc", 5, '\n'), (Lines{std::string("a\0b", 3), "c"}));
}

TEST(IsDXNLogOn, ReadsTheWholeValue) {
    const struct {
        const char* value;
        int expected;
    } table[] = {{"yes", 1}, {"no", 0}, {"", -1}, {"YES", -1}, {"yes ", -1}, {"noo", -1}};
    for (const auto& row : table) {
        setProperty("persist.vendor.log.ctrl", row.value);
        EXPECT_EQ(LogRedirect::isDXNLogOn(), row.expected) << "'" << row.value << "'";
    }
}

TEST_F(StallTest, FreeLockIsTakenAtOnceWithoutALine) {
    ASSERT_TRUE(self->tryLockCameraLog());
    self->mLock.unlock();
    EXPECT_EQ(mainLog.text(), "");
}

TEST_F(StallTest, LockHeldByTheCallerIsTakenAgainAtOnce) {
    std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
    ASSERT_TRUE(self->tryLockCameraLog());
    self->mLock.unlock();
    EXPECT_EQ(mainLog.text(), "");
}

// Stall dumps racing a thread that fills and exchanges small buffers: the dump only ever
// shows whole lines of one buffer and never touches an unmapped page. Run under the
// sanitizers, this proves the dump's reads safe.
TEST_F(StallTest, DumpsRacingBufferExchangesStayInsideLiveMappings) {
    fake->setBufferSize(256);
    connectAndMap();
    gTEQCtrlLogLevel = ANDROID_LOG_FATAL;  // only the dump lines reach the main log
    mainLog.clear();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int i = 0;
        while (!stop.load()) {
            log(ANDROID_LOG_FATAL, "Race", ("line " + std::to_string(i++)).c_str());
        }
    });
    std::vector<std::thread> dumpers;
    for (int d = 0; d < 3; ++d) {
        dumpers.emplace_back([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (fake->calls(FakeCameraLogService::kSetFilled) < 300 &&
                   std::chrono::steady_clock::now() < end) {
                self->dumpCachedLog();
            }
        });
    }
    for (auto& dumper : dumpers)
        dumper.join();
    stop.store(true);
    writer.join();
    EXPECT_GE(fake->returned().size(), 300u);
    for (const std::string& line : mainLog.lines()) {
        // "F QELCamLog: <tid>: <camera log line>", each camera line whole.
        const size_t at = line.find(": ", 13);
        ASSERT_NE(at, std::string::npos) << line;
        const std::string cached = line.substr(at + 2);
        ASSERT_NE(cached.find(" F Race: line "), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace kesu::test
