// The bounded lock at its real waits of 3 s and 60 s.
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <sstream>

#include "camera_log_utils_aidl.h"
#include "stall_fixture.h"

namespace kesu::test {
namespace {

TEST_F(StallTest, LockHeldFiveSecondsIsReportedAndTheMessageRecorded) {
    holdLock("a\n\nb");
    mOffsetAtStall = 4;
    mainLog.clear();
    releaseAfter(std::chrono::seconds(5));
    log(ANDROID_LOG_INFO, "Late", "recorded after the stall");
    EXPECT_EQ(mainLog.lines(), expectedDump("locked warn", mHolderTid.load(), {"a", "b"}));
    EXPECT_NE(bufferText().find("I Late: recorded after the stall\n"), std::string::npos);
}

// Three threads wait through one stall: each writes its report line, the cached text is
// dumped once; the next stall dumps again.
TEST_F(StallTest, ThreadsWaitingThroughOneStallDumpOnce) {
    holdLock("a\nb\n");
    mOffsetAtStall = 4;
    mainLog.clear();
    releaseAfter(std::chrono::seconds(4));
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([this] { log(ANDROID_LOG_INFO, "Late", "after the stall"); });
    for (std::thread& waiter : waiters)
        waiter.join();
    int reports = 0;
    int dumped = 0;
    for (const std::string& line : mainLog.lines()) {
        reports += line.find("cameralog locked warn") != std::string::npos;
        dumped += line == format("F QELCamLog: %d: a", mHolderTid.load());
    }
    EXPECT_EQ(reports, 3);
    EXPECT_EQ(dumped, 1);
    release();
    mReleaser.join();

    mRelease = false;
    mHolderTid.store(0);
    holdLock("c\n", true, false);
    mainLog.clear();
    releaseAfter(std::chrono::seconds(4));
    log(ANDROID_LOG_INFO, "Late", "after the second stall");
    EXPECT_NE(mainLog.text().find(format("F QELCamLog: %d: a", mHolderTid.load())),
              std::string::npos)
            << "a new stall dumps again";
}

// A real entry point holds the lock through a slow service call: the report and the dump
// name its tid, as mLockOwnerTid does for every holder the library marks.
TEST_F(StallTest, EntryPointHolderIsNamedByItsTid) {
    connectAndMap();
    {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        memcpy(self->mpData, "abc", 3);
        self->mOffset.store(3);
    }
    mOffsetAtStall = 3;
    std::atomic<int> entryTid{0};
    fake->setHook(FakeCameraLogService::kCheck, [&] {
        entryTid.store(gettid());
        std::unique_lock<std::mutex> wait(mMutex);
        mReleased.wait(wait, [this] { return mRelease; });
    });
    std::thread entry([] { qelSetupCameraLog(); });
    while (entryTid.load() == 0)
        std::this_thread::yield();
    mainLog.clear();
    releaseAfter(std::chrono::seconds(4));
    log(ANDROID_LOG_INFO, "Late", "x");
    entry.join();
    fake->setHook(FakeCameraLogService::kCheck, nullptr);
    Lines stallLines;
    for (const std::string& line : mainLog.lines()) {
        if (line.rfind("F ", 0) == 0) stallLines.push_back(line);
    }
    ASSERT_NE(entryTid.load(), 0);
    EXPECT_EQ(stallLines, expectedDump("locked warn", entryTid.load(), {"abc"}));
}

TEST_F(StallTest, NothingMappedReportsWithoutDump) {
    holdLock("", true, false);
    mOffsetAtStall = self->mOffset.load();
    mainLog.clear();
    releaseAfter(std::chrono::seconds(4));
    log(ANDROID_LOG_INFO, "Late", "x");
    Lines stallLines;
    for (const std::string& line : mainLog.lines()) {
        if (line.rfind("F ", 0) == 0) stallLines.push_back(line);
    }
    EXPECT_EQ(stallLines, expectedDump("locked warn", mHolderTid.load(), {}));
}

// Milliseconds of the local day: now, or of a main log line ("MM-DD HH:MM:SS.uuuuuu ...").
long millisOfDay() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    return ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 1000 + now.tv_usec / 1000;
}

long millisOfDay(const std::string& line) {
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    if (sscanf(line.c_str(), "%d-%d %d:%d:%d.%d", &month, &day, &hour, &minute, &second, &micro) !=
        6) {
        return -1;
    }
    return ((hour * 60L + minute) * 60 + second) * 1000 + micro / 1000;
}

// The waits' lower bounds, read from the main log's times: the first report comes 3 s or
// more after the message began, the second 60 s or more after the last line of the first
// dump, whose deadline is taken after that dump (made slow here by a long cached text).
TEST_F(StallTest, WaitsLastThreeSecondsThenSixtyAfterTheDump) {
    fake->setBufferSize(1 << 20);
    std::string cached;
    for (int i = 0; i < 20000; ++i)
        cached += "cached line " + std::to_string(i) + "\n";
    holdLock(cached);
    mainLog.clear();
    const long start = millisOfDay();
    log(ANDROID_LOG_INFO, "Late", "given up");
    release();

    std::vector<std::string> lines;
    std::istringstream in(mainLog.text());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    auto find = [&](const char* text) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return i;
        }
        return lines.size();
    };
    const size_t first = find("ERROR: cameralog locked warn, tid");
    const size_t second = find("ERROR: cameralog locked, tid");
    ASSERT_LT(first, lines.size());
    ASSERT_LT(second, lines.size());
    ASSERT_GT(second, first + 1);
    // Across midnight the later time is a day on.
    auto after = [](long earlier, long later) {
        return later >= earlier ? later - earlier : later + 86400000 - earlier;
    };
    const long dumpEnd = millisOfDay(lines[second - 1]);
    EXPECT_GE(after(start, millisOfDay(lines[first])), 3000);
    EXPECT_GE(after(dumpEnd, millisOfDay(lines[second])), 60000)
            << "first dump took " << after(millisOfDay(lines[first]), dumpEnd) << " ms";
}

