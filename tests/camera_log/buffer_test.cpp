// The shared log buffer: obtaining, mapping, terminating, unmapping and handing back.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "camera_log_utils_aidl.h"
#include "fixtures/open_descriptors.h"
#include "instance_fixture.h"

namespace kesu::test {
namespace {

using Op = FakeCameraLogService;
using Reply = FakeCameraLogService::Reply;
using Fds = FakeCameraLogService::Fds;

// Helpers shared by the suites below. Each takes mLock only for its own call, so a test reads the
// instance's fields between calls without holding it.
class BufferTest : public CameraLogTest {
  protected:
    // A failed ASSERT here leaves only this helper, not the test that called it, so the test would
    // run on without a connection.
    void connect() {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        ASSERT_TRUE(self->checkCameraLogSystemLocked(false));
    }
    // With a buffer still held, this hands that one back first and asks for a new one only if that
    // succeeds. A false result can still leave a record held, as the unusable cases show.
    bool getBuffer() {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        return self->getCameraLogBufferLocked();
    }
    // True also when nothing was held. False covers two different outcomes: a refused buffer is
    // dropped, an undelivered one stays held and mapped.
    bool handBack() {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        return self->setCameraLogBufferFilledLocked();
    }
    // Writes text at the write position as the record path would.
    void write(const std::string& text) {
        // There is no bounds check: a buffer must be mapped and the text must fit between the
        // offset and the size. The offset moves on by the text's length, so a second write
        // appends.
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        memcpy(self->mpData + self->mOffset.load(), text.data(), text.size());
        self->mOffset.store(self->mOffset.load() + static_cast<int32_t>(text.size()));
    }
    std::string ptr(const void* p) { return format("%p", p); }
};

// The mapping's entry in /proc/self/maps: "rw-s" for a shared, writable mapping.
std::string mappingPermissions(const void* address) {
    // Only an entry that starts exactly at the address matches, so pass the pointer the mapping
    // began at, not one inside it. An empty result means no mapping starts there.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto want = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        uintptr_t start = 0, end = 0;
        // Four permission letters and the terminator; the %4s below must stay one short of this
        // array.
        char perms[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 && start == want) {
            return perms;
        }
    }
    return "";
}

// The mappings in /proc/self/maps of the file with inode `inode` (any device).
int mappingsOf(ino_t inode) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) {
        // All six leading fields must parse before the inode is compared. Entries are counted, not
        // files, so one mapping split into ranges of different protection would count more than
        // once.
        unsigned long start = 0, end = 0, offset = 0, fileInode = 0;
        char perms[5] = {}, device[16] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s %lx %15s %lu", &start, &end, perms, &offset, device,
                   &fileInode) == 6 &&
            fileInode == inode) {
            ++count;
        }
    }
    return count;
}

// Two descriptors of one memory file give the same inode even when their numbers differ, which is
// how the tests recognise a recycled buffer. Zero means fstat failed; in the maps file zero also
// marks entries without a file, so it is no use for counting.
ino_t inodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A missing connection ends the request before the service is called and before the first log line
// is written.
TEST_F(BufferTest, WithoutConnectionNothingIsAskedOrWritten) {
    EXPECT_FALSE(getBuffer());
    EXPECT_EQ(fake->calls(Op::kGetBuffer), 0);
    EXPECT_EQ(mainLog.text(), "");
}

TEST_F(BufferTest, MapsTheFirstDescriptorSharedAndWritable) {
    connect();
    fake->setBufferSize(4096);
    ASSERT_TRUE(getBuffer());
    EXPECT_TRUE(self->mBufferAcquired);
    EXPECT_EQ(self->mOffset.load(), 0);
    EXPECT_EQ(self->mCameraLogBuffer.size, 4096);
    EXPECT_EQ(mappingPermissions(self->mpData), "rw-s");
    // The expected lines are built from the instance after the call, since the descriptor number
    // and the mapping address are not known beforehand.
    const int fd = self->mCameraLogBuffer.fds[0].get();
    EXPECT_EQ(mainLog.lines(),
              (std::vector<std::string>{
                      "V QELCamLog: getCameraLogBufferLocked CamLogSystem " +
                              ptr(self->mpCameraLogSystem.get()),
                      format("V QELCamLog: getCameraLogBufferLocked fdNum 1 fd %d", fd),
                      "V QELCamLog: getCameraLogBufferLocked mmap " + ptr(self->mpData) +
                              " size 4096"}));
}

