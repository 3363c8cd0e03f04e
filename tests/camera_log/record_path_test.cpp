// The record path: filters, routing by tag, the line, the fit rules, the exchange and
// the re-check of the service.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "camera_line.h"
#include "instance_fixture.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESU_TEST_UNDER_TSAN 1
#endif
#endif

namespace kesu::test {
namespace {

using Op = FakeCameraLogService;
using Reply = FakeCameraLogService::Reply;

// Each test starts connected to the fake, with an empty mapped buffer and an empty main log.
// handedBack(), handedOut() and returnedTexts() count from baselines that only remap() sets, so a
// test that uses them calls remap() first.
class RecordPathTest : public CameraLogTest {
  protected:
    void SetUp() override {
        CameraLogTest::SetUp();
        connectAndMap();
        mainLog.clear();
    }
    // The recorded lines, each without its time and ids.
    std::vector<std::string> recorded() {
        std::vector<std::string> out;
        for (const std::string& line : splitLines(bufferText()))
            out.push_back(afterIds(line));
        return out;
    }
    // Room that a line of this tag and text needs in this thread.
    // A fresh connection and a fresh buffer of `size` bytes.
    void remap(int32_t size) {
        // The order matters: the reset gives back the old buffer, the size must be set before a
        // new one is fetched, and the baselines are read last so that neither that return nor that
        // fetch is counted.
        resetInstance();
        fake->setBufferSize(size);
        connectAndMap();
        mHandedBackBefore = fake->calls(Op::kSetFilled);
        mHandedOutBefore = fake->calls(Op::kGetBuffer);
    }
    int handedBack() const { return fake->calls(Op::kSetFilled) - mHandedBackBefore; }
    int handedOut() const { return fake->calls(Op::kGetBuffer) - mHandedOutBefore; }
    // Text of the buffers handed back since remap().
    std::vector<std::string> returnedTexts() const {
        std::vector<std::string> texts;
        auto all = fake->returned();
        // Takes the newest entries from the end of the fake's list: with 5 returned in all and 2
        // since remap(), it starts at index 3. This relies on every hand-back call having added
        // one entry.
        for (size_t i = all.size() - static_cast<size_t>(handedBack()); i < all.size(); ++i) {
            texts.push_back(all[i].text);
        }
        return texts;
    }
    int mHandedBackBefore = 0;
    int mHandedOutBefore = 0;

