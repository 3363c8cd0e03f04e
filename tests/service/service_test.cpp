// cameralogd's pieces: the state record, the text scan of a shared buffer, the check of a
// buffer handed back from an earlier run. The buffer book and the store have tests of their
// own (buffer_book_test.cpp, log_store_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "event_log.h"
#include "fixtures/test_env.h"
#include "shared_buffer.h"
#include "state_file.h"

namespace cameralogd {
namespace {

using kesu::test::deviceDir;
using kesu::test::readFile;

// A repeated event: the first of an episode in full (by the caller), then at most one
// summary per period with the count since the last line; a quiet period with nothing left
// to say starts a new episode; end() says what is left. Keys are apart.
TEST(RepeatedEvents, FirstInFullThenOneSummaryPerPeriod) {
    using Clock = RepeatedEvents::Clock;
    const Clock::time_point t0 = Clock::now();
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    RepeatedEvents repeats;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(repeats.countIsFirst(7, "pid 7: ", " offers", at(0)));
    EXPECT_TRUE(repeats.countIsFirst(8, "pid 8: ", " offers", at(0)));
    for (int ms = 1; ms <= 4999; ++ms)
        EXPECT_FALSE(repeats.countIsFirst(7, "pid 7: ", " offers", at(ms)));
    EXPECT_FALSE(repeats.countIsFirst(7, "pid 7: ", " offers", at(5000)));  // the summary
    EXPECT_FALSE(repeats.countIsFirst(7, "pid 7: ", " offers", at(5001)));
    repeats.end(7);
    EXPECT_TRUE(repeats.countIsFirst(7, "pid 7: ", " offers", at(6000))) << "ended: a new episode";
    // pid 8 was quiet for a period with nothing unsaid: its next event is a first again.
    EXPECT_TRUE(repeats.countIsFirst(8, "pid 8: ", " offers", at(6000)));
    EXPECT_EQ(repeats.close(8), 0);
    EXPECT_EQ(repeats.close(8), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "cameralogd: pid 7: 5000 more offers in the last 5 s\n"
              "cameralogd: pid 7: 1 more offers in the last 1 s\n");
}

TEST(StateFile, RoundTrip) {
    SavedParts parts;
    parts[FileKey{5, 77}] = SavedPart{1234, 987654321, 4096, 262144};
    parts[FileKey{5, 78}] = SavedPart{99, 1, 0, 4096};
    SavedParts back;
    std::string error;
    ASSERT_TRUE(parseState(formatState(parts), &back, &error)) << error;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[(FileKey{5, 77})].pid, 1234);
    EXPECT_EQ(back[(FileKey{5, 77})].startTime, 987654321u);
    EXPECT_EQ(back[(FileKey{5, 77})].saved, 4096);
    EXPECT_EQ(back[(FileKey{5, 77})].size, 262144);
    EXPECT_EQ(formatState(SavedParts{}), "");
}

// A record of the form before sizes were kept is read, its sizes unknown (0).
TEST(StateFile, RecordWithoutSizesIsRead) {
    SavedParts parts;
    std::string error;
    ASSERT_TRUE(parseState("cameralogd-state 1\n5 77 1234 9 4096\nend\n", &parts, &error)) << error;
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[(FileKey{5, 77})].saved, 4096);
    EXPECT_EQ(parts[(FileKey{5, 77})].size, 0);
}