TEST_F(BufferTest, HandBackTerminatesUnmapsAndGivesTheRecordBackAsFilled) {
    connect();
    ASSERT_TRUE(getBuffer());
    // Taken before the hand-back, which clears the record and the data pointer they are compared
    // with.
    const int32_t id = self->mCameraLogBuffer.bufferId;
    const int32_t sequence = self->mCameraLogBuffer.sequence;
    const int fd = self->mCameraLogBuffer.fds[0].get();
    write("line one\nline two\n");
    // The two lines are 9 bytes each, so the text ends at offset 18. Filling bytes 18 to 25 with Z
    // proves that the hand-back writes the terminator itself, instead of relying on memory that
    // was zero already.
    memset(self->mpData + 18, 'Z', 8);  // stale bytes past the text
    char* data = self->mpData;
    mainLog.clear();

    EXPECT_TRUE(handBack());
    EXPECT_EQ(mainLog.lines(),
              std::vector<std::string>{format(
                      "V QELCamLog: setCameraLogBufferFilledLocked offset 18 data %p size 4096",
                      static_cast<void*>(data))});
    auto returned = fake->returned();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].bufferId, id);
    EXPECT_EQ(returned[0].size, 4096) << "the size is cleared only after the call";
    EXPECT_EQ(returned[0].sequence, sequence);
    EXPECT_EQ(returned[0].fdNumbers, std::vector<int>{fd});
    EXPECT_EQ(returned[0].reserved, (std::vector<int32_t>{7, 8}));
    EXPECT_EQ(returned[0].text, "line one\nline two\n");
    EXPECT_EQ(returned[0].bytes[18], '\0');

    EXPECT_EQ(self->mpData, nullptr);
    EXPECT_EQ(self->mCameraLogBuffer.size, 0);
    EXPECT_FALSE(self->mBufferAcquired);
    EXPECT_EQ(self->mOffset.load(), 18) << "a hand-back keeps the offset";
    // The address is still mapped after mpData is cleared. The mapping has lost its access rights
    // but stays in place, so a stray write through an old pointer would fault.
    EXPECT_EQ(mappingPermissions(data), "---s") << "parked, inaccessible";
}

struct RecycleCase {
    const char* name;
    FakeCameraLogService::Recycle recycle;
    bool reused;  // the parked mapping serves the next buffer
};

// googletest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct; without it the case would be printed as raw bytes.
void PrintTo(const RecycleCase& c, std::ostream* os) {
    *os << c.name;
}

class RecycledBufferTest : public BufferTest, public testing::WithParamInterface<RecycleCase> {};

// Writes one byte into every page, without a sanitizer's check (whose shadow pages would
// count as faults of their own).
__attribute__((no_sanitize("address", "thread"))) void touchEveryPage(char* data, int32_t size) {
    // The volatile access keeps the compiler from dropping the stores. A step of 4096 also reaches
    // every page where pages are larger.
    for (int32_t at = 0; at < size; at += 4096)
        *static_cast<volatile char*>(data + at) = '\0';
}

