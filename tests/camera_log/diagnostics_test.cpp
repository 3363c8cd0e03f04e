// The library's own diagnostic lines: to the main log, under the level, cut at 2047.
#include "instance_fixture.h"

namespace kesu::test {
namespace {

using DiagnosticsTest = CameraLogTest;

// Tests of printLogAndroid, which writes the library's own messages, and of advanceFrameCount,
// which says when the record path checks again. The messages must reach the main log under the
// library's fixed tag, whatever tag is passed, and even while liblog is redirected.
TEST_F(DiagnosticsTest, WritesAtTheLevelAndNothingBelowIt) {
    gTEQCtrlLogLevel = ANDROID_LOG_WARN;
    LogRedirect::printLogAndroid(ANDROID_LOG_INFO, nullptr, "below %d", 1);
    LogRedirect::printLogAndroid(ANDROID_LOG_WARN, "ignored", "at %d", 2);
    LogRedirect::printLogAndroid(ANDROID_LOG_ERROR, "other", "above %s", "x");
    EXPECT_EQ(mainLog.lines(),
              (std::vector<std::string>{"W QELCamLog: at 2", "E QELCamLog: above x"}));
}

TEST_F(DiagnosticsTest, CutsTheTextAt2047Characters) {
    const std::string exact(2047, 'e');
    LogRedirect::printLogAndroid(ANDROID_LOG_INFO, nullptr, "%s", exact.c_str());
    // 2047 characters fit whole; four more are cut, so both lines come out the same.
    LogRedirect::printLogAndroid(ANDROID_LOG_INFO, nullptr, "%s%s", exact.c_str(), "tail");
    auto lines = mainLog.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "I QELCamLog: " + exact);
    EXPECT_EQ(lines[1], "I QELCamLog: " + exact);
}

TEST_F(DiagnosticsTest, GoesToTheMainLogWhileRedirected) {
    connectAndMap();
    mainLog.clear();
    __android_log_set_logger(LogRedirect::printLog);
    // The diagnostic is written with the instance's lock held, and it must reach the main log
    // without being recorded in the camera log buffer.
    std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
    LogRedirect::printLogAndroid(ANDROID_LOG_ERROR, nullptr, "diagnostic");
    __android_log_set_logger(nullptr);
    EXPECT_EQ(mainLog.lines(), std::vector<std::string>{"E QELCamLog: diagnostic"});
    EXPECT_EQ(bufferText(), "");
}

TEST(FrameCount, RechecksTheFirstAndEveryThousandthAndWrapsWithoutOverflow) {
    int32_t count = 0;
    int rechecks = 0;
    for (int i = 0; i < 3001; ++i)
        rechecks += LogRedirect::advanceFrameCount(count);
    // The value before the increment decides: 0, 1000, 2000 and 3000 give true, which makes 4 in
    // 3001 steps.
    EXPECT_EQ(rechecks, 4);
    EXPECT_EQ(count, 3001);

    count = INT32_MAX;
    EXPECT_FALSE(LogRedirect::advanceFrameCount(count));  // INT32_MAX % 1000 == 647
    EXPECT_EQ(count, INT32_MIN);
    EXPECT_FALSE(LogRedirect::advanceFrameCount(count));  // INT32_MIN % 1000 == -648
    EXPECT_EQ(count, INT32_MIN + 1);
    count = -1000;
    // A negative multiple of 1000 also has remainder 0, so rechecks go on after the wrap.
    EXPECT_TRUE(LogRedirect::advanceFrameCount(count));
}

struct RequestFailureCase {
    const char* name;
    FakeCameraLogService::Reply reply;
    const char* status;  // as the line names it
};

void PrintTo(const RequestFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestFailureTest : public CameraLogTest,
                           public testing::WithParamInterface<RequestFailureCase> {
  protected:
    int failureLines() {
        const std::string expected =
                format("E QELCamLog: camera log buffer request failed (status %s); lines go to "
                       "the main log until one succeeds",
                       GetParam().status);
        int count = 0;
        for (const std::string& line : mainLog.lines())
            count += line == expected;
        return count;
    }
    void logMessages(int count) {
        for (int i = 0; i < count; ++i)
            log(ANDROID_LOG_INFO, "T", "m");
    }
};

// An episode of failed buffer requests, from the first until one succeeds, says so once; the
// next episode says so again.
TEST_P(RequestFailureTest, EpisodeOfFailedRequestsWritesOneLine) {
    using Op = FakeCameraLogService;
    fake->setReply(Op::kGetBuffer, GetParam().reply);
    setFrameCount(0);
    logMessages(3000);  // three re-checks, each asking for a buffer
    EXPECT_EQ(fake->calls(Op::kGetBuffer), 3);
    EXPECT_EQ(failureLines(), 1) << mainLog.text();

    fake->setReply(Op::kGetBuffer, FakeCameraLogService::Reply::Ok);
    logMessages(1000);
    ASSERT_NE(self->mpData, nullptr);
    EXPECT_EQ(failureLines(), 1);

    // A new episode: the held buffer goes back, and the requests fail again.
    fake->setReply(Op::kGetBuffer, GetParam().reply);
    {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        ASSERT_TRUE(self->setCameraLogBufferFilledLocked());
        EXPECT_FALSE(self->getCameraLogBufferLocked());
        self->checkCameraLogSystemLocked(false);
        EXPECT_FALSE(self->getCameraLogBufferLocked());
    }
    EXPECT_EQ(failureLines(), 2) << mainLog.text();
}

INSTANTIATE_TEST_SUITE_P(
        Replies, RequestFailureTest,
        testing::Values(RequestFailureCase{"exception", FakeCameraLogService::Reply::Failed,
                                           "-5: exception"},
                        RequestFailureCase{"transport", FakeCameraLogService::Reply::Rejected,
                                           "-22: transaction failed"},
                        RequestFailureCase{"serviceSpecific", FakeCameraLogService::Reply::Kept,
                                           "1: service-specific error"},
                        RequestFailureCase{"noStatus", FakeCameraLogService::Reply::Missing,
                                           "none: no answer"}),
        [](const testing::TestParamInfo<RequestFailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kesu::test
