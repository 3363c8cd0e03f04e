// The bounded lock: a logging thread never waits without bound for mLock, reports a stall
// with a dump of the cached text, and stops the process only when the system asks.
#include <signal.h>
#include <stdlib.h>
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
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int i = 0;
        while (!stop.load()) {
            log(ANDROID_LOG_FATAL, "Race", ("line " + std::to_string(i++)).c_str());
        }
    });
    std::mutex takenMutex;
    std::vector<std::string> taken;
    std::vector<std::thread> dumpers;
    for (int d = 0; d < 3; ++d) {
        dumpers.emplace_back([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (fake->calls(FakeCameraLogService::kSetFilled) < 300 &&
                   std::chrono::steady_clock::now() < end) {
                std::string text;
                if (self->takeStallText(&text) != LogRedirect::StallText::kTaken) continue;
                std::lock_guard<std::mutex> lock(takenMutex);
                taken.push_back(text);
            }
        });
    }
    for (auto& dumper : dumpers)
        dumper.join();
    stop.store(true);
    writer.join();
    EXPECT_GE(fake->returned().size(), 300u);
    EXPECT_FALSE(taken.empty());
    for (const std::string& text : taken) {
        // Whole camera lines of this buffer only: the copy ends with a line feed.
        ASSERT_EQ(text.back(), '\n') << text;
        for (const std::string& line : splitLines(text))
            ASSERT_NE(line.find(" F Race: line "), std::string::npos) << line;
    }
}

// Stalls one after another (each a new holder of the lock, as hung calls are): the cached
// text is dumped again only when it changed, or when it is another buffer, even at the same
// address and offset. A stall that has nothing new still writes its report line.
TEST_F(StallTest, LaterStallsDumpTheTextOnlyWhenItChanged) {
    fake->setRecycle(FakeCameraLogService::Recycle::Zeroed);  // the next buffer reuses the mapping
    connectAndMap();
    auto setText = [&](const std::string& text) {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        memcpy(self->mpData, text.data(), text.size());
        self->mOffset.store(static_cast<int32_t>(text.size()));
    };
    // A new holder, then the report of a thread that waited 3 s for it.
    auto stall = [&] {
        {
            std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
            self->noteLockTakenLocked();
        }
        mainLog.clear();
        self->reportStall("locked warn");
        return mainLog.lines();
    };
    setText("a\nb\n");
    mOffsetAtStall = 4;
    EXPECT_EQ(stall(), expectedDump("locked warn", 0, {"a", "b"}));
    EXPECT_EQ(stall(), Lines{reportDumpedBefore("locked warn", 0)});
    EXPECT_EQ(stall(), Lines{reportDumpedBefore("locked warn", 0)});

    setText("a\nb\nc\n");
    mOffsetAtStall = 6;
    EXPECT_EQ(stall(), expectedDump("locked warn", 0, {"a", "b", "c"}));

    // The next buffer: the same memory file, mapped at the same address, the same offset.
    char* const before = self->mpData;
    {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        ASSERT_TRUE(self->setCameraLogBufferFilledLocked());
        ASSERT_TRUE(self->getCameraLogBufferLocked());
    }
    // Reuse needs the parked pages resident, which an emulator does not show as the target
    // would: there the next buffer may get a mapping of its own, and is dumped all the same.
    if (getenv("KESU_UNDER_EMULATOR") == nullptr) {
        ASSERT_EQ(self->mpData, before) << "the parked mapping was not reused";
    }
    setText("d\ne\nf\n");
    EXPECT_EQ(stall(), expectedDump("locked warn", 0, {"d", "e", "f"}));
    EXPECT_EQ(stall(), Lines{reportDumpedBefore("locked warn", 0)});
}

}  // namespace
}  // namespace kesu::test