// Counts for the calling thread alone, so faults taken by other threads of the test process do not
// disturb the differences.
long threadMinorFaults() {
    struct rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// The same memory file coming back zeroed is written through the parked mapping, made
// writable again, without mapping or faulting in anything; one whose pages were taken
// away is mapped and populated afresh. Either way the next holder starts on zeroed pages
// that take no fault when written, with one mapping of the file, and the text of each
// life reaches the service alone.
TEST_P(RecycledBufferTest, SameMemoryFileReusesTheParkedMappingOnlyWithItsPages) {
    if (getenv("KESU_UNDER_EMULATOR") != nullptr) {
        GTEST_SKIP() << "an emulator shows its own page residency and faults, not the target's";
    }
    const RecycleCase& c = GetParam();
    constexpr int32_t kSize = 256 * 1024;
    const long pages = kSize / sysconf(_SC_PAGESIZE);
    connect();
    fake->setRecycle(c.recycle);
    fake->setBufferSize(kSize);
    ASSERT_TRUE(getBuffer());
    const ino_t inode = inodeOf(self->mCameraLogBuffer.fds[0].get());
    char* const first = self->mpData;
    write("first life\n");
    touchEveryPage(first + 4096, kSize - 4096);  // as the lines of a full buffer do
    ASSERT_TRUE(handBack());
    EXPECT_EQ(mappingPermissions(first), "---s");
    EXPECT_EQ(mappingsOf(inode), 1);

    mainLog.clear();
    const long beforeGet = threadMinorFaults();
    ASSERT_TRUE(getBuffer());
    const long getFaults = threadMinorFaults() - beforeGet;
    ASSERT_EQ(inodeOf(self->mCameraLogBuffer.fds[0].get()), inode) << "the fake recycled it";
    if (c.reused) {
        EXPECT_EQ(self->mpData, first);
        // A populate faults every page in; the call's own work (a sanitizer's shadow of the
        // memory it allocates included) stays well under half of them.
        EXPECT_LT(getFaults, pages / 2) << "nothing populated";
    } else {
        EXPECT_GE(getFaults, pages) << "populated afresh";
    }
    EXPECT_EQ(mappingPermissions(self->mpData), "rw-s");
    EXPECT_EQ(mappingsOf(inode), 1);
    EXPECT_EQ(self->mOffset.load(), 0);
    EXPECT_EQ(std::string(self->mpData, 11), std::string(11, '\0'));
    EXPECT_EQ(mainLog.lines().back(), "V QELCamLog: getCameraLogBufferLocked mmap " +
                                              ptr(self->mpData) + format(" size %d", kSize));
    const long beforeWrites = threadMinorFaults();
    touchEveryPage(self->mpData, kSize);
    EXPECT_EQ(threadMinorFaults() - beforeWrites, 0) << "lines take no page fault";

    write("second\n");
    ASSERT_TRUE(handBack());
    auto returned = fake->returned();
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(returned[0].text, "first life\n");
    EXPECT_EQ(returned[1].text, "second\n");
}

// A memory file this process has not written may have pages that were never touched:
// mapped without populating, its pages are faulted in by the lines that first write them,
// not all at once by the request under the lock.
TEST_F(BufferTest, FileNotWrittenBeforeIsMappedWithoutItsPages) {
    if (getenv("KESU_UNDER_EMULATOR") != nullptr) {
        GTEST_SKIP() << "an emulator shows its own page faults, not the target's";
    }
    constexpr int32_t kSize = 256 * 1024;
    const long pages = kSize / sysconf(_SC_PAGESIZE);
    connect();
    fake->setBufferSize(kSize);
    const long beforeGet = threadMinorFaults();
    ASSERT_TRUE(getBuffer());
    EXPECT_LT(threadMinorFaults() - beforeGet, pages / 2) << "nothing populated";
    const long beforeWrites = threadMinorFaults();
    touchEveryPage(self->mpData, kSize);
    EXPECT_GE(threadMinorFaults() - beforeWrites, pages / 2) << "the first writes fault";
    write("written\n");
    ASSERT_TRUE(handBack());
    EXPECT_EQ(fake->returned().back().text, "written\n");
}

// Both cases give back the same memory file; only what became of its pages differs, and that
// decides whether the parked mapping is used again. The case name becomes part of the test name,
// so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
        Recycling, RecycledBufferTest,
        testing::Values(RecycleCase{"zeroedInPlace", FakeCameraLogService::Recycle::Zeroed, true},
                        RecycleCase{"holePunched", FakeCameraLogService::Recycle::PunchedHole,
                                    false}),
        [](const testing::TestParamInfo<RecycleCase>& info) { return info.param.name; });

