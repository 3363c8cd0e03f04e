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
#include "instance_fixture.h"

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

class NestedMessageTest : public CameraLogTest {};

std::atomic<bool> gInHandler{false};

void logFromHandler(int) {
    gInHandler.store(true);
    __android_log_message message = {sizeof(message), 0, ANDROID_LOG_INFO, "Handler",
                                     nullptr,         0, "nested line"};
    LogRedirect::mpInstance->printLogCamera(&message);
}

// A signal handler logs on a thread whose line waits for the lock: both lines stay whole.
TEST_F(NestedMessageTest, SignalHandlerLineLeavesTheWaitingLineWhole) {
    connectAndMap();
    self->mFrameCount.store(1);
    struct sigaction action {};
    action.sa_handler = logFromHandler;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    gInHandler.store(false);

    const std::string outerText(300, 'o');
    self->mLock.lock();
    std::atomic<bool> started{false};
    std::thread outer([&] {
        started.store(true);
        log(ANDROID_LOG_INFO, "Outer", outerText.c_str());
    });
    while (!started.load())
        std::this_thread::yield();
    // The line is prepared and waits for the lock; the handler's line waits behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(outer.native_handle(), SIGUSR1);
    while (!gInHandler.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    self->mLock.unlock();
    outer.join();
    sigaction(SIGUSR1, &previous, nullptr);

    std::vector<std::string> tails;
    for (const std::string& line : splitLines(bufferText()))
        tails.push_back(afterIds(line));
    EXPECT_EQ(tails, (std::vector<std::string>{"I Handler: nested line", "I Outer: " + outerText}));
}

}  // namespace
}  // namespace kesu::test
