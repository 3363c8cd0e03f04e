// A hand-back that fails: the buffer takes no more lines, is offered once more over the
// next connection and then, when no service took it, copied to the main log (framed), its
// text never lost nor kept twice outside a copy; a full buffer that cannot be exchanged
// waits for the re-check without flooding the main log.
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "camera_log_utils_aidl.h"
#include "instance_fixture.h"
#include "service_backoff.h"

namespace kesu::test {
namespace {

using Op = FakeCameraLogService;
using Reply = FakeCameraLogService::Reply;

class HandBackTest : public CameraLogTest {
  protected:
    void SetUp() override {
        CameraLogTest::SetUp();
        fake->setBufferSize(1024);
    }

    // The main log's diagnostic lines that contain `text`.
    int diagnosticsWith(const std::string& text) {
        int count = 0;
        for (const std::string& line : mainLog.lines())
            count += line.find("QELCamLog") != std::string::npos &&
                     line.find(text) != std::string::npos;
        return count;
    }
};

struct FailureCase {
    const char* name;
    Reply reply;
    int failures;  // hand-backs answered so, one after another
    bool givenUp;  // offered twice without an answer: copied, and the connection dropped
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedHandBackTest : public HandBackTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailedHandBackTest, NoLineLostOrSavedTwiceAndTheCameraLogComesBack) {
    fake->setFinishHeldOnRequest(true);
    connectAndMap();
    setFrameCount(1);
    // The reply holds for the given number of hand-backs, then the service answers.
    auto remaining = std::make_shared<std::atomic<int>>(GetParam().failures);
    fake->setReply(Op::kSetFilled, GetParam().reply);
    fake->setHook(Op::kSetFilled, [this, remaining] {
        if (remaining->fetch_sub(1) == 1) fake->setReply(Op::kSetFilled, Reply::Ok);
    });
    int n = 0;
    while (fake->calls(Op::kSetFilled) == 0 && n < 1000)
        log(ANDROID_LOG_INFO, "Seq", std::to_string(n++).c_str());
    ASSERT_EQ(fake->calls(Op::kSetFilled), 1);
    // The failed buffer is held but takes no more lines, short ones included.
    EXPECT_TRUE(self->mBufferAcquired);
    const std::string held = bufferText();
    log(ANDROID_LOG_INFO, "Seq", std::to_string(n++).c_str());
    log(ANDROID_LOG_INFO, "S", "");
    EXPECT_EQ(bufferText(), held);
    EXPECT_FALSE(self->mBufferMapped.load());

    const int failedAt = n;
    logNumbered(n, 5000);
    const std::map<int, std::string> where = whereNumbered();
    ASSERT_EQ(where.size(), 5000u);
    int main = 0;
    for (const auto& [number, copies] : where) {
        EXPECT_TRUE(keptOnce(copies)) << number << ": '" << copies << "'";
        main += copies == "m";
    }
    // Back on the camera log at the first re-check after the failure (the second, when
    // the second offer went unanswered too): at most a thousand messages in the main log
    // per re-check.
    const int rechecks = GetParam().givenUp ? 2 : 1;
    EXPECT_LE(main, 1000 * rechecks);
    for (int i = failedAt + 1000 * rechecks; i < 5000; ++i)
        EXPECT_EQ(where.at(i), "c") << i;
    EXPECT_EQ(diagnosticsWith("offered twice without an answer"), GetParam().givenUp ? 1 : 0);
    EXPECT_EQ(diagnosticsWith("left to the service"), 0);
    // A hand-back is tried only at the re-checks, never once per message: each buffer
    // goes back once, a failed one once more.
    EXPECT_LE(fake->calls(Op::kSetFilled), fake->handedOut() + GetParam().failures);
}

INSTANTIATE_TEST_SUITE_P(
        Failures, FailedHandBackTest,
        testing::Values(FailureCase{"readAndRejected", Reply::Rejected, 2, true},
                        FailureCase{"rejectedOnceThenTaken", Reply::Rejected, 1, false},
                        FailureCase{"notDeliveredThenTaken", Reply::Missing, 1, false},
                        FailureCase{"replyLostAfterSaving", Reply::Lost, 1, false},
                        FailureCase{"keptUnsavedThenTaken", Reply::Kept, 1, false}),
        [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// unRedirectLog that finds no service: the held buffer's lines go to the main log, as the
// messages they were, framed by two lines that name the buffer and count the lines copied
// (the mirrored error is in the main log already: neither copied nor counted), and the
// buffer is forgotten.
TEST_F(HandBackTest, UnRedirectWithoutServiceWritesTheHeldLinesToTheMainLogFramed) {
    connectAndMap();
    setFrameCount(1);
    logNumbered(0, 5);
    log(ANDROID_LOG_ERROR, "_K_QNN", "mirrored");  // in the main log already
    const int32_t bufferId = self->mCameraLogBuffer.bufferId;
    FakeCameraLogService::unregisterService();
    self->mpCameraLogSystem.reset();
    mainLog.clear();
    gTEQCtrlLogLevel = ANDROID_LOG_ERROR;  // the frame is written whatever the level
    unRedirectLog();
    gTEQCtrlLogLevel = 0;
    std::vector<std::string> copy;
    for (const std::string& line : mainLog.lines()) {
        if (line.find("QELCamLog") == std::string::npos ||
            line.find(format("camera log buffer %d: ", bufferId)) != std::string::npos) {
            copy.push_back(line);
        }
    }
    EXPECT_EQ(copy, (std::vector<std::string>{
                            format("W QELCamLog: camera log buffer %d: no service took it back; "
                                   "copying its 5 lines to the main log",
                                   bufferId),
                            "I Seq: 0", "I Seq: 1", "I Seq: 2", "I Seq: 3", "I Seq: 4",
                            format("W QELCamLog: camera log buffer %d: copied 5 lines to the "
                                   "main log",
                                   bufferId)}));
    EXPECT_EQ(diagnosticsWith("release camera log buffer failed"), 1);
    EXPECT_FALSE(self->mBufferAcquired);
    EXPECT_EQ(self->mpData, nullptr);
    EXPECT_TRUE(self->mCameraLogBuffer.fds.empty());
}

// A held buffer with nothing to copy (empty, or only mirrored errors) writes no frame.
TEST_F(HandBackTest, UnRedirectWithoutServiceAndNothingToCopyWritesNoFrame) {
    for (const bool mirroredOnly : {false, true}) {
        connectAndMap();
        setFrameCount(1);
        if (mirroredOnly) log(ANDROID_LOG_ERROR, "EDEN", "mirrored");
        FakeCameraLogService::unregisterService();
        self->mpCameraLogSystem.reset();
        mainLog.clear();
        unRedirectLog();
        EXPECT_EQ(diagnosticsWith("lines to the main log"), 0) << mirroredOnly << mainLog.text();
        EXPECT_EQ(diagnosticsWith("release camera log buffer failed"), 1);
        fake = FakeCameraLogService::registerService();
        fake->setBufferSize(1024);
    }
}

// A refused hand-back: the held lines are copied to the main log, framed, also when an
// earlier offer, lost in the transport, reached a service that saved them (the copy then
// repeats saved lines, inside its frame).
struct RefusalCase {
    const char* name;
    Reply firstOffer;
    bool holderGoesAway;  // after the first offer: nobody serves the name, then a successor
    const char* where;    // where each held line ends (see whereNumbered)
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedHandBackTest : public HandBackTest, public testing::WithParamInterface<RefusalCase> {
  protected:
    bool handBack() {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        self->checkCameraLogSystemLocked(false);
        return self->setCameraLogBufferFilledLocked();
    }
};

TEST_P(RefusedHandBackTest, EveryHeldLineIsKeptOnce) {
    fake->setBufferSize(4096);
    connectAndMap();
    setFrameCount(1);
    logNumbered(0, 20);
    fake->setReply(Op::kSetFilled, GetParam().firstOffer);
    EXPECT_FALSE(handBack());
    if (GetParam().holderGoesAway) {
        FakeCameraLogService::unregisterService();
        {
            // A re-check finds nobody serving the name.
            std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
            self->checkCameraLogSystemLocked(false);
        }
        fake = FakeCameraLogService::registerService();
        fake->setReply(Op::kSetFilled, Reply::Unknown);
    } else {
        // A service that took the buffer refuses it when it is offered again.
        fake->setReply(Op::kSetFilled, Reply::Ok);
    }
    // Offered again (by the re-check itself, when the holder is gone).
    if (self->mBufferAcquired) handBack();
    EXPECT_FALSE(self->mBufferAcquired);
    EXPECT_EQ(self->mpData, nullptr);

    const std::map<int, std::string> where = whereNumbered();
    for (int i = 0; i < 20; ++i) {
        const std::string copies = where.count(i) != 0 ? where.at(i) : "";
        EXPECT_EQ(copies, GetParam().where) << i;
    }
    EXPECT_EQ(diagnosticsWith("left to the service"), 0);
}

INSTANTIATE_TEST_SUITE_P(
        Refusals, RefusedHandBackTest,
        testing::Values(RefusalCase{"refusedAtTheFirstOffer", Reply::Unknown, false, "f"},
                        RefusalCase{"refusedAfterAnAnswerLostBySavingService", Reply::Lost, false,
                                    "cf"},
                        RefusalCase{"refusedBySuccessorOfAServiceGone", Reply::Missing, true, "f"}),
        [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// unRedirectLog while calls back off: the held buffer is left to the service only while the
// instance that handed it out holds it (frozen, and never offered it); a buffer offered
// without an answer, or whose holder is gone while only a frozen successor answers the
// name, has its lines copied to the main log.
enum class Frozen { kHolderNotOffered, kHolderOfferedUnanswered, kHolderGoneSuccessorFrozen };

struct FrozenCase {
    const char* name;
    Frozen frozen;
    bool copied;
};

void PrintTo(const FrozenCase& c, std::ostream* os) {
    *os << c.name;
}

class FrozenAtUnRedirectTest : public HandBackTest,
                               public testing::WithParamInterface<FrozenCase> {};

TEST_P(FrozenAtUnRedirectTest, HeldLinesAreLeftOnlyToAServiceThatMayHoldThem) {
    using namespace std::chrono_literals;
    fake->setBufferSize(4096);
    connectAndMap();
    setFrameCount(1);
    logNumbered(0, 20);
    const auto slow = camera_log::ServiceBackoff::kSlowFailure + 50ms;
    if (GetParam().frozen == Frozen::kHolderGoneSuccessorFrozen) {
        // The connection dropped, then a re-check finds nobody serving the name; a successor
        // registers and is frozen: its probe waits out the deadline.
        self->mpCameraLogSystem.reset();
        FakeCameraLogService::unregisterService();
        {
            std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
            self->checkCameraLogSystemLocked(false);
        }
        fake = FakeCameraLogService::registerService();
        fake->setReply(Op::kCheck, Reply::Missing);
        fake->setDelay(Op::kCheck, slow);
    } else if (GetParam().frozen == Frozen::kHolderOfferedUnanswered) {
        // The service that handed the buffer out is frozen: the hand-back waits it out.
        fake->setReply(Op::kSetFilled, Reply::Missing);
        fake->setDelay(Op::kSetFilled, slow);
    } else {
        // The holder froze before any offer: a probe waited out the deadline.
        fake->setReply(Op::kCheck, Reply::Missing);
        fake->setDelay(Op::kCheck, slow);
        qelSetupCameraLog();
        ASSERT_EQ(self->mpCameraLogSystem, nullptr);
    }
    mainLog.clear();
    unRedirectLog();
    EXPECT_TRUE(camera_log::serviceBackoff().active(std::chrono::steady_clock::now()));
    // Text left to a living holder stays held (closed), to be copied should it die.
    EXPECT_EQ(self->mBufferAcquired, !GetParam().copied);
    EXPECT_FALSE(self->mBufferMapped.load());
    const std::map<int, std::string> where = whereNumbered();
    for (int i = 0; i < 20; ++i) {
        const std::string copies = where.count(i) != 0 ? where.at(i) : "";
        EXPECT_EQ(copies, GetParam().copied ? "f" : "c") << i;
    }
    EXPECT_EQ(diagnosticsWith("not taken back, left to the service"), GetParam().copied ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
        Frozen, FrozenAtUnRedirectTest,
        testing::Values(
                FrozenCase{"holderFrozenNotOffered", Frozen::kHolderNotOffered, false},
                FrozenCase{"holderFrozenOfferedUnanswered", Frozen::kHolderOfferedUnanswered, true},
                FrozenCase{"holderGoneSuccessorFrozen", Frozen::kHolderGoneSuccessorFrozen, true}),
        [](const testing::TestParamInfo<FrozenCase>& info) { return info.param.name; });

// A service that keeps answering "kept, not saved yet": the buffer is offered again at each
// re-check (never once per message) and never given up to the main log, at unRedirectLog
// neither: the service holds its text and saves it once it can.
TEST_F(HandBackTest, BufferKeptByTheServiceIsOfferedAtEachRecheckAndNeverWrittenTwice) {
    connectAndMap();
    setFrameCount(1);
    fake->setReply(Op::kSetFilled, Reply::Kept);
    int n = 0;
    while (fake->calls(Op::kSetFilled) == 0 && n < 1000)
        log(ANDROID_LOG_INFO, "Seq", std::to_string(n++).c_str());
    ASSERT_EQ(fake->calls(Op::kSetFilled), 1);
    const std::vector<std::string> held = splitLines(bufferText());
    ASSERT_FALSE(held.empty());
    logNumbered(n, 3000);
    // One offer per re-check at most, and no fresh buffer while the held one is unsaved.
    EXPECT_GE(fake->calls(Op::kSetFilled), 3);
    EXPECT_LE(fake->calls(Op::kSetFilled), 1 + 3000 / 1000 + 1);
    EXPECT_EQ(fake->handedOut(), 1);
    unRedirectLog();
    EXPECT_TRUE(self->mBufferAcquired) << "left to the service that keeps it, and still held";
    EXPECT_EQ(diagnosticsWith("not taken back, left to the service"), 1);
    const std::vector<std::string> mainLines = mainLog.lines();
    const std::set<std::string> main(mainLines.begin(), mainLines.end());
    for (const std::string& line : held) {
        const std::string text = line.substr(line.find(" Seq: ") + 1);
        EXPECT_EQ(main.count("I " + text), 0u) << line;
    }
}

// A full buffer without a connection: the lines between re-checks go to the main log
// without the lock and without a diagnostic line each; the re-check exchanges it.
TEST_F(HandBackTest, FullBufferWithoutConnectionWaitsForTheRecheck) {
    connectAndMap();
    setFrameCount(1);
    self->mpCameraLogSystem.reset();
    self->mCameraLogStatus.store(-1);
    mainLog.clear();
    int n = 0;
    while (self->mBufferMapped.load() && n < 100)
        log(ANDROID_LOG_INFO, "Seq", std::to_string(n++).c_str());
    ASSERT_LT(n, 100) << "the buffer never filled";
    // A lock held elsewhere: a message that took it would wait and report a stall.
    {
        LockHeldElsewhere held(self->mLock);
        logNumbered(n, 900);
    }
    // The line that did not fit and every one after it, no diagnostic line among them.
    EXPECT_EQ(diagnosticsWith(""), 0) << mainLog.text();
    EXPECT_EQ(static_cast<int>(mainLog.lines().size()), 900 - (n - 1));

    logNumbered(900, 1200);  // the re-check at the thousandth
    EXPECT_EQ(self->mCameraLogStatus.load(), 1);
    EXPECT_GE(fake->returned().size(), 1u);
    const std::map<int, std::string> where = whereNumbered();
    for (int i = 0; i < 1200; ++i)
        EXPECT_TRUE(where.count(i) == 1 && where.at(i).size() == 1)
                << i << ": '" << (where.count(i) != 0 ? where.at(i) : "") << "'";
    EXPECT_EQ(where.at(1199), "c");
}

}  // namespace
}  // namespace kesu::test