// A buffer of another memory file gets a fresh mapping; the parked ones stay, up to three
// (the buffers the service rotates for one process), and a fourth unmaps the oldest.
TEST_F(BufferTest, DifferentMemoryFilesKeepThreeParkedMappings) {
    connect();
    std::vector<ino_t> files;
    for (int life = 0; life < 4; ++life) {
        ASSERT_TRUE(getBuffer());
        const ino_t inode = inodeOf(self->mCameraLogBuffer.fds[0].get());
        for (const ino_t earlier : files)
            ASSERT_NE(inode, earlier) << "the fake hands out a fresh file each time";
        EXPECT_EQ(mappingsOf(inode), 1);
        EXPECT_EQ(mappingPermissions(self->mpData), "rw-s");
        files.push_back(inode);
        ASSERT_TRUE(handBack());
    }
    EXPECT_EQ(mappingsOf(files[0]), 0) << "the oldest goes";
    for (size_t i = 1; i < files.size(); ++i)
        EXPECT_EQ(mappingsOf(files[i]), 1) << i;
    unRedirectLog();
    for (const ino_t inode : files)
        EXPECT_EQ(mappingsOf(inode), 0);
}

// Nothing reaches a parked buffer: messages logged while no buffer can be had go to the
// main log, and the buffer keeps exactly what was handed back.
TEST_F(BufferTest, ParkedBufferIsNotWritten) {
    connect();
    ASSERT_TRUE(getBuffer());
    ::ndk::ScopedFileDescriptor copy = self->mCameraLogBuffer.fds[0].dup();
    write("handed back\n");
    ASSERT_TRUE(handBack());
    EXPECT_EQ(self->mpData, nullptr);
    ASSERT_NE(self->mParked[0].data, nullptr);
    EXPECT_EQ(mappingPermissions(self->mParked[0].data), "---s");

    fake->setReply(Op::kGetBuffer, Reply::Failed);
    log(ANDROID_LOG_INFO, "Stray", "not for the parked buffer");
    EXPECT_NE(mainLog.text().find("not for the parked buffer"), std::string::npos);

    std::string bytes(4096, 'x');
    ASSERT_EQ(pread(copy.get(), bytes.data(), bytes.size(), 0), 4096);
    EXPECT_EQ(bytes, "handed back\n" + std::string(4096 - 12, '\0'));
}

// A buffer the service refused never comes back: its mapping goes at once.
TEST_F(BufferTest, RefusedHandBackParksNothing) {
    connect();
    ASSERT_TRUE(getBuffer());
    const ino_t inode = inodeOf(self->mCameraLogBuffer.fds[0].get());
    fake->setReply(Op::kSetFilled, Reply::Failed);
    EXPECT_FALSE(handBack());
    EXPECT_EQ(self->mParked[0].data, nullptr);
    EXPECT_EQ(mappingsOf(inode), 0);
}

// The end of the redirection lets the buffer go for good: no mapping of it stays.
TEST_F(BufferTest, UnRedirectLogLeavesNoMappingBehind) {
    fake->setRecycle(FakeCameraLogService::Recycle::Zeroed);
    fake->setBufferSize(512);
    redirectLog();
    ASSERT_TRUE(self->mRedirected.load());
    const ino_t inode = inodeOf(self->mCameraLogBuffer.fds[0].get());
    for (int i = 0; i < 40; ++i)
        log(ANDROID_LOG_INFO, "Exchange", "a line long enough to fill a small buffer quickly");
    ASSERT_GE(fake->returned().size(), 3u);
    unRedirectLog();
    EXPECT_EQ(self->mpData, nullptr);
    EXPECT_EQ(self->mParked[0].data, nullptr);
    EXPECT_EQ(mappingsOf(inode), 0);
    EXPECT_NE(mainLog.text().find("release camera log buffer successfully"), std::string::npos);
}

