// A call that waits out its deadline backs the calls after it off: a frozen service costs
// one deadline, not one per call, and the first answer ends the back-off.
#include <chrono>
#include <vector>

#include "camera_log_utils_aidl.h"
#include "instance_fixture.h"
#include "service_backoff.h"

namespace kesu::test {
namespace {

using camera_log::ServiceBackoff;
using Op = FakeCameraLogService;
using Reply = FakeCameraLogService::Reply;
using namespace std::chrono_literals;

TEST(ServiceBackoffTest, SlowFailuresDoubleThePeriodUpToItsLongestAndAnAnswerEndsIt) {
    // The first period is the longer of 1 s and the wait of the call that missed.
    struct Case {
        std::chrono::milliseconds waited;
        std::vector<int64_t> periods;
    };
    const Case cases[] = {
            {300ms, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
            {5000ms, {5000, 10000, 20000, 30000, 30000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waited.count());
        ServiceBackoff backoff;
        ServiceBackoff::Clock::time_point now{};
        now += 1h;
        for (int64_t period : c.periods) {
            backoff.noteCall(false, c.waited, now);
            EXPECT_EQ(backoff.periodMillis(), period);
            EXPECT_TRUE(backoff.active(now + std::chrono::milliseconds(period) - 1ms));
            EXPECT_FALSE(backoff.active(now + std::chrono::milliseconds(period)));
            now += std::chrono::milliseconds(period);
        }
        backoff.noteCall(true, 1ms, now);
        EXPECT_EQ(backoff.periodMillis(), 0);
        EXPECT_FALSE(backoff.active(now));
        backoff.noteCall(false, c.waited, now);
        EXPECT_EQ(backoff.periodMillis(), c.periods.front())
                << "the first period again after an answer";
    }
}

TEST(ServiceBackoffTest, AFastFailureStartsNone) {
    ServiceBackoff backoff;
    const ServiceBackoff::Clock::time_point now = ServiceBackoff::Clock::now();
    backoff.noteCall(false, ServiceBackoff::kSlowFailure - 1ms, now);
    EXPECT_FALSE(backoff.active(now));
    EXPECT_EQ(backoff.periodMillis(), 0);
}

class BackoffTest : public CameraLogTest {};

// The status query waits out the deadline once; the query, the connection and the
// re-check after it make no call while the back-off holds, and say so once.
TEST_F(BackoffTest, AFrozenServiceCostsOneDeadline) {
    fake->setReply(Op::kGetStatus, Reply::Missing);
    fake->setDelay(Op::kGetStatus, ServiceBackoff::kSlowFailure + 50ms);
    EXPECT_EQ(usingCamaeraLogStatusAsQelLog(), -1);
    EXPECT_EQ(fake->calls(Op::kGetStatus), 1);
    EXPECT_EQ(usingCamaeraLogStatusAsQelLog(), -1);
    redirectLog();
    EXPECT_EQ(fake->calls(Op::kGetStatus), 1);
    EXPECT_EQ(fake->calls(Op::kCheck), 0);
    EXPECT_EQ(fake->calls(Op::kGetBuffer), 0);
    self->mFrameCount.store(0);
    log(ANDROID_LOG_INFO, "App", "re-check in the back-off");
    EXPECT_EQ(fake->calls(Op::kGetStatus), 1);
    EXPECT_NE(mainLog.text().find("I App: re-check in the back-off"), std::string::npos);
    int said = 0;
    for (const std::string& line : mainLog.lines())
        said += line.find("camera log service did not answer") != std::string::npos;
    EXPECT_EQ(said, 1);

    // The back-off over, the service answers: back on the camera log at the re-check.
    camera_log::serviceBackoff().reset();
    fake->setDelay(Op::kGetStatus, 0ms);
    fake->setReply(Op::kGetStatus, Reply::Ok);
    self->mFrameCount.store(0);
    log(ANDROID_LOG_INFO, "App", "recorded");
    EXPECT_EQ(self->mCameraLogStatus.load(), 1);
    EXPECT_NE(bufferText().find("I App: recorded\n"), std::string::npos);
}

// A call that fails at once (a service that is gone) starts no back-off: the next re-check
// asks again.
TEST_F(BackoffTest, AFastFailureIsAskedAgainAtTheNextRecheck) {
    fake->setReply(Op::kGetStatus, Reply::Missing);
    EXPECT_EQ(usingCamaeraLogStatusAsQelLog(), -1);
    EXPECT_EQ(usingCamaeraLogStatusAsQelLog(), -1);
    EXPECT_EQ(fake->calls(Op::kGetStatus), 2);
}

}  // namespace
}  // namespace kesu::test