struct PolicyCase {
    const char* name;
    const char* value;  // null: unset
};

// Names the case in test output.
void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.name;
}

class StallPolicyTest : public StallTest, public testing::WithParamInterface<PolicyCase> {};

// Past both waits the message is given up, unless the policy says stop.
TEST_P(StallPolicyTest, GivesUpAfterBothWaits) {
    if (GetParam().value != nullptr) setProperty("persist.vendor.log.ctrl", GetParam().value);
    holdLock("x\ny\n");
    mOffsetAtStall = 4;
    mainLog.clear();
    log(ANDROID_LOG_INFO, "Late", "given up");
    const int tid = mHolderTid.load();
    // The second report of the same stall only reports: the text was dumped at the first.
    Lines expected = expectedDump("locked warn", tid, {"x", "y"});
    expected.push_back(reportDumpedBefore("locked", tid));
    expected.push_back("I Late: given up");  // not recorded, so kept in the main log
    EXPECT_EQ(mainLog.lines(), expected);
    release();
    EXPECT_EQ(bufferText().find("given up"), std::string::npos);
    EXPECT_EQ(self->mLockOwnerTid.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Policies, StallPolicyTest,
                         testing::Values(PolicyCase{"no", "no"}, PolicyCase{"unset", nullptr},
                                         PolicyCase{"empty", ""}, PolicyCase{"capitalYes", "YES"}),
                         [](const testing::TestParamInfo<PolicyCase>& info) {
                             return info.param.name;
                         });

TEST_F(StallTest, PolicyYesAbortsTheProcessAfterBothWaits) {
    setProperty("persist.vendor.log.ctrl", "yes");
    connectAndMap();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread holder([this] {
            self->mLock.lock();
            self->mLockOwnerTid.store(gettid());
            pause();
        });
        while (self->mLockOwnerTid.load() == 0)
            std::this_thread::yield();
        log(ANDROID_LOG_INFO, "Late", "never");
        _exit(0);  // not reached when the policy stops the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const std::string text = mainLog.text();
    EXPECT_NE(text.find("ERROR: cameralog locked warn, tid"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: cameralog locked, tid"), std::string::npos) << text;
}

}  // namespace
}  // namespace kesu::test