// A forked child holds no mapping of the parent's buffers, parked or not.
TEST_F(BufferTest, ForkChildHoldsNoParkedMapping) {
    connect();
    ASSERT_TRUE(getBuffer());
    const ino_t inode = inodeOf(self->mCameraLogBuffer.fds[0].get());
    ASSERT_TRUE(handBack());
    ASSERT_EQ(mappingsOf(inode), 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (self->mParked[0].data != nullptr) code |= 1;
        if (mappingsOf(inode) != 0) code |= 2;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(mappingsOf(inode), 1) << "the parent's parked mapping stays";
}

// Eight bytes fill the buffer to its end, so a terminator would land at index 8, outside the
// mapping. The text must come back whole, with no last byte given up for it.
TEST_F(BufferTest, FullBufferGetsNoTerminator) {
    connect();
    fake->setBufferSize(8);
    ASSERT_TRUE(getBuffer());
    write("abcdefgh");
    EXPECT_TRUE(handBack());
    EXPECT_EQ(fake->returned().at(0).bytes, "abcdefgh");
}

// Having nothing to hand back counts as success, and the line is still written, with a null
// pointer and size 0.
TEST_F(BufferTest, HandBackWithNothingHeldOnlyWritesItsLine) {
    connect();
    EXPECT_TRUE(handBack());
    EXPECT_EQ(fake->calls(Op::kSetFilled), 0);
    EXPECT_EQ(mainLog.lines(),
              std::vector<std::string>{
                      format("V QELCamLog: setCameraLogBufferFilledLocked offset %d data %p size 0",
                             self->mOffset.load(), nullptr)});
}

// A refusal is an answer: the service is there, and the connection stays.
TEST_F(BufferTest, RefusedHandBackKeepsTheConnectionAndStillResetsTheBuffer) {
    connect();
    ASSERT_TRUE(getBuffer());
    fake->setReply(Op::kSetFilled, Reply::Failed);
    EXPECT_FALSE(handBack());
    EXPECT_NE(self->mpCameraLogSystem, nullptr);
    EXPECT_EQ(self->mpData, nullptr);
    EXPECT_EQ(self->mCameraLogBuffer.size, 0);
    EXPECT_FALSE(self->mBufferAcquired);
}

// Without a connection, or when the call never reached the service, the buffer stays held
// and mapped with its text, and goes back whole over the next connection.
TEST_F(BufferTest, HandBackWithoutConnectionKeepsTheBufferForTheNextOne) {
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "call not delivered" : "no connection");
        // Gives each pass a new start for the instance. The fake's list of returned buffers is
        // compared by its growth, since the first pass has already added to it.
        resetInstance();
        connect();
        ASSERT_TRUE(getBuffer());
        const int handedBackBefore = static_cast<int>(fake->returned().size());
        memcpy(self->mpData, "kept\n", 5);
        self->mOffset.store(5);
        if (connected) {
            fake->setReply(Op::kSetFilled, Reply::Missing);
        } else {
            self->mpCameraLogSystem.reset();
        }
        EXPECT_FALSE(handBack());
        EXPECT_EQ(self->mpCameraLogSystem, nullptr);
        EXPECT_NE(self->mpData, nullptr);
        EXPECT_TRUE(self->mBufferAcquired);
        EXPECT_EQ(self->mOffset.load(), 5);

        // Must come before the second hand-back, or the pass with the undelivered call would fail
        // again in the same way.
        fake->setReply(Op::kSetFilled, Reply::Ok);
        connect();
        EXPECT_TRUE(handBack());
        EXPECT_EQ(self->mpData, nullptr);
        EXPECT_FALSE(self->mBufferAcquired);
        auto returned = fake->returned();
        ASSERT_EQ(static_cast<int>(returned.size()), handedBackBefore + 1);
        EXPECT_EQ(returned.back().text, "kept\n");
    }
}

TEST_F(BufferTest, FailedRequestDropsTheConnection) {
    connect();
    fake->setReply(Op::kGetBuffer, Reply::Missing);
    EXPECT_FALSE(getBuffer());
    EXPECT_EQ(self->mpCameraLogSystem, nullptr);
    EXPECT_FALSE(self->mBufferAcquired);
}

// A record the service gave out but that cannot be written to, and how far the request gets with
// it.
struct UnusableCase {
    const char* name;
    int32_t size;
    Fds fds;
    // Whether the request reaches mmap, and so writes its closing mmap line. That line appears
    // after a failure too, with a null pointer.
    bool mmapTried;
    // Whether an error line is expected before the closing one.
    bool mmapFails;
};

