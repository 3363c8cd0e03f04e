// The thread's line scratch: never written past its end, whatever the ids and the tail,
// and left alone by a message that a signal handler logs while the thread prepares one.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "camera_line.h"
#include "camera_log_internal.h"
#include "camera_log_utils_aidl.h"
#include "instance_fixture.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESU_TEST_UNDER_TSAN 1
#endif
#endif

namespace kesu::test {
namespace {

using Scratch = LogRedirect::ThreadScratch;

// A scratch with guard bytes after it, its padding included.
struct Guarded {
    Scratch scratch;
    unsigned char guard[64];

    unsigned char* afterText() {
        return reinterpret_cast<unsigned char*>(scratch.text) + Scratch::kSize;
    }
    size_t guardedLength() { return static_cast<size_t>(guard + sizeof(guard) - afterText()); }
};

struct IdsCase {
    const char* name;
    pid_t pid;
    pid_t tid;
};

void PrintTo(const IdsCase& c, std::ostream* os) {
    *os << c.name;
}

class ScratchBoundTest : public testing::TestWithParam<IdsCase> {
  protected:
    void TearDown() override { LogRedirect::setIdsForTesting(0, 0); }
};

// Every tail length around the scratch's size: a tail that fits with the ids is prepared
// in the scratch, byte for byte; a longer one is left for the lock; nothing is written
// past the scratch.
TEST_P(ScratchBoundTest, TailsNearTheSizeStayInside) {
    LogRedirect::setIdsForTesting(GetParam().pid, GetParam().tid);
    char ids[camera_line::kMaxIdsWidth];
    const size_t idsLength = camera_line::formatIds(ids, GetParam().pid, GetParam().tid);
    for (size_t textLength = Scratch::kSize - idsLength - 16; textLength <= Scratch::kSize + 4;
         ++textLength) {
        auto g = std::make_unique<Guarded>();
        g->scratch.tid = GetParam().tid;
        memset(g->afterText(), 0xA5, g->guardedLength());
        const std::string text(textLength, 'x');
        __android_log_message message = {sizeof(message), 0, ANDROID_LOG_INFO, "T",
                                         nullptr,         0, text.c_str()};
        const LogRedirect::PreparedLine line =
                LogRedirect::prepareLineForTesting(&message, g->scratch);
        ASSERT_EQ(line.idsLength, idsLength);
        const uint64_t total = line.idsLength + line.tailLength;
        EXPECT_EQ(line.tailInScratch, total <= Scratch::kSize) << textLength;
        for (size_t i = 0; i < g->guardedLength(); ++i) {
            ASSERT_EQ(g->afterText()[i], 0xA5)
                    << "byte " << i << " past the scratch, text " << textLength;
        }
        if (line.tailInScratch) {
            EXPECT_EQ(std::string(g->scratch.text + idsLength, line.tailLength),
                      "I T: " + text + "\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ids, ScratchBoundTest,
                         testing::Values(IdsCase{"narrow", 12, 34},
                                         IdsCase{"widest", 2147483647, 2147483647}),
                         [](const testing::TestParamInfo<IdsCase>& info) {
                             return info.param.name;
                         });

std::atomic<bool> gInHandler{false};
std::atomic<bool> gHandlerDone{false};

void logFromHandler(int) {
    gInHandler.store(true);
    __android_log_message message = {sizeof(message), 0, ANDROID_LOG_INFO, "Handler",
                                     nullptr,         0, "nested line"};
    LogRedirect::printLog(&message);
    gHandlerDone.store(true);
}

// Polls `condition` until it holds, for at most 20 s.
template <class Condition>
bool waitUntil(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Where the interrupted thread waits for the lock that another thread holds.
struct WaitingCase {
    const char* name;
    enum How { kRecordPath, kEntryPoint } how;
};

void PrintTo(const WaitingCase& c, std::ostream* os) {
    *os << c.name;
}

class NestedMessageTest : public CameraLogTest, public testing::WithParamInterface<WaitingCase> {};

// A signal handler logs on a thread that waits for the lock: the handler's line never waits
// behind its own thread. It goes to the main log whole at once, while the lock is still
// held, and the waiting call goes on once the lock is free.
TEST_P(NestedMessageTest, HandlerLineOfAWaitingThreadGoesToTheMainLogAtOnce) {
#if defined(__SANITIZE_THREAD__) || defined(KESU_TEST_UNDER_TSAN)
    // ThreadSanitizer runs a handler only once the blocking call it arrived in returns: the
    // handler cannot run while its thread waits for the lock.
    GTEST_SKIP() << "ThreadSanitizer holds the signal back until the wait ends";
#endif
    connectAndMap();
    self->mFrameCount.store(1);
    mainLog.clear();
    struct sigaction action {};
    action.sa_handler = logFromHandler;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    gInHandler.store(false);
    gHandlerDone.store(false);

    const std::string outerText(300, 'o');
    self->mLock.lock();
    std::atomic<pid_t> outerTid{0};
    std::thread outer([&] {
        outerTid.store(gettid());
        if (GetParam().how == WaitingCase::kRecordPath) {
            log(ANDROID_LOG_INFO, "Outer", outerText.c_str());
        } else {
            qelSetupCameraLog();
        }
    });
    while (outerTid.load() == 0)
        std::this_thread::yield();
    // Until the thread waits in the lock (a futex wait, as its kernel state says).
    EXPECT_TRUE(waitUntil([&] { return threadSleepsIn(outerTid.load(), "futex"); }));
    pthread_kill(outer.native_handle(), SIGUSR1);
    const bool handlerReturned = waitUntil([] { return gHandlerDone.load(); });
    self->mLock.unlock();
    outer.join();
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(handlerReturned) << "the handler's line waited for the lock";

    EXPECT_EQ(mainLog.lines(), std::vector<std::string>{"I Handler: nested line"});
    std::vector<std::string> tails;
    for (const std::string& line : splitLines(bufferText()))
        tails.push_back(afterIds(line));
    if (GetParam().how == WaitingCase::kRecordPath) {
        EXPECT_EQ(tails, (std::vector<std::string>{"I Outer: " + outerText}));
    } else {
        EXPECT_TRUE(tails.empty());
    }
    EXPECT_EQ(self->mLockOwnerTid.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, NestedMessageTest,
                         testing::Values(WaitingCase{"inTheRecordPath", WaitingCase::kRecordPath},
                                         WaitingCase{"inAnEntryPoint", WaitingCase::kEntryPoint}),
                         [](const testing::TestParamInfo<WaitingCase>& info) {
                             return info.param.name;
                         });

// Where a signal handler interrupts a thread that holds the lock: the service call it is
// inside, and how that call was reached.
struct HeldLockCase {
    const char* name;
    FakeCameraLogService::Op op;  // the call the signal arrives in
    enum How { kRecheck, kExchange, kRedirect, kUnredirect, kSetup } how;
};

void PrintTo(const HeldLockCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldLockSignalTest : public CameraLogTest,
                           public testing::WithParamInterface<HeldLockCase> {};

void logFromHandlerThroughLiblog(int) {
    gInHandler.store(true);
    __android_log_message message = {sizeof(message), 0, ANDROID_LOG_INFO, "Handler",
                                     nullptr,         0, "handler line"};
    LogRedirect::printLog(&message);
}

// The handler's line goes to the main log once, the lock is not taken again beneath its
// holder, and the interrupted line (if any) is recorded whole.
TEST_P(HeldLockSignalTest, HandlerLineGoesToTheMainLogOnce) {
    const HeldLockCase& c = GetParam();
    struct sigaction action {};
    action.sa_handler = logFromHandlerThroughLiblog;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    gInHandler.store(false);

    const std::string outerText(200, 'o');
    if (c.how == HeldLockCase::kRecheck) {
        connectAndMap();
        setFrameCount(0);  // the next message re-checks: a status query
    } else if (c.how == HeldLockCase::kExchange) {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        ASSERT_TRUE(self->checkCameraLogSystemLocked(false));  // no buffer yet: one is asked
    } else if (c.how != HeldLockCase::kRedirect) {
        redirectLog();
        log(ANDROID_LOG_INFO, "Before", "held text");
    }
    mainLog.clear();
    // The signal arrives on this thread while it is inside the service call.
    fake->setHook(c.op, [] { raise(SIGUSR1); });
    switch (c.how) {
        case HeldLockCase::kRecheck:
        case HeldLockCase::kExchange:
            log(ANDROID_LOG_INFO, "Outer", outerText.c_str());
            break;
        case HeldLockCase::kRedirect:
            redirectLog();
            break;
        case HeldLockCase::kUnredirect:
            unRedirectLog();
            break;
        case HeldLockCase::kSetup:
            qelSetupCameraLog();
            break;
    }
    fake->setHook(c.op, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(gInHandler.load()) << "the call was not made";

    int inMain = 0;
    for (const std::string& line : mainLog.lines())
        inMain += line == "I Handler: handler line";
    EXPECT_EQ(inMain, 1) << mainLog.text();
    EXPECT_EQ(self->mLockOwnerTid.load(), 0);
    const std::string camera = fake->returnedText() + bufferText();
    EXPECT_EQ(camera.find("handler line"), std::string::npos) << camera;
    if (c.how == HeldLockCase::kRecheck || c.how == HeldLockCase::kExchange) {
        std::vector<std::string> tails;
        for (const std::string& line : splitLines(bufferText()))
            tails.push_back(afterIds(line));
        EXPECT_EQ(tails, std::vector<std::string>{"I Outer: " + outerText});
    }
    if (c.how == HeldLockCase::kUnredirect) {
        EXPECT_NE(fake->returnedText().find("I Before: held text\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Calls, HeldLockSignalTest,
        testing::Values(HeldLockCase{"recheckStatusQuery", FakeCameraLogService::kGetStatus,
                                     HeldLockCase::kRecheck},
                        HeldLockCase{"exchangeRequest", FakeCameraLogService::kGetBuffer,
                                     HeldLockCase::kExchange},
                        HeldLockCase{"redirectRequest", FakeCameraLogService::kGetBuffer,
                                     HeldLockCase::kRedirect},
                        HeldLockCase{"unredirectHandBack", FakeCameraLogService::kSetFilled,
                                     HeldLockCase::kUnredirect},
                        HeldLockCase{"setupCheck", FakeCameraLogService::kCheck,
                                     HeldLockCase::kSetup}),
        [](const testing::TestParamInfo<HeldLockCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kesu::test
