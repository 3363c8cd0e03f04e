// Who holds the held text, in the scenarios that once lost it: an unanswered hand-back
// that waited out its deadline is followed by no request under the same lock; a buffer
// mapped before redirectLog whose hand-back reply was lost takes no more lines; a child
// forked while another thread holds the lock neither waits for it nor loses its lines.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "camera_log_utils_aidl.h"
#include "instance_fixture.h"
#include "service_backoff.h"

namespace kesu::test {
namespace {

using namespace std::chrono_literals;
using Op = FakeCameraLogService;
using Reply = FakeCameraLogService::Reply;

class OwnershipTest : public CameraLogTest {
  protected:
    void SetUp() override {
        CameraLogTest::SetUp();
        fake->setBufferSize(1024);
    }

    void printCamLogMessage(const char* text) {
        __android_log_message message = {
                sizeof(message), 0, ANDROID_LOG_INFO, "Seq", nullptr, 0, text};
        ::printCamLogMessage(&message);
    }
};

// A frozen service: the held buffer's two offers wait out their deadlines. No request for a
// fresh buffer follows either under the same lock: one deadline per offer, and its text is
// copied once no service took it.
TEST_F(OwnershipTest, UnansweredOfferIsFollowedByNoRequest) {
    const auto slow = camera_log::ServiceBackoff::kSlowFailure + 50ms;
    connectAndMap();
    setFrameCount(1);
    logNumbered(0, 10);
    fake->setReply(Op::kSetFilled, Reply::Missing);
    fake->setDelay(Op::kSetFilled, slow);
    fake->setReply(Op::kGetBuffer, Reply::Missing);
    fake->setDelay(Op::kGetBuffer, slow);
    for (int offer = 0; offer < 2; ++offer) {
        // The back-off of the last deadline is over; the re-check connects anew.
        camera_log::serviceBackoff().reset();
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        self->checkCameraLogSystemLocked(false);
        EXPECT_FALSE(self->getCameraLogBufferLocked());
    }
    EXPECT_EQ(fake->calls(Op::kSetFilled), 2);
    EXPECT_EQ(fake->calls(Op::kGetBuffer), 1) << "a request followed an unanswered offer";
    EXPECT_FALSE(self->mBufferAcquired);
    const std::map<int, std::string> where = whereNumbered();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(where.count(i) != 0 ? where.at(i) : "", "f") << i;
}

// printCamLog maps a buffer before redirectLog; redirectLog hands it back and the reply is
// lost after the service saved it. The buffer takes no more lines (the service owns it and
// may zero it): the next lines go to the main log, and the buffer's own lines are in the
// camera log, or in a framed copy as well.
TEST_F(OwnershipTest, BufferWhoseReplyWasLostTakesNoMoreLines) {
    for (int i = 0; i < 10; ++i)
        printCamLogMessage(std::to_string(i).c_str());
    ASSERT_TRUE(self->mBufferAcquired);
    const std::string held = bufferText();
    fake->setReply(Op::kSetFilled, Reply::Lost);
    redirectLog();
    for (int i = 10; i < 20; ++i)
        printCamLogMessage(std::to_string(i).c_str());
    EXPECT_EQ(bufferText(), held);
    fake->setReply(Op::kSetFilled, Reply::Ok);
    unRedirectLog();
    const std::map<int, std::string> where = whereNumbered();
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(where.count(i) != 0 && keptOnce(where.at(i))) << i;
    for (int i = 10; i < 20; ++i)
        EXPECT_EQ(where.count(i) != 0 ? where.at(i) : "", "m") << i;
}

// A child forked while another thread of the parent holds mLock (a slow service call, say)
// logs, ends its redirection and exits without waiting for a lock that nobody in it holds.
TEST_F(OwnershipTest, ChildForkedWhileAnotherThreadHoldsTheLockNeverWaitsForIt) {
    connectAndMap();
    pid_t child = -1;
    {
        LockHeldElsewhere held(self->mLock);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < 5; ++i)
                printCamLogMessage("child");
            unRedirectLog();
            _exit(0);
        }
    }
    int status = -1;
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !ended && std::chrono::steady_clock::now() < end;) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(5ms);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the child waited for the parent's lock";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kesu::test