// Names the case in test output.
void PrintTo(const UnusableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnusableBufferTest : public BufferTest, public testing::WithParamInterface<UnusableCase> {};

// A record that cannot be used stays held, and the next request hands it back first.
TEST_P(UnusableBufferTest, IsHeldUnmappedAndHandedBackNextTime) {
    const UnusableCase& c = GetParam();
    connect();
    fake->setBufferSize(c.size);
    fake->setFds(c.fds);
    EXPECT_FALSE(getBuffer());
    // The request failed, yet the record counts as acquired: the service has lent it out, and this
    // flag is what gets it returned.
    EXPECT_TRUE(self->mBufferAcquired);
    EXPECT_EQ(self->mpData, nullptr);
    EXPECT_EQ(self->mOffset.load(), 0);

    auto lines = mainLog.lines();
    const int fdNum = static_cast<int>(self->mCameraLogBuffer.fds.size());
    // The log line shows -1 when the record carries no descriptor.
    const int fd = fdNum > 0 ? self->mCameraLogBuffer.fds[0].get() : -1;
    std::vector<std::string> expected = {
            "V QELCamLog: getCameraLogBufferLocked CamLogSystem " +
                    ptr(self->mpCameraLogSystem.get()),
            format("V QELCamLog: getCameraLogBufferLocked fdNum %d fd %d", fdNum, fd)};
    if (c.mmapFails) {
        expected.push_back(format("E QELCamLog: getCameraLogBufferLocked mmap failed %p size %d",
                                  nullptr, c.size));
    }
    if (c.mmapTried) {
        expected.push_back(
                format("V QELCamLog: getCameraLogBufferLocked mmap %p size %d", nullptr, c.size));
    }
    EXPECT_EQ(lines, expected);

    // Changed only after the first request, so the next buffer is usable while the held record
    // keeps its odd size.
    fake->setBufferSize(4096);
    fake->setFds(Fds::One);
    EXPECT_TRUE(getBuffer());
    ASSERT_EQ(fake->returned().size(), 1u) << "the unusable record went back first";
    // The record goes back with the size it came with, even 0 or -5.
    EXPECT_EQ(fake->returned()[0].size, c.size);
}

// The first three are turned down before mmap because of their size or missing descriptor; the
// last two get as far as mmap and fail there.
INSTANTIATE_TEST_SUITE_P(
        Records, UnusableBufferTest,
        testing::Values(UnusableCase{"sizeZero", 0, Fds::One, false, false},
                        UnusableCase{"negativeSize", -5, Fds::One, false, false},
                        UnusableCase{"noDescriptor", 4096, Fds::None, false, false},
                        UnusableCase{"unmappableDescriptor", 4096, Fds::Unmappable, true, true},
                        UnusableCase{"memoryShorterThanSize", 4096, Fds::TooShort, true, true}),
        [](const testing::TestParamInfo<UnusableCase>& info) { return info.param.name; });

TEST_F(BufferTest, OnlyTheFirstOfTwoDescriptorsIsMapped) {
    connect();
    fake->setFds(Fds::Two);
    ASSERT_TRUE(getBuffer());
    ASSERT_EQ(self->mCameraLogBuffer.fds.size(), 2u);
    write("first");
    handBack();
    EXPECT_EQ(fake->returned().at(0).text, "first");
}

// A refused buffer is copied and forgotten, and a fresh one follows at once; one whose
// hand-back got no answer stays held, and no new buffer is asked for.
TEST_F(BufferTest, RefusedHandBackInsideARequestIsFollowedByAFreshBuffer) {
    connect();
    ASSERT_TRUE(getBuffer());
    fake->setReply(Op::kSetFilled, Reply::Failed);
    EXPECT_TRUE(getBuffer());
    EXPECT_EQ(fake->calls(Op::kGetBuffer), 2);
    EXPECT_TRUE(self->mBufferAcquired);
}

TEST_F(BufferTest, UnansweredHandBackInsideARequestAsksForNoNewBuffer) {
    connect();
    ASSERT_TRUE(getBuffer());
    fake->setReply(Op::kSetFilled, Reply::Missing);
    EXPECT_FALSE(getBuffer());
    EXPECT_EQ(fake->calls(Op::kGetBuffer), 1);
    EXPECT_TRUE(self->mBufferAcquired);
}

// The record owns its descriptors, so exchanging many buffers holds no more open.
TEST_F(BufferTest, ManyExchangesHoldNoMoreDescriptorsThanOne) {
    connect();
    ASSERT_TRUE(getBuffer());
    // Taken with one buffer held, so its descriptors are part of the baseline. Each request in the
    // loop returns the previous buffer before taking another, and the loop ends with one held
    // again, so the two counts must match exactly.
    const int afterOne = openDescriptors();
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(getBuffer());
    EXPECT_EQ(openDescriptors(), afterOne);
}

}  // namespace
}  // namespace kesu::test
