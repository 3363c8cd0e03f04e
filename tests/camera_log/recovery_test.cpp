// Riding out the service: back by itself after an outage, no message lost for want of a
// connection, buffers that cannot be used, wide ids, and fork without exec.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "camera_line.h"
#include "camera_log_utils_aidl.h"
#include "instance_fixture.h"

extern std::string SERVICE_NAME;

namespace kesu::test {
namespace {

using Op = FakeCameraLogService;
using Reply = FakeCameraLogService::Reply;
using Fds = FakeCameraLogService::Fds;

class RecoveryTest : public CameraLogTest {
  protected:
    void TearDown() override {
        LogRedirect::setIdsForTesting(0, 0);
        CameraLogTest::TearDown();
    }

    // Every number in [0, count) exactly once; returns how many went to the main log.
    int expectEachOnce(int count) {
        std::map<int, std::string> where = whereNumbered();
        int main = 0;
        EXPECT_EQ(static_cast<int>(where.size()), count);
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(where[i] == "c" || where[i] == "m") << i << ": '" << where[i] << "'";
            main += where[i] == "m";
        }
        return main;
    }
};

// Not available, no buffer, no connection: the messages between re-checks go to the main
// log without the lock; the re-check finds the service and the process is back.
TEST_F(RecoveryTest, BackByItselfAtTheNextRecheck) {
    self->mCameraLogStatus.store(-1);
    setFrameCount(1);
    // A lock held elsewhere would make any message that takes it report a stall.
    {
        LockHeldElsewhere held(self->mLock);
        logNumbered(0, 999);
    }
    EXPECT_EQ(mainLog.text().find("locked warn"), std::string::npos);
    EXPECT_EQ(fake->calls(Op::kGetStatus), 0);

    logNumbered(999, 1500);
    EXPECT_EQ(self->mCameraLogStatus.load(), 1);
    EXPECT_EQ(fake->calls(Op::kGetStatus), 1);
    std::map<int, std::string> where = whereNumbered();
    EXPECT_EQ(where[998], "m");
    EXPECT_EQ(where[999], "c") << "the re-check's own message is recorded";
    EXPECT_EQ(expectEachOnce(1500), 999);
}

// Not available with a buffer still mapped: the messages between re-checks go into it (it is
// the process's own memory), not to the main log.
TEST_F(RecoveryTest, MappedBufferTakesTheLinesBetweenRechecks) {
    connectAndMap();
    self->mpCameraLogSystem.reset();
    self->mCameraLogStatus.store(-1);
    setFrameCount(1);
    mainLog.clear();
    logNumbered(0, 10);
    EXPECT_EQ(mainLog.lines(), std::vector<std::string>{});
    EXPECT_EQ(splitLines(bufferText()).size(), 10u);
    EXPECT_EQ(expectEachOnce(10), 0);
}

struct MirrorCase {
    const char* name;
    int32_t bufferSize;  // 0: no buffer and no service
    size_t textLength;
};

void PrintTo(const MirrorCase& c, std::ostream* os) {
    *os << c.name;
}

class MirroredErrorTest : public RecoveryTest, public testing::WithParamInterface<MirrorCase> {};

// A mirrored error that cannot be recorded is in the main log once: its mirror copy.
TEST_P(MirroredErrorTest, UnrecordedErrorIsInTheMainLogOnce) {
    if (GetParam().bufferSize > 0) {
        fake->setBufferSize(GetParam().bufferSize);
        connectAndMap();
    } else {
        self->mCameraLogStatus.store(-1);
    }
    setFrameCount(1);
    mainLog.clear();
    const std::string text(GetParam().textLength, 'e');
    log(ANDROID_LOG_ERROR, "_K_QNN", text.c_str());
    int copies = 0;
    for (const std::string& line : mainLog.lines())
        copies += line == "E _K_QNN: " + text;
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(bufferText().find("_K_QNN"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Roads, MirroredErrorTest,
                         testing::Values(MirrorCase{"notAvailable", 0, 10},
                                         MirrorCase{"tooLongForAnyBuffer", 1024, 2000}),
                         [](const testing::TestParamInfo<MirrorCase>& info) {
                             return info.param.name;
                         });

// The direct writers take the same roads: without a buffer, to the main log.
TEST_F(RecoveryTest, DirectWritersGoToTheMainLogWithoutABuffer) {
    self->mCameraLogStatus.store(-1);
    setFrameCount(1);
    printCamLog(ANDROID_LOG_WARN, "Direct", "src/a.cpp", 12, "f", "value %d", 5);
    __android_log_message message = {sizeof(message), 0, ANDROID_LOG_ERROR, "Record",
                                     nullptr,         0, "as given"};
    printCamLogMessage(&message);
    EXPECT_EQ(mainLog.lines(),
              (std::vector<std::string>{"W Direct: a.cpp:12 f() value 5", "E Record: as given"}));
}

// Off by choice keeps its rule: liblog's messages to the main log, the direct writers'
// dropped, and no re-check brings the process back.
TEST_F(RecoveryTest, StatusOffKeepsTheRule) {
    connectAndMap();
    mainLog.clear();
    self->mCameraLogStatus.store(0);
    setFrameCount(0);
    for (int i = 0; i < 1200; ++i) {
        __android_log_message message = {sizeof(message), 0, ANDROID_LOG_INFO, "Lib",
                                         nullptr,         0, "to main"};
        LogRedirect::printLog(&message);
        log(ANDROID_LOG_INFO, "Direct", "dropped");
    }
    EXPECT_EQ(mainLog.lines().size(), 1200u);
    EXPECT_EQ(mainLog.text().find("dropped"), std::string::npos);
    EXPECT_EQ(bufferText(), "");
    EXPECT_EQ(fake->calls(Op::kGetStatus), 0);
    EXPECT_EQ(self->mCameraLogStatus.load(), 0);
}

struct LossCase {
    const char* name;
    bool dropConnection;  // the connection is gone; otherwise the hand-back is not delivered
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class LostServiceTest : public RecoveryTest, public testing::WithParamInterface<LossCase> {};

// The buffer keeps taking lines while the connection is gone; full, it stays held and the
// lines go to the main log; the re-check reconnects and the held buffer goes back whole.
TEST_P(LostServiceTest, FullBufferWaitsForTheNextConnection) {
    fake->setBufferSize(1024);
    connectAndMap();
    setFrameCount(1);
    if (GetParam().dropConnection) {
        self->mpCameraLogSystem.reset();
    } else {
        fake->setReply(Op::kSetFilled, Reply::Missing);
    }
    logNumbered(0, 100);
    EXPECT_EQ(self->mCameraLogStatus.load(), -1);
    EXPECT_NE(self->mpData, nullptr) << "the full buffer is still held";
    EXPECT_EQ(fake->returned().size(), 0u);
    fake->setReply(Op::kSetFilled, Reply::Ok);

    logNumbered(100, 1500);
    EXPECT_EQ(self->mCameraLogStatus.load(), 1);
    EXPECT_GE(fake->returned().size(), 2u);
    const int main = expectEachOnce(1500);
    EXPECT_GT(main, 0);
    EXPECT_LT(main, 999);
}

INSTANTIATE_TEST_SUITE_P(Losses, LostServiceTest,
                         testing::Values(LossCase{"connectionGone", true},
                                         LossCase{"handBackNotDelivered", false}),
                         [](const testing::TestParamInfo<LossCase>& info) {
                             return info.param.name;
                         });

// A service that refuses the hand-back will not take it later: it is copied, never offered
// again, and a fresh buffer takes the next lines at once.
TEST_F(RecoveryTest, RefusedHandBackIsNotOfferedAgain) {
    fake->setBufferSize(1024);
    connectAndMap();
    fake->setReply(Op::kSetFilled, Reply::Failed);
    fake->setHook(Op::kSetFilled, [this] { fake->setReply(Op::kSetFilled, Reply::Ok); });
    setFrameCount(1);
    logNumbered(0, 50);
    EXPECT_GE(fake->calls(Op::kGetBuffer), 2);
    EXPECT_NE(self->mpCameraLogSystem, nullptr);
    EXPECT_EQ(self->mCameraLogStatus.load(), 1);
    const std::map<int, std::string> where = whereNumbered();
    int copied = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(where.count(i) != 0 && keptOnce(where.at(i)))
                << i << ": " << (where.count(i) != 0 ? where.at(i) : "");
        copied += where.at(i).find('f') != std::string::npos;
    }
    EXPECT_GT(copied, 0);
    // Everything after the refused buffer went to the fresh one.
    EXPECT_EQ(where.at(49), "c");
}

struct UnusableCase {
    const char* name;
    int32_t size;
    Fds fds;
};

void PrintTo(const UnusableCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldUnmappedTest : public RecoveryTest, public testing::WithParamInterface<UnusableCase> {};

// A record held but not mapped: the record path never writes through the null mapping,
// the message goes to the main log, and a usable record later takes the lines.
TEST_P(HeldUnmappedTest, MessageNeverTouchesTheMissingMapping) {
    fake->setBufferSize(GetParam().size);
    fake->setFds(GetParam().fds);
    {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        ASSERT_TRUE(self->checkCameraLogSystemLocked(false));
        EXPECT_FALSE(self->getCameraLogBufferLocked());
    }
    ASSERT_TRUE(self->mBufferAcquired);
    ASSERT_EQ(self->mpData, nullptr);
    EXPECT_FALSE(self->mBufferMapped.load());
    setFrameCount(1);
    mainLog.clear();
    logNumbered(0, 3);
    EXPECT_EQ(self->mpData, nullptr);

    fake->setBufferSize(4096);
    fake->setFds(Fds::One);
    logNumbered(3, 5);
    EXPECT_EQ(expectEachOnce(5), 3);
    EXPECT_NE(self->mpData, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Records, HeldUnmappedTest,
                         testing::Values(UnusableCase{"sizeZero", 0, Fds::One},
                                         UnusableCase{"noDescriptor", 4096, Fds::None},
                                         UnusableCase{"unmappable", 4096, Fds::Unmappable},
                                         UnusableCase{"memoryTooShort", 4096, Fds::TooShort}),
                         [](const testing::TestParamInfo<UnusableCase>& info) {
                             return info.param.name;
                         });

// Ids wider than five digits: the line carries them whole, and the room test counts
// their real widths (a line that fills the buffer exactly fits; one byte more does not).
TEST_F(RecoveryTest, WideIdsAreCountedInTheRoom) {
    const int32_t size = 512;
    fake->setBufferSize(size);
    connectAndMap();
    const pid_t pid = 1234567;
    const pid_t tid = 89012345;
    LogRedirect::setIdsForTesting(pid, tid);
    const size_t need0 = camera_line::kMinimumWidth + camera_line::extraIdWidth(pid, tid) + 1;
    ASSERT_EQ(camera_line::extraIdWidth(pid, tid), 5u);

    const std::string fits(static_cast<size_t>(size - 1) - need0, 'x');
    log(ANDROID_LOG_INFO, "W", fits.c_str());
    EXPECT_EQ(self->mOffset.load(), size - 1);
    const std::string text = bufferText();
    EXPECT_EQ(text.substr(26, 19), " 1234567 89012345 I") << text;
    EXPECT_EQ(self->mpData[size - 1], '\0');

    {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        ASSERT_TRUE(self->getCameraLogBufferLocked());
    }
    const int handedOut = fake->calls(Op::kGetBuffer);
    mainLog.clear();
    log(ANDROID_LOG_INFO, "W", (fits + "y").c_str());
    EXPECT_EQ(self->mOffset.load(), 0);
    EXPECT_EQ(fake->calls(Op::kGetBuffer), handedOut) << "an empty buffer is not exchanged";
    ASSERT_EQ(mainLog.lines().size(), 1u) << "what fits no buffer goes to the main log";
}

// A buffer whose text fills it exactly gets no terminator, and nothing is written past
// the mapping (a page that faults lies right behind it).
TEST_F(RecoveryTest, ExactlyFullBufferGetsNoTerminatorPastItsEnd) {
    const int32_t size = static_cast<int32_t>(sysconf(_SC_PAGESIZE));
    fake->setBufferSize(size);
    connectAndMap();
    // The buffer mapped again in front of a page that faults.
    char* area = static_cast<char*>(mmap(nullptr, 2 * static_cast<size_t>(size), PROT_NONE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        self->unmapLocked();
        ASSERT_EQ(mmap(area, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED, self->mCameraLogBuffer.fds.at(0).get(), 0),
                  area);
        self->publishMappingTakingDumpLock(area, size);
        memset(self->mpData, 'x', static_cast<size_t>(size));
        self->mOffset.store(size);
        EXPECT_TRUE(self->setCameraLogBufferFilledLocked());
    }
    munmap(area + size, static_cast<size_t>(size));
    auto returned = fake->returned();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].bytes, std::string(static_cast<size_t>(size), 'x'));
}

struct ForkCase {
    const char* name;
    bool lockHeldElsewhere;  // another thread of the parent holds mLock at the fork
};

void PrintTo(const ForkCase& c, std::ostream* os) {
    *os << c.name;
}

class ForkTest : public RecoveryTest, public testing::WithParamInterface<ForkCase> {};

// Reaps `child` within `timeout`; kills and reaps it after that and returns false.
bool waitForChild(pid_t child, std::chrono::milliseconds timeout, int* status) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(child, status, WNOHANG) == child) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    waitpid(child, status, 0);
    return false;
}

// The child forgets the parent's buffer and connection, does not wait for a lock held in
// the parent, gets a buffer of its own; the parent's buffer holds only the parent's lines.
TEST_P(ForkTest, ChildGetsItsOwnBufferAndLeavesTheParentsAlone) {
    connectAndMap();
    log(ANDROID_LOG_INFO, "Parent", "before");
    const std::string parentText = bufferText();
    const int parentFd = self->mCameraLogBuffer.fds.at(0).get();
    char* const parentData = self->mpData;

    std::mutex heldMutex;
    std::unique_lock<std::mutex> held(heldMutex);
    std::thread holder;
    if (GetParam().lockHeldElsewhere) {
        holder = std::thread([&] {
            std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
            self->mLockOwnerTid.store(gettid());
            std::lock_guard<std::mutex> wait(heldMutex);
            self->mLockOwnerTid.store(0);
        });
        while (self->mLockOwnerTid.load() == 0)
            std::this_thread::yield();
    }

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (self->mpData != nullptr || self->mBufferAcquired) code |= 1;
        if (self->mpCameraLogSystem != nullptr) code |= 2;
        // Closed in the child only when the record was not being changed at the fork.
        const bool closed = fcntl(parentFd, F_GETFD) == -1;
        if (closed == GetParam().lockHeldElsewhere) code |= 4;
        log(ANDROID_LOG_INFO, "Child", "own");
        const std::string text = bufferText();
        if (text.find("I Child: own\n") == std::string::npos) code |= 8;
        if (text.find("Parent") != std::string::npos) code |= 16;
        _exit(code);
    }
    // A child that waited for the parent's lock would first wait 3 s: it must be done well
    // within that, or it is killed and the test fails here.
    int status = 0;
    const bool ended = waitForChild(child, std::chrono::seconds(2), &status);
    held.unlock();
    if (holder.joinable() && !ended) holder.join();
    ASSERT_TRUE(ended) << "the child waited for a lock that a thread of its parent held";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (holder.joinable()) holder.join();

    EXPECT_EQ(mainLog.text().find("locked warn"), std::string::npos) << mainLog.text();
    EXPECT_EQ(self->mpData, parentData);
    EXPECT_EQ(bufferText(), parentText) << "the child wrote nothing into the parent's buffer";
    log(ANDROID_LOG_INFO, "Parent", "after");
    EXPECT_NE(bufferText().find("I Parent: after\n"), std::string::npos);
    EXPECT_EQ(fcntl(parentFd, F_GETFD) != -1, true) << "the parent's descriptor stays open";
}

INSTANTIATE_TEST_SUITE_P(Forks, ForkTest,
                         testing::Values(ForkCase{"lockFree", false},
                                         ForkCase{"lockHeldByAnotherThread", true}),
                         [](const testing::TestParamInfo<ForkCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace kesu::test

namespace kesu::test {
namespace {

// A thread that re-checks while the process exits (and the exported name is destroyed)
// never reads the destroyed string: its lookups use a copy that lives on. Under
// AddressSanitizer a read of the freed text ends the child with an error.
TEST_F(RecoveryTest, LookupsWhileTheProcessExitsUseANameThatLivesOn) {
    EXPECT_EQ(SERVICE_NAME, cameraLogServiceName());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<bool> started{false};
        std::thread([&] {
            for (;;) {
                self->mCameraLogStatus.store(-1);
                self->mFrameCount.store(0);  // every message a re-check
                log(ANDROID_LOG_INFO, "Exit", "x");
                started.store(true);
            }
        }).detach();
        while (!started.load())
            std::this_thread::yield();
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kesu::test