    // Length of the line with its line feed but without the NUL behind it. The id part depends on
    // the calling process and thread, so call it from the thread that logs.
    int32_t need(size_t tagLength, size_t textLength) {
        return static_cast<int32_t>(tagLength + textLength + camera_line::kMinimumWidth +
                                    camera_line::extraIdWidth(getpid(), gettid()));
    }
};

// One row of the routing table: the message and the process's state, then where the
// message must end. Columns: name, priority, tag, camera3rd (the executable's path has
// "camera3rd"), disabled (the camera log is off for the process), status, toMainLog,
// recorded.
struct RoadCase {
    const char* name;
    int priority;
    const char* tag;
    bool camera3rd;  // the main-log prefixes do not apply
    bool disabled;   // vendor.kesu.qel.usecameralog is "no"
    int32_t status;  // the camera log status before the message
    bool toMainLog;  // the message is in the main log
    bool recorded;   // the message is in the camera log buffer
};

// Names the case in test output.
void PrintTo(const RoadCase& c, std::ostream* os) {
    *os << c.name;
}

class RoadTest : public RecordPathTest, public testing::WithParamInterface<RoadCase> {};

TEST_P(RoadTest, TakesItsRoad) {
    const RoadCase& c = GetParam();
    gTEQCtrlLogLevel = ANDROID_LOG_DEBUG;
    self->mIsCamera3rdProcess = c.camera3rd;
    self->mCameraLogDisabled = c.disabled;
    self->mCameraLogStatus.store(c.status);
    const int statusCallsBefore = fake->calls(Op::kGetStatus);

    log(c.priority, c.tag, "hello");

    std::string tag = c.tag != nullptr ? c.tag : "";
    std::string letter(1, camera_line::priorityLetter(c.priority));
    std::vector<std::string> mainLines = mainLog.lines();
    if (c.toMainLog) {
        ASSERT_EQ(mainLines.size(), 1u);
        EXPECT_NE(mainLines[0].find(tag + ": hello"), std::string::npos) << mainLines[0];
    } else {
        EXPECT_TRUE(mainLines.empty()) << mainLog.text();
    }
    if (c.recorded) {
        EXPECT_EQ(recorded(), std::vector<std::string>{letter + " " + tag + ": hello"});
    } else {
        EXPECT_EQ(bufferText(), "");
        EXPECT_EQ(fake->calls(Op::kGetStatus), statusCallsBefore) << "no re-check ran";
    }
}

// Read together, the cases fix which condition wins. A status of 0 beats both the disabled flag
// and a main log tag. The disabled flag sends a message to the main log even with
// mIsCamera3rdProcess set, while that flag alone moves a main log tag into the buffer. Mirroring
// applies to ERROR alone, so EDEN as a warning or as fatal is only recorded. Case names become
// part of the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
        Roads, RoadTest,
        testing::Values(
                RoadCase{"belowLevel", ANDROID_LOG_VERBOSE, "App", false, false, 1, false, false},
                RoadCase{"atLevel", ANDROID_LOG_DEBUG, "App", false, false, 1, false, true},
                RoadCase{"statusOff", ANDROID_LOG_INFO, "App", false, false, 0, false, false},
                // Not available: the mapped buffer still takes the message.
                RoadCase{"statusUnavailable", ANDROID_LOG_INFO, "App", false, false, -1, false,
                         true},
                RoadCase{"statusOffMainTag", ANDROID_LOG_INFO, "sensor", false, false, 0, false,
                         false},
                RoadCase{"statusOffDisabled", ANDROID_LOG_INFO, "App", false, true, 0, false,
                         false},
                RoadCase{"statusNegativeIsOff", ANDROID_LOG_INFO, "App", false, false, -5, false,
                         false},
                RoadCase{"unavailableDisabled", ANDROID_LOG_INFO, "App", false, true, -1, true,
                         false},
                RoadCase{"disabled", ANDROID_LOG_INFO, "App", false, true, 1, true, false},
                RoadCase{"disabledInCamera3rd", ANDROID_LOG_INFO, "App", true, true, 2, true,
                         false},
                RoadCase{"mainTag", ANDROID_LOG_INFO, "sensorHub", false, false, 1, true, false},
                RoadCase{"mainTagInCamera3rd", ANDROID_LOG_INFO, "sensorHub", true, false, 1, false,
                         true},
                RoadCase{"shortOfMainTag", ANDROID_LOG_INFO, "sens", false, false, 1, false, true},
                RoadCase{"mainTagCaseChanged", ANDROID_LOG_INFO, "Chix", false, false, 1, false,
                         true},
                RoadCase{"mirroredError", ANDROID_LOG_ERROR, "EDEN_core", false, false, 1, true,
                         true},
                RoadCase{"mirroredErrorInCamera3rd", ANDROID_LOG_ERROR, "EDEN", true, false, 1,
                         true, true},
                RoadCase{"mirroredTagAsWarning", ANDROID_LOG_WARN, "EDEN", false, false, 1, false,
                         true},
                RoadCase{"mirroredTagAsFatal", ANDROID_LOG_FATAL, "EDEN", false, false, 1, false,
                         true},
                RoadCase{"nullTag", ANDROID_LOG_ERROR, nullptr, false, false, 1, false, true},
                RoadCase{"emptyTag", ANDROID_LOG_ERROR, "", false, false, 1, false, true},
                // A first byte above 0x7f matches no entry, whatever the sign of char.
                RoadCase{"highFirstByteTag", ANDROID_LOG_ERROR, "\xc3sensor", false, false, 1,
                         false, true}),
        [](const testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

TEST_F(RecordPathTest, NullRecordDoesNothing) {
    self->printLogCamera(nullptr);
    EXPECT_EQ(bufferText(), "");
    EXPECT_EQ(mainLog.text(), "");
}

TEST_F(RecordPathTest, DisabledCameraLogTakesNoLock) {
    self->mCameraLogDisabled = true;
    std::thread holder([&] {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        log(ANDROID_LOG_INFO, "App", "x");  // would wait on the lock if it took it
    });
    holder.join();
    EXPECT_EQ(mainLog.lines().size(), 1u);
}

struct PrefixCase {
    const char* entry;
    bool mirrored;  // MIRRORED_ERROR_TAG_PREFIXES rather than MAIN_LOG_TAG_PREFIXES
};

// Names the case in test output.
void PrintTo(const PrefixCase& c, std::ostream* os) {
    *os << c.entry;
}

class TagPrefixTest : public RecordPathTest, public testing::WithParamInterface<PrefixCase> {
  protected:
    // Logs one message; returns {reached the main log, was recorded}.
    std::pair<bool, bool> road(const std::string& tag) {
        // Each call must see only its own message. The main log can be cleared, but the buffer
        // keeps its earlier lines, so it is compared with its text from before the call.
        mainLog.clear();
        const std::string before = bufferText();
        // Mirroring happens for errors only, so a mirrored entry has to be logged as ERROR; INFO
        // is enough for the main log entries.
        log(GetParam().mirrored ? ANDROID_LOG_ERROR : ANDROID_LOG_INFO, tag.c_str(), "m");
        return {!mainLog.text().empty(), bufferText() != before};
    }
};

TEST_P(TagPrefixTest, MatchesWholePrefixesOnly) {
    const std::string entry = GetParam().entry;
    const bool mirrored = GetParam().mirrored;
    // A match reaches the main log, and is recorded as well only if the entry is a mirrored one.
    // With no match the message is just recorded.
    const std::pair<bool, bool> matched = {true, mirrored};
    const std::pair<bool, bool> unmatched = {false, true};

    EXPECT_EQ(road(entry), matched);
    EXPECT_EQ(road(entry + "_more"), matched);
    // Holds only while no entry is a prefix of another: if both "CamX" and "Cam" were listed, the
    // shortened "CamX" would still match.
    EXPECT_EQ(road(entry.substr(0, entry.size() - 1)), unmatched) << "one byte short";
    std::string changed = entry;
    // Flips the case of the last letter, so "CamX" becomes "Camx". An entry ending in a digit or
    // sign would come out unchanged, and the check below is then skipped.
    changed.back() = static_cast<char>(isupper(changed.back()) ? tolower(changed.back())
                                                               : toupper(changed.back()));
    if (changed != entry) {
        EXPECT_EQ(road(changed), unmatched) << "case changed";
    }
    EXPECT_EQ(road("x" + entry), unmatched) << "not at the start";

    // A tag that ends right where the entry would go on: matching stops at its NUL.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* pages = static_cast<char*>(
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    std::string shortTag = entry.substr(0, entry.size() - 1);
    char* tag = pages + page - shortTag.size() - 1;
    memcpy(tag, shortTag.c_str(), shortTag.size() + 1);
    EXPECT_EQ(road(tag), unmatched);
    munmap(pages, 2 * page);
}

INSTANTIATE_TEST_SUITE_P(Tables, TagPrefixTest,
                         testing::Values(PrefixCase{"kcf", false}, PrefixCase{"Mtk", false},
                                         PrefixCase{"mtk", false}, PrefixCase{"CamX", false},
                                         PrefixCase{"CAMX", false}, PrefixCase{"CHI", false},
                                         PrefixCase{"sensor", false}, PrefixCase{"ams-tof", false},
                                         PrefixCase{"MiniSurfaceFlinger", false},
                                         PrefixCase{"libdisplayconfigqti", false},
                                         PrefixCase{"vendor.qti", false}, PrefixCase{"ChiX", false},
                                         PrefixCase{"_K_LOG_NETWORK_FACTORY", true},
                                         PrefixCase{"_K_QNN", true}, PrefixCase{"neuron", true},
                                         PrefixCase{"EDEN", true},
                                         PrefixCase{"_K_QEL-NodeTaskQueue", true}),
                         [](const testing::TestParamInfo<PrefixCase>& info) {
                             std::string name;
                             for (const char* p = info.param.entry; *p != '\0'; ++p) {
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST_F(RecordPathTest, BufferBytesAsTheServiceReceivesThem) {
    gTEQCtrlLogLevel = INT_MIN;
    log(ANDROID_LOG_INFO, nullptr, "no tag");
    log(ANDROID_LOG_WARN, "NoText", nullptr);
    // Each line break byte turns into one blank, so the length stays the same: the CR and LF pair
    // gives two blanks and the final feed a trailing one.
    log(ANDROID_LOG_DEBUG, "Breaks", "a\nb\r\nc\n");
    for (int priority : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 100}) {
        log(priority, "P", "p");
    }
    std::string text = handBackAndCollect();
    std::vector<std::string> lines = splitLines(text);
    std::vector<std::string> tails;
    for (const std::string& line : lines)
        tails.push_back(afterIds(line));
    EXPECT_EQ(tails,
              (std::vector<std::string>{"I : no tag", "W NoText: ", "D Breaks: a b  c ", "U P: p",
                                        "U P: p", "M P: p", "V P: p", "D P: p", "I P: p", "W P: p",
                                        "E P: p", "F P: p", "U P: p", "U P: p"}));
    EXPECT_EQ(text.back(), '\n');
    const std::string pid = format("%5d", getpid());
    const std::string tid = format("%5d", static_cast<int>(gettid()));
    for (const std::string& line : lines) {
        ASSERT_GE(line.size(), 40u);
        EXPECT_EQ(line[4], '-');
        EXPECT_EQ(line[19], '.');
        // The time takes 26 bytes, 0 to 25. The 12 after it are a blank, five places for the
        // process id, a blank and five for the thread id.
        EXPECT_EQ(line.substr(26, 12), " " + pid + " " + tid) << line;
    }
    auto returned = fake->returned();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].bytes[text.size()], '\0');
}

// The ids are cached; a forked child must still print its own.
TEST_F(RecordPathTest, ForkedChildPrintsItsOwnIds) {
    // Fills the id cache in the parent, so that the child inherits the parent's values and has to
    // notice the change.
    log(ANDROID_LOG_INFO, "T", "parent");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const size_t before = bufferText().size();
        log(ANDROID_LOG_INFO, "T", "child");
        const std::string line = bufferText().substr(before);
        const std::string ids =
                format(" %5d %5d I T: child\n", getpid(), static_cast<int>(gettid()));
        // _exit leaves without running the parent's exit handlers or flushing its copied output a
        // second time. The exit code carries the result, as a failed expectation in the child
        // would not reach the parent. The length test comes first because substr(26) throws on a
        // shorter line.
        _exit(line.size() > 26 && line.substr(26) == ids ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(RecordPathTest, EveryLineIsFollowedByNul) {
    for (const char* text : {"one", "two two", ""}) {
        log(ANDROID_LOG_INFO, "T", text);
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        const int32_t offset = self->mOffset.load();
        EXPECT_EQ(self->mpData[offset], '\0');
        // The offset points behind the line feed, at the NUL; the next line overwrites that NUL.
        EXPECT_EQ(self->mpData[offset - 1], '\n');
    }
}

// Times come from one reading of the clock, so they never run backwards, also across the
// second boundaries that the logging crosses.
TEST_F(RecordPathTest, LineTimesNeverGoBackwards) {
    remap(1 << 16);
    const time_t start = time(nullptr);
    // The run takes between two and three seconds, whatever part of a second it starts in, and so
    // crosses at least two boundaries.
    while (time(nullptr) < start + 3) {
        log(ANDROID_LOG_INFO, "T", "t");
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    std::string previous;
    for (const std::string& line : splitLines(handBackAndCollect())) {
        // Fixed-width fields from year to microsecond make text order the same as time order.
        // Equal times are allowed.
        std::string time = line.substr(0, 26);
        ASSERT_GE(time, previous);
        previous = time;
    }
}

TEST_F(RecordPathTest, LineThatFillsAnEmptyBufferExactlyIsRecorded) {
    const int32_t size = 512;
    remap(size);
    const std::string tag = "Fit";
    // Pads the line to 511 bytes: size 512 less one place for the NUL, less what the line needs
    // without text.
    const std::string text(static_cast<size_t>(size - 1 - need(tag.size(), 0)), 'x');
    ASSERT_EQ(need(tag.size(), text.size()), size - 1);
    log(ANDROID_LOG_INFO, tag.c_str(), text.c_str());
    EXPECT_EQ(self->mOffset.load(), size - 1);
    EXPECT_EQ(self->mpData[size - 1], '\0');
}

TEST_F(RecordPathTest, LineOfTheBufferSizeIsDroppedWithoutExchange) {
    const int32_t size = 512;
    remap(size);
    const std::string tag = "Fit";
    // One byte more than the exact fit: the line needs 512, and its NUL would fall outside the
    // buffer.
    const std::string text(static_cast<size_t>(size - need(tag.size(), 0)), 'x');
    log(ANDROID_LOG_INFO, tag.c_str(), text.c_str());
    EXPECT_EQ(self->mOffset.load(), 0);
    // The buffer is still empty, so a fresh one would offer no more room and none is asked for.
    EXPECT_EQ(handedBack(), 0);
    EXPECT_EQ(handedOut(), 0);
}

TEST_F(RecordPathTest, ExchangesWhenOffsetPlusNeedReachesTheSize) {
    const int32_t size = 512;
    remap(size);
    log(ANDROID_LOG_INFO, "A", "first");
    const int32_t offset = self->mOffset.load();
    const std::string tag = "B";
    // Fills up to exactly 512, which leaves no place for the NUL. The line needs less than 512 by
    // itself, so it fits into a fresh buffer.
    const std::string text(static_cast<size_t>(size - offset - need(tag.size(), 0)), 'y');
    ASSERT_EQ(offset + need(tag.size(), text.size()), size);
    log(ANDROID_LOG_INFO, tag.c_str(), text.c_str());

    ASSERT_EQ(returnedTexts().size(), 1u);
    EXPECT_EQ(afterIds(returnedTexts()[0]), "I A: first\n");
    EXPECT_EQ(recorded(), std::vector<std::string>{"I B: " + text});
}

TEST_F(RecordPathTest, LineTooLongForAnyBufferExchangesThenDrops) {
    remap(256);
    log(ANDROID_LOG_INFO, "A", "kept");
    // The text alone exceeds the 256 bytes. Since the buffer is not empty, it is exchanged first,
    // and only then is the line found too long for the fresh one.
    const std::string huge(300, 'z');
    log(ANDROID_LOG_INFO, "B", huge.c_str());
    ASSERT_EQ(returnedTexts().size(), 1u);
    EXPECT_EQ(afterIds(returnedTexts()[0]), "I A: kept\n");
    EXPECT_TRUE(self->mBufferAcquired);
    EXPECT_NE(self->mpData, nullptr);
    EXPECT_EQ(self->mOffset.load(), 0);
}

// A read-only text of `length` bytes of 'g' and its terminating NUL, made of one 1 MiB page
// run of a memory file mapped over and over, so that it costs about 1 MiB of memory however
// long it is. Unmapped (and closed) on destruction; data() is null when it could not be made.
class RepeatedText {
  public:
    explicit RepeatedText(size_t length) : mSize(length + 1) {
        const size_t chunk = size_t{1} << 20;
        const size_t chunks = length / chunk;
        const size_t tail = length % chunk;
        const long page = sysconf(_SC_PAGESIZE);
        // Rounds the tail and its NUL up to whole pages: with 4096-byte pages a tail of 16 needs
        // 17 bytes and gets 4096. A tail of 0 still gets a page, as the NUL needs one.
        const size_t tailMap =
                (tail + 1 + static_cast<size_t>(page) - 1) & ~(static_cast<size_t>(page) - 1);
        mMapped = chunks * chunk + tailMap;
        // One reservation holds every piece, so that nothing else is mapped in between.
        void* base = mmap(nullptr, mMapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
        if (base == MAP_FAILED) return;
        // Set at once, so that the destructor releases the reservation after an early return too.
        // mText is set only at the very end and stays null on failure.
        mBase = static_cast<char*>(base);
        const int fd = memfd_create("repeated-text", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(chunk)) != 0) {
            if (fd >= 0) close(fd);
            return;
        }
        void* fill = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fill != MAP_FAILED) {
            memset(fill, 'g', chunk);
            munmap(fill, chunk);
        }
        bool mapped = fill != MAP_FAILED;
        for (size_t i = 0; mapped && i < chunks; ++i) {
            // MAP_FIXED replaces one piece of the reservation in place. Every piece starts at file
            // offset 0 and so shows the same 1 MiB.
            mapped = mmap(mBase + i * chunk, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) !=
                     MAP_FAILED;
        }
        close(fd);
        // The tail and the NUL: a private page of its own.
        char* end = mBase + chunks * chunk;
        mapped = mapped && mmap(end, tailMap, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
        if (!mapped) return;
        memset(end, 'g', tail);
        // The NUL cannot live in the shared file, since it would show up in every repeat and end
        // the text early.
        end[tail] = '\0';
        mText = mBase;
    }
    ~RepeatedText() {
        if (mBase != nullptr) munmap(mBase, mMapped);
    }
    RepeatedText(const RepeatedText&) = delete;
    RepeatedText& operator=(const RepeatedText&) = delete;
    const char* data() const { return mText; }
    size_t size() const { return mSize; }

  private:
    size_t mSize;
    size_t mMapped = 0;
    char* mBase = nullptr;
    const char* mText = nullptr;
};

// A text longer than any 32-bit length: dropped as one that does not fit, nothing else
// changes (and no arithmetic overflows on the way).
TEST_F(RecordPathTest, GigabyteTextIsDroppedWithoutOverflow) {
#if defined(__SANITIZE_THREAD__) || defined(KESU_TEST_UNDER_TSAN)
    // ThreadSanitizer records every byte that strlen reads in its shadow memory, some 10 GB
    // for this text; the length arithmetic has no threads to race and runs in every other
    // build.
    GTEST_SKIP() << "a 2 GiB read costs ThreadSanitizer some 10 GB of shadow memory";
#endif
    log(ANDROID_LOG_INFO, "A", "kept");
    const std::string before = bufferText();
    // 2147483664 bytes, 17 above the largest signed 32-bit value; this gives 2048 chunks and a
    // tail of 16.
    const RepeatedText text((size_t{1} << 31) + 16);
    ASSERT_NE(text.data(), nullptr) << strerror(errno);
    ASSERT_EQ(strlen(text.data()), text.size() - 1);
    log(ANDROID_LOG_INFO, "Huge", text.data());
    ASSERT_EQ(fake->returned().size(), 1u);
    EXPECT_EQ(afterIds(fake->returned()[0].text), "I A: kept\n");
    EXPECT_EQ(bufferText(), "");
}

TEST_F(RecordPathTest, ExchangedBuffersKeepEveryLineInOrder) {
    // With ids of up to five digits, a line such as "I Seq: 42" takes 49 bytes in full, so six fit
    // into 300 (294) and a seventh forces an exchange. The 100 lines thus need 17 buffers, well
    // above the 10 that the last check asks for.
    remap(300);
    for (int i = 0; i < 100; ++i)
        log(ANDROID_LOG_INFO, "Seq", std::to_string(i).c_str());
    std::string all = handBackAndCollect();
    std::vector<std::string> lines = splitLines(all);
    ASSERT_EQ(lines.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(afterIds(lines[i]), "I Seq: " + std::to_string(i));
    EXPECT_GT(fake->returned().size(), 10u);
}

TEST_F(RecordPathTest, RecheckRunsOnEveryThousandthMessage) {
    // Find where the process-wide counter stands: log until a re-check asks for the status.
    int before = fake->calls(Op::kGetStatus);
    int logged = 0;
    // Earlier tests have moved the counter too, so its position is unknown. The limit of 1000 ends
    // the loop if no re-check ever comes.
    while (fake->calls(Op::kGetStatus) == before) {
        log(ANDROID_LOG_INFO, "T", "x");
        ASSERT_LE(++logged, 1000);
    }
    before = fake->calls(Op::kGetStatus);
    const int checksBefore = fake->calls(Op::kCheck);
    // The counter now stands right after a re-check: 999 messages stay silent and the next one
    // asks exactly once.
    for (int i = 0; i < 999; ++i)
        log(ANDROID_LOG_INFO, "T", "x");
    EXPECT_EQ(fake->calls(Op::kGetStatus), before);
    log(ANDROID_LOG_INFO, "T", "x");
    EXPECT_EQ(fake->calls(Op::kGetStatus), before + 1);
    EXPECT_EQ(fake->calls(Op::kCheck), checksBefore) << "a held connection is not probed";
}

// Logs until the next message is a re-check; returns false if that did not happen.
bool advanceToRecheck(FakeCameraLogService& fake, const std::function<void()>& logOne) {
    // At most 1000 messages reach a re-check, and 999 more leave the counter one short of the
    // next.
    for (int i = 0; i < 1000; ++i) {
        const int before = fake.calls(Op::kGetStatus);
        logOne();
        if (fake.calls(Op::kGetStatus) != before) {
            for (int j = 0; j < 999; ++j)
                logOne();
            return true;
        }
    }
    return false;
}

TEST_F(RecordPathTest, RecheckThatFindsTheCameraLogOffDropsUntilRefreshed) {
    ASSERT_TRUE(advanceToRecheck(*fake, [&] { log(ANDROID_LOG_INFO, "T", "x"); }));
    const std::string before = bufferText();
    fake->setStatusValue(0);
    // This message triggers the re-check and is itself judged by the fresh status, so it is
    // dropped already.
    log(ANDROID_LOG_INFO, "T", "off");
    EXPECT_EQ(self->mCameraLogStatus.load(), 0);
    for (int i = 0; i < 1500; ++i)
        log(ANDROID_LOG_INFO, "T", "still off");
    EXPECT_EQ(bufferText(), before);
}

TEST_F(RecordPathTest, RecheckWithoutRegisteredServiceStillWritesIntoUsableBuffer) {
    ASSERT_TRUE(advanceToRecheck(*fake, [&] { log(ANDROID_LOG_INFO, "T", "x"); }));
    // Takes away both the held proxy and the registration, so the re-check that comes next cannot
    // connect again.
    self->mpCameraLogSystem.reset();
    FakeCameraLogService::unregisterService();
    setProperty("persist.vendor.log.ctrl", "yes");
    const std::string before = bufferText();
    log(ANDROID_LOG_INFO, "T", "written");
    EXPECT_NE(bufferText().substr(before.size()).find("I T: written"), std::string::npos);
    // No proxy and no re-check: the mapped buffer still takes the line.
    log(ANDROID_LOG_INFO, "T", "kept");
    EXPECT_NE(bufferText().find("I T: kept"), std::string::npos);
}

// A callee that logs while the record path holds the lock: its message goes to the main
// log, once, and the lock is not taken again beneath the exchange.
TEST_F(RecordPathTest, MessageLoggedFromInsideTheRecordPathGoesToTheMainLog) {
    resetInstance();
    __android_log_set_logger(LogRedirect::printLog);
    fake->setHook(Op::kGetBuffer,
                  [] { __android_log_write(ANDROID_LOG_ERROR, "EDEN", "from inside"); });
    {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        ASSERT_TRUE(self->checkCameraLogSystemLocked(false));
    }
    log(ANDROID_LOG_INFO, "T", "outer");
    __android_log_set_logger(nullptr);
    fake->setHook(Op::kGetBuffer, nullptr);
    EXPECT_EQ(recorded(), std::vector<std::string>{"I T: outer"});
    int inMain = 0;
    for (const std::string& line : mainLog.lines())
        inMain += line == "E EDEN: from inside";
    EXPECT_EQ(inMain, 1) << mainLog.text();
    EXPECT_EQ(self->mLockOwnerTid.load(), 0);
}

TEST_F(RecordPathTest, ThreadHoldingTheLockOutsideTheRecordPathIsRecorded) {
    // Holding the mutex is not what marks a message as nested; being inside the record path is.
    // The mutex is recursive, so log() can take it again on this thread.
    std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
    log(ANDROID_LOG_INFO, "T", "nested");
    EXPECT_EQ(recorded(), std::vector<std::string>{"I T: nested"});
}

// Many threads at once: every line arrives whole and exactly once, in each thread's order,
// while small buffers are exchanged thousands of times.
TEST_F(RecordPathTest, ManyThreadsProduceEveryLineWhole) {
    remap(2048);
    constexpr int kThreads = 8;
    constexpr int kMessages = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            const std::string tag = "Worker" + std::to_string(t);
            for (int i = 0; i < kMessages; ++i) {
                log(ANDROID_LOG_INFO, tag.c_str(), ("message " + std::to_string(i)).c_str());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::string all = handBackAndCollect();

    std::map<std::string, int> next;
    for (const std::string& line : splitLines(all)) {
        const std::string tail = afterIds(line);
        // For "I Worker3: message 17" the colon is at index 9: the tag is the 7 bytes from index
        // 2, and the number starts 10 bytes behind the colon, at 19.
        const size_t colon = tail.find(": message ");
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string tag = tail.substr(2, colon - 2);
        const int n = std::stoi(tail.substr(colon + 10));
        // A new tag starts at 0 in the map, so its first number must be 0. After that a lost,
        // repeated or swapped line breaks the count at once.
        ASSERT_EQ(n, next[tag]) << "out of order or lost in " << tag;
        next[tag] = n + 1;
    }
    ASSERT_EQ(next.size(), static_cast<size_t>(kThreads));
    // Catches lines lost at the end of a thread's run, which the order check cannot see.
    for (const auto& entry : next)
        EXPECT_EQ(entry.second, kMessages) << entry.first;
    EXPECT_GT(fake->returned().size(), 100u);
}

}  // namespace
}  // namespace kesu::test