TEST(StateFile, BadRecordsAreRefusedWhole) {
    const char* const bad[] = {
            "",
            "cameralogd-state 9\nend\n",
            "cameralogd-state 2\n",                                       // no end: cut short
            "cameralogd-state 2\n1 2 3 4 5 6\n",                          // no end
            "cameralogd-state 2\n1 2 x 4 5 6\nend\n",                     // not a number
            "cameralogd-state 2\n1 2 0 4 5 6\nend\n",                     // pid 0
            "cameralogd-state 2\n1 2 3 4 1073741825 6\nend\n",            // beyond any buffer
            "cameralogd-state 2\n1 2 3 4 5 1073741825\nend\n",            // a size no buffer has
            "cameralogd-state 2\n1 2 3 4 5\nend\n",                       // a field short
            "cameralogd-state 2\n1 2 3 4 5 6 7\nend\n",                   // a field more
            "cameralogd-state 1\n1 2 3 4 5 6\nend\n",                     // a field more, old form
            "cameralogd-state 2\n1 2 -3 4 5 6\nend\n",                    // negative
            "cameralogd-state 2\n99999999999999999999 2 3 4 5 6\nend\n",  // beyond 64 bits
            "cameralogd-state 2\nend\n1 2 3 4 5 6\n",                     // after the end
    };
    for (const char* text : bad) {
        SavedParts parts;
        parts[FileKey{1, 1}] = SavedPart{};
        std::string error;
        EXPECT_FALSE(parseState(text, &parts, &error)) << text;
        EXPECT_TRUE(parts.empty()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(StateFile, StoredAtomicallyAndRemovedWhenEmpty) {
    const int dir = open(deviceDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    SavedParts parts;
    parts[FileKey{1, 2}] = SavedPart{3, 4, 5};
    ASSERT_TRUE(storeState(dir, "state", formatState(parts)));
    EXPECT_EQ(loadState(dir, "state").size(), 1u);
    struct stat st {};
    EXPECT_NE(stat((deviceDir() + "/state.tmp").c_str(), &st), 0) << "no temporary file left";
    ASSERT_TRUE(storeState(dir, "state", ""));
    EXPECT_NE(stat((deviceDir() + "/state").c_str(), &st), 0);
    // A planted link is not read.
    ASSERT_EQ(symlink((deviceDir() + "/elsewhere").c_str(), (deviceDir() + "/state").c_str()), 0);
    EXPECT_TRUE(loadState(dir, "state").empty());
    close(dir);
}

TEST(StateFile, StartTimeTellsAProcessFromALaterOneWithItsPid) {
    const uint64_t mine = processStartTime(getpid());
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(processStartTime(getpid()), mine);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(processStartTime(child), 0u) << "gone";
    EXPECT_EQ(processStartTime(0), 0u);
}

// ---- The text a buffer holds ----

class BufferText : public testing::Test {
  protected:
    void SetUp() override {
        SharedBuffer::setInstance("test-1");
        std::string error;
        buffer = SharedBuffer::create(4096, &error);
        ASSERT_NE(buffer, nullptr) << error;
        fd = buffer->dupFd();
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
    }
    void put(const std::string& text, off_t at = 0) {
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    }
    std::unique_ptr<SharedBuffer> buffer;
    int fd = -1;
};

TEST_F(BufferText, LiveScanTakesWholeLinesBeforeTheFirstNul) {
    put("one\ntwo\nthr");
    EXPECT_EQ(buffer->textFrom(0, true), "one\ntwo\n");
    EXPECT_EQ(buffer->textFrom(0, false), "one\ntwo\nthr");
    EXPECT_EQ(buffer->textFrom(4, true), "two\n");
    EXPECT_EQ(buffer->textFrom(8, true), "");
    EXPECT_EQ(buffer->textFrom(8, false), "thr");
    // A line beyond a hole is not finished yet.
    put("far\n", 100);
    EXPECT_EQ(buffer->textFrom(0, true), "one\ntwo\n");
    EXPECT_EQ(buffer->textFrom(-1, false), "");
    EXPECT_EQ(buffer->textFrom(4096, false), "");
}

TEST_F(BufferText, FullBufferHasNoTerminator) {
    std::string full(4095, 'x');
    full += '\n';
    put(full);
    EXPECT_EQ(buffer->textFrom(0, true), full);
    EXPECT_EQ(buffer->textFrom(4000, false), full.substr(4000));
}

TEST_F(BufferText, ZeroedBufferIsEmptyAgain) {
    put("one\n");
    ASSERT_TRUE(buffer->zero());
    EXPECT_EQ(buffer->textFrom(0, false), "");
}

TEST(LargeBuffer, ZeroedByGivingItsPagesBack) {
    std::string error;
    std::unique_ptr<SharedBuffer> large = SharedBuffer::create(kPrefaultLimit + 4096, &error);
    ASSERT_NE(large, nullptr) << error;
    const int fd = large->dupFd();
    ASSERT_EQ(pwrite(fd, "one\n", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "far", 3, kPrefaultLimit), 3);
    ASSERT_TRUE(large->zero());
    EXPECT_EQ(large->textFrom(0, false), "");
    EXPECT_EQ(large->textFrom(kPrefaultLimit, false), "");
    close(fd);
}

TEST_F(BufferText, OnlyASealedBufferOfAnotherRunIsAdopted) {
    SharedBuffer::Origin origin;
    std::string error;
    EXPECT_EQ(SharedBuffer::adopt(fd, &origin, &error), nullptr);
    EXPECT_EQ(origin, SharedBuffer::Origin::kOwn);

    // What an earlier run made: another instance name, the same seals.
    SharedBuffer::setInstance("test-0");
    std::unique_ptr<SharedBuffer> earlier = SharedBuffer::create(8192, &error);
    ASSERT_NE(earlier, nullptr);
    SharedBuffer::setInstance("test-1");
    const int earlierFd = earlier->dupFd();
    ASSERT_EQ(pwrite(earlierFd, "old\n", 4, 0), 4);
    std::unique_ptr<SharedBuffer> adopted = SharedBuffer::adopt(earlierFd, &origin, &error);
    ASSERT_NE(adopted, nullptr) << error;
    EXPECT_EQ(origin, SharedBuffer::Origin::kEarlier);
    EXPECT_EQ(adopted->key(), earlier->key());
    EXPECT_EQ(adopted->size(), 8192);
    EXPECT_EQ(adopted->textFrom(0, false), "old\n");
    EXPECT_FALSE(adopted->zero()) << "never handed out again";
    close(earlierFd);

    struct Forged {
        const char* name;
        unsigned flags;
        off_t size;
        int seals;
    } const forged[] = {
            {"cameralog-9-9", MFD_ALLOW_SEALING, 4096, 0},                           // not sealed
            {"forged", MFD_ALLOW_SEALING, 4096, F_SEAL_SHRINK | F_SEAL_GROW},        // not named so
            {"cameralog-9-9", MFD_ALLOW_SEALING, 100, F_SEAL_SHRINK | F_SEAL_GROW},  // too small
    };
    for (const Forged& f : forged) {
        const int memory = memfd_create(f.name, MFD_CLOEXEC | f.flags);
        ASSERT_GE(memory, 0);
        ASSERT_EQ(ftruncate(memory, f.size), 0);
        if (f.seals != 0) {
            ASSERT_EQ(fcntl(memory, F_ADD_SEALS, f.seals), 0);
        }
        EXPECT_EQ(SharedBuffer::adopt(memory, &origin, &error), nullptr) << f.name << f.size;
        EXPECT_EQ(origin, SharedBuffer::Origin::kForeign);
        close(memory);
    }
    EXPECT_EQ(SharedBuffer::adopt(-1, &origin, &error), nullptr);
}

}  // namespace
}  // namespace cameralogd
