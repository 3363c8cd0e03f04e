// cameralogd's log store: pieces, the retention rule and its remover, planted files, a full
// descriptor table, short writes, and text of an earlier run taken back.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events_file.h"
#include "fixtures/full_disk.h"
#include "fixtures/test_env.h"
#include "kesu/camera_log_files.h"
#include "kesu/daemon_events.h"
#include "log_store.h"

namespace cameralogd {
namespace {

using kesu::test::deviceDir;
using kesu::test::readFile;

// ---- The retention rule ----

struct RuleCase {
    const char* name;
    std::vector<PieceInfo> pieces;
    uint64_t maxBytes;
    std::vector<size_t> removed;  // indexes, in order
};

void PrintTo(const RuleCase& c, std::ostream* out) {
    *out << c.name;
}

PieceInfo piece(int64_t pid, uint32_t number, uint64_t size, uint64_t order, bool live,
                bool current) {
    PieceInfo p;
    p.pid = pid;
    p.piece = number;
    p.size = size;
    p.order = order;
    p.live = live;
    p.current = current;
    return p;
}

class RetentionRule : public testing::TestWithParam<RuleCase> {};

TEST_P(RetentionRule, RemovesInOrder) {
    EXPECT_EQ(piecesToRemove(GetParam().pieces, GetParam().maxBytes), GetParam().removed);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, RetentionRule,
        testing::Values(RuleCase{"withinTheLimitNothing",
                                 {piece(1, 0, 50, 1, false, true), piece(2, 0, 50, 2, true, true)},
                                 100,
                                 {}},
                        RuleCase{"finishedBeforeLiveEvenIfNewer",
                                 {piece(1, 0, 50, 1, true, false), piece(2, 0, 50, 2, false, true),
                                  piece(1, 1, 50, 3, true, true)},
                                 100,
                                 {1}},
                        RuleCase{"oldestFinishedFirst",
                                 {piece(3, 0, 40, 5, false, true), piece(2, 0, 40, 2, false, true),
                                  piece(4, 0, 40, 9, true, true)},
                                 60,
                                 {1, 0}},
                        RuleCase{"liveOlderPiecesBeforeTheOnesBeingWritten",
                                 {piece(1, 0, 40, 1, true, true), piece(2, 0, 40, 2, true, false),
                                  piece(2, 1, 40, 3, true, true)},
                                 100,
                                 {1}},
                        RuleCase{"lastResortTheOldestPieceBeingWritten",
                                 {piece(1, 0, 60, 4, true, true), piece(2, 0, 60, 2, true, true)},
                                 100,
                                 {1}},
                        RuleCase{"aProcessOverTheLimitAlonePaysAlone",
                                 {piece(7, 0, 10, 1, false, true), piece(1, 0, 80, 2, true, false),
                                  piece(1, 1, 80, 3, true, true)},
                                 100,
                                 {1}},
                        RuleCase{"aSingleTextLargerThanTheLimitRemovesOnlyItself",
                                 {piece(7, 0, 10, 1, false, true), piece(8, 0, 10, 2, true, true),
                                  piece(1, 0, 500, 3, true, true)},
                                 100,
                                 {2}}),
        [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// ---- The store in a folder ----

class Store : public testing::Test {
  protected:
    void SetUp() override {
        // A folder of its own: the cases may run in one process.
        dir = deviceDir() + "/logs-" +
              testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : dir) {
            if (c == '/' && &c > &dir[deviceDir().size()]) c = '-';
        }
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    void open(uint64_t maxBytes = 1 << 20) {
        std::string error;
        ASSERT_TRUE(store.open(dir, maxBytes, &error)) << error;
    }
    std::string file(pid_t pid, uint32_t piece = 0) const {
        return dir + "/" + kesu::cameraLogFileName(pid, piece);
    }
    // The names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        }
        if (d != nullptr) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // All of `pid`'s pieces in order.
    std::string text(pid_t pid) const {
        std::string all;
        for (const std::string& name : names()) {
            kesu::CameraLogFileName parsed;
            if (kesu::parseCameraLogFileName(name.c_str(), &parsed) && parsed.pid == pid) {
                all += readFile(dir + "/" + name);
            }
        }
        return all;
    }
    std::string dir;
    LogStore store;
};

std::string numbered(const char* label, int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
        text += std::string(label) + " " + std::to_string(i) + " of the text\n";
    return text;
}

// A busy process past the limit: its text in pieces that sort in order, the oldest
// removed, the rest the newest lines without a hole, and most of the limit kept.
TEST_F(Store, LimitKeepsTheNewestLinesInPieces) {
    constexpr uint64_t kLimit = 64 * 1024;
    open(kLimit);
    std::string all;
    for (int i = 0; i < 400; ++i) {
        const std::string part = numbered("busy", i * 20, i * 20 + 20);
        ASSERT_TRUE(store.append(getpid(), part));
        all += part;
    }
    store.settle();
    const std::string kept = text(getpid());
    EXPECT_LE(store.totalBytes(), kLimit);
    EXPECT_GE(kept.size(), kLimit * 3 / 4);
    ASSERT_LT(kept.size(), all.size());
    EXPECT_EQ(all.compare(all.size() - kept.size(), kept.size(), kept), 0)
            << "the newest lines, in order, without a hole";
    // The pieces left are the last ones, numbered without a gap.
    std::vector<uint32_t> pieces;
    for (const std::string& name : names()) {
        kesu::CameraLogFileName parsed;
        ASSERT_TRUE(kesu::parseCameraLogFileName(name.c_str(), &parsed)) << name;
        pieces.push_back(parsed.piece);
    }
    ASSERT_GT(pieces.size(), 3u);
    EXPECT_GT(pieces.front(), 0u) << "the oldest went";
    for (size_t i = 1; i < pieces.size(); ++i)
        EXPECT_EQ(pieces[i], pieces[i - 1] + 1);
}

// The removal runs after the append that put the folder over its limit, never inside it:
// here the remover is held up in its live check while the append has already returned.
std::atomic<bool> gHoldRemover{false};
bool heldLiveCheck(int64_t) {
    while (gHoldRemover.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
}

TEST_F(Store, RemovalRunsAfterTheAppend) {
    open(3000);
    store.setLiveCheck(heldLiveCheck);
    ASSERT_TRUE(store.append(1, numbered("old", 0, 100)));
    gHoldRemover = true;
    ASSERT_TRUE(store.append(2, numbered("new", 0, 100)));
    // Answered with the old file still there.
    EXPECT_EQ(names().size(), 2u);
    gHoldRemover = false;
    store.settle();
    EXPECT_EQ(names(), std::vector<std::string>{kesu::cameraLogFileName(2)});
}

// A process whose end the store was told is finished whatever the system says of its pid:
// its piece goes before an older piece of a process that still writes.
TEST_F(Store, EndedProcessGoesFirstAtTheLimit) {
    constexpr uint64_t kLimit = 64 * 1024;
    open(kLimit);
    const pid_t writer = getpid();
    const pid_t ended = getppid();  // runs, as far as kill(2) can tell
    ASSERT_TRUE(store.append(writer, std::string(3000, 'w').append("\n")));
    ASSERT_TRUE(store.append(ended, std::string(3000, 'e').append("\n")));
    store.processEnded(ended);
    // Just over the limit: removing the ended process's piece alone makes it fit.
    uint64_t written = 6002;
    for (int i = 0; written <= kLimit + 1000; ++i) {
        const std::string more = numbered("more", i * 40, i * 40 + 40);
        ASSERT_TRUE(store.append(writer, more));
        written += more.size();
    }
    store.settle();
    EXPECT_LE(store.totalBytes(), kLimit);
    const std::vector<std::string> left = names();
    EXPECT_EQ(std::count(left.begin(), left.end(), kesu::cameraLogFileName(ended)), 0)
            << "the ended process's piece went first";
    EXPECT_EQ(std::count(left.begin(), left.end(), kesu::cameraLogFileName(writer)), 1)
            << "the writer's oldest piece stays";
}

// However many processes an episode removes, its report names the lowest pids and counts
// the others once each, with every piece counted.
TEST_F(Store, ReportOfManyRemovedProcessesCountsEachOnce) {
    constexpr uint64_t kLimit = 64 * 1024;
    open(kLimit);
    // Oldest first from the highest pid down, so that each removal names a lower pid.
    for (pid_t pid = 300'030; pid > 300'000; --pid) {
        ASSERT_TRUE(store.append(pid, std::string(999, 'x').append("\n")));
        store.processEnded(pid);
    }
    uint64_t written = 30'000;
    for (int i = 0; written <= kLimit + 24'500; ++i) {
        const std::string more = numbered("writer", i * 40, i * 40 + 40);
        ASSERT_TRUE(store.append(getpid(), more));
        written += more.size();
    }
    store.settle();
    int removed = 0;
    pid_t lowest = 0;
    for (pid_t pid = 300'001; pid <= 300'030; ++pid) {
        struct stat st {};
        if (stat(file(pid).c_str(), &st) == 0) continue;
        if (removed++ == 0) lowest = pid;
    }
    ASSERT_GT(removed, 20) << "enough for names and others";
    testing::internal::CaptureStderr();
    store.reportRemovals("now");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("removed " + std::to_string(removed) + " piece(s), " +
                        std::to_string(removed * 1000) + " bytes"),
              std::string::npos)
            << said;
    EXPECT_NE(said.find(": pid " + std::to_string(lowest) + " piece 0, "), std::string::npos)
            << said;
    EXPECT_NE(said.find(" and " + std::to_string(removed - 16) + " more processes\n"),
              std::string::npos)
            << said;
}

// The number of descriptors this process has open on files in `dir`.
size_t openIn(const std::string& dir) {
    size_t n = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* e = fds != nullptr ? readdir(fds) : nullptr) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t got = readlink(link.c_str(), target, sizeof(target) - 1);
        if (got > 0 && std::string(target, static_cast<size_t>(got)).rfind(dir + "/", 0) == 0) ++n;
    }
    if (fds != nullptr) closedir(fds);
    return n;
}

// Many processes' current pieces stay open between saves (a save is one write), and a
// process's file closes once its end is told; a new process with its pid writes on.
TEST_F(Store, KeepsManyFilesOpenAndClosesAnEndedOne) {
    open();
    ASSERT_GE(store.maxOpenFiles(), 40u) << "the test's descriptor limit is too low";
    for (pid_t pid = 100'001; pid <= 100'040; ++pid)
        ASSERT_TRUE(store.append(pid, "first\n"));
    for (pid_t pid = 100'001; pid <= 100'040; ++pid)
        ASSERT_TRUE(store.append(pid, "second\n"));
    EXPECT_EQ(openIn(dir), 40u);
    store.processEnded(100'001);
    EXPECT_EQ(openIn(dir), 39u);
    ASSERT_TRUE(store.append(100'001, "third\n"));
    EXPECT_EQ(readFile(file(100'001)), "first\nsecond\nthird\n");
}

// Earlier runs' files go by the same rule at start: a finished process's before a live one's.
TEST_F(Store, StartUpRemovesFinishedProcessesFirst) {
    const pid_t live = getpid();
    const pid_t gone = 999'999'999;
    std::ofstream(file(live), std::ios::binary) << std::string(600, 'a');
    std::ofstream(file(gone), std::ios::binary) << std::string(600, 'b');
    std::ofstream(file(live, 1), std::ios::binary) << std::string(600, 'c');
    open(1300);
    EXPECT_EQ(names(), (std::vector<std::string>{kesu::cameraLogFileName(live),
                                                 kesu::cameraLogFileName(live, 1)}));
    // The newest piece is full (an eighth of the limit): the next append starts another.
    ASSERT_TRUE(store.append(live, "next\n"));
    EXPECT_EQ(readFile(file(live, 2)), "next\n");
}

// Something planted under the name of a process's piece receives nothing and swallows
// nothing: the text goes on in a fresh piece, and stays there.
struct Planted {
    const char* name;
    void (*plant)(const std::string& path, const std::string& outside);
};

void PrintTo(const Planted& p, std::ostream* out) {
    *out << p.name;
}

class StorePlanted : public Store, public testing::WithParamInterface<Planted> {};

TEST_P(StorePlanted, TextGoesOnInAFreshPiece) {
    const std::string outside = deviceDir() + "/outside-" + GetParam().name;
    ASSERT_EQ(close(::open(outside.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    GetParam().plant(file(7), outside);
    open();
    EXPECT_TRUE(store.append(7, "one\n"));
    EXPECT_TRUE(store.append(7, "two\n"));
    EXPECT_EQ(readFile(file(7, 1)), "one\ntwo\n");
    EXPECT_EQ(readFile(outside), "");
    struct stat st {};
    EXPECT_EQ(lstat(file(7).c_str(), &st), 0) << "the planted file stays";
}

INSTANTIATE_TEST_SUITE_P(
        Kinds, StorePlanted,
        testing::Values(Planted{"symlink",
                                [](const std::string& path, const std::string& outside) {
                                    ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
                                }},
                        Planted{"hardLink",
                                [](const std::string& path, const std::string& outside) {
                                    ASSERT_EQ(link(outside.c_str(), path.c_str()), 0);
                                }},
                        Planted{"fifo",
                                [](const std::string& path, const std::string&) {
                                    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                                }},
                        Planted{"folder",
                                [](const std::string& path, const std::string&) {
                                    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                                }}),
        [](const testing::TestParamInfo<Planted>& info) { return info.param.name; });

TEST_F(Store, FileOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    ASSERT_EQ(close(::open(file(3).c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    ASSERT_EQ(chown(file(3).c_str(), 65534, 65534), 0);
    open();
    EXPECT_TRUE(store.append(3, "mine\n"));
    EXPECT_EQ(readFile(file(3)), "");
    EXPECT_EQ(readFile(file(3, 1)), "mine\n");
}

// A full descriptor table: the store gives up its own idle files and its spare descriptor
// to open a piece, and the text is in the file.
TEST_F(Store, FullDescriptorTableStillSaves) {
    open();
    for (pid_t pid = 1; pid <= 4; ++pid)
        ASSERT_TRUE(store.append(pid, "first\n"));
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) >= 0;)
        filler.push_back(fd);
    const bool saved = store.append(5, "new\n") && store.append(1, "again\n");
    for (int fd : filler)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_TRUE(saved);
    EXPECT_EQ(readFile(file(5)), "new\n");
    EXPECT_EQ(readFile(file(1)), "first\nagain\n");
}

// A file removed or moved away while the store holds it open: the next text goes to what
// the name holds now, checked afresh, never to the file that left the folder.
TEST_F(Store, RemovedFileIsMadeAgain) {
    open();
    ASSERT_TRUE(store.append(2, "one\n"));
    ASSERT_EQ(unlink(file(2).c_str()), 0);
    ASSERT_TRUE(store.append(2, "two\n"));
    EXPECT_EQ(readFile(file(2)), "two\n");
}

// A piece removed again and again while saves go on (so now and then between an open and
// its check): gone, never taken for a planted link, so no name is refused and the text
// goes on under the process's own name.
TEST_F(Store, PieceRemovedWhileItIsOpenedIsNotRefused) {
    open();
    ASSERT_TRUE(store.append(2, "first\n"));
    std::atomic<bool> done{false};
    std::thread remover([&] {
        while (!done.load())
            unlink(file(2).c_str());
    });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20000; ++i)
        store.append(2, "line\n");
    done = true;
    remover.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("more than one link"), std::string::npos) << log;
    ASSERT_TRUE(store.append(2, "last\n"));
    EXPECT_EQ(names(), std::vector<std::string>{kesu::cameraLogFileName(2)});
    const std::string text = readFile(file(2));
    EXPECT_TRUE(text.size() >= 5 && text.compare(text.size() - 5, 5, "last\n") == 0) << text;
}

TEST_F(Store, FileMovedOutAndLinkedBackGetsNothing) {
    open();
    ASSERT_TRUE(store.append(2, "one\n"));
    const std::string outside = deviceDir() + "/moved-" + std::to_string(getpid());
    ASSERT_EQ(rename(file(2).c_str(), outside.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), file(2).c_str()), 0);
    ASSERT_TRUE(store.append(2, "two\n"));
    EXPECT_EQ(readFile(outside), "one\n");
    EXPECT_EQ(readFile(file(2, 1)), "two\n");
}

// Sets the soft file size limit of this process; RLIM_INFINITY: back to the hard one.
void limitFileSize(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = bytes == RLIM_INFINITY ? limit.rlim_max : bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

// A file size limit stops a write short just before, at or just after a line feed: the
// piece keeps exactly the whole lines that made it, and the rest of the text goes on in
// the next piece, so that all of it is saved once and no two lines are glued.
struct LimitCase {
    const char* name;
    int offset;  // of the limit from the end of the first piece's last line feed
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.name;
}

class StoreFileSizeLimit : public Store, public testing::WithParamInterface<LimitCase> {};

TEST_P(StoreFileSizeLimit, StartsTheNextPieceAfterTheLastWholeLine) {
    open();
    const std::string all = numbered("line", 0, 100);
    const std::string& text = all;
    // The line feed that ends line 20; the limit falls around it.
    const size_t lineFeed = text.find("line 21 ") - 1;
    ASSERT_EQ(text[lineFeed], '\n');
    limitFileSize(static_cast<rlim_t>(static_cast<int>(lineFeed) + 1 + GetParam().offset));
    size_t kept = 0;
    const bool saved = store.append(7, text, false, &kept);
    limitFileSize(RLIM_INFINITY);
    EXPECT_TRUE(saved);
    EXPECT_EQ(kept, text.size());
    const std::string first = readFile(file(7));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), '\n') << first;
    EXPECT_EQ(first.size(), GetParam().offset < 0 ? text.find("line 20 ") : lineFeed + 1);
    EXPECT_EQ(this->text(7), all) << "every line once, in order, none glued";
    std::vector<std::string> pieces = names();
    for (const std::string& name : pieces) {
        const std::string piece = readFile(dir + "/" + name);
        EXPECT_TRUE(!piece.empty() && piece.back() == '\n') << name;
    }
    EXPECT_GT(pieces.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreFileSizeLimit,
                         testing::Values(LimitCase{"beforeALineFeed", -1},
                                         LimitCase{"atALineFeed", 0},
                                         LimitCase{"afterALineFeed", 1}),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             return info.param.name;
                         });

// A line longer than the file size limit fits in no piece: said once however often it is
// offered, nothing of it is counted as saved, and no empty piece follows another; once
// the limit is lifted it is saved whole.
TEST_F(Store, LineLongerThanTheFileSizeLimitIsKeptAndSaidOnce) {
    open();
    ASSERT_TRUE(store.append(7, "short\n"));
    const std::string line = std::string(3000, 'x') + "\n";
    testing::internal::CaptureStderr();
    limitFileSize(2000);
    size_t kept = 1;
    bool saved = false;
    for (int i = 0; i < 5; ++i)
        saved = saved || store.append(7, line, false, &kept);
    limitFileSize(RLIM_INFINITY);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(saved);
    EXPECT_EQ(kept, 0u);
    size_t said = 0;
    for (size_t at = log.find("cannot grow at all"); at != std::string::npos;
         at = log.find("cannot grow at all", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << log;
    EXPECT_EQ(names().size(), 2u) << "one fresh piece, however often the line was offered";
    EXPECT_TRUE(store.append(7, line));
    EXPECT_EQ(text(7), "short\n" + line);
}

// A full disk (a small tmpfs) cuts an append short: the file keeps the whole lines that
// made it, the append says how much of the text is in, and appends go on whole once there
// is room again.
TEST_F(Store, FullDiskLeavesWholeLinesAndSavingResumes) {
    kesu::test::FullDisk disk;
    if (!disk.mount(dir, 64 << 10)) GTEST_SKIP() << "cannot mount a tmpfs here";
    open();
    ASSERT_TRUE(store.append(7, std::string(4095, 'o') + "\n"));
    const std::string text = numbered("line", 0, 1000);
    disk.fill();
    testing::internal::CaptureStderr();
    size_t kept = 1;
    EXPECT_FALSE(store.append(7, text, false, &kept));
    EXPECT_EQ(kept, 0u) << "a page-aligned file on a full disk takes nothing";
    size_t keptAgain = 1;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(store.append(7, text, false, &keptAgain)) << "nothing fits any more";
        EXPECT_EQ(keptAgain, 0u);
    }
    disk.free();
    const std::string before = readFile(file(7));
    EXPECT_EQ(before.size(), 4096u);
    EXPECT_TRUE(store.append(7, text));
    EXPECT_EQ(this->text(7), before + text) << "the text, once, after the lines that were there";
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("writing again in " + dir + "; 4 write attempt(s) had failed meanwhile"),
              std::string::npos)
            << log;
}

// A piece that ends mid-line (a run killed while writing it) is cut back to its last
// whole line before anything is appended to it, whether or not the text is a resumed one,
// and the cut is said once.
TEST_F(Store, PieceEndingMidLineIsCutBeforeAnAppend) {
    std::ofstream(file(9), std::ios::binary) << "old 1\nold 2\nol";
    open();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(store.append(9, "new 1\n"));
    ASSERT_TRUE(store.append(9, "new 2\n"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(file(9)), "old 1\nold 2\nnew 1\nnew 2\n");
    EXPECT_NE(log.find(kesu::cameraLogFileName(9) +
                       " ended in the middle of a line: cut back to its last whole line, 2 bytes"),
              std::string::npos)
            << log;
    EXPECT_EQ(log.find("ended in the middle"), log.rfind("ended in the middle")) << log;
}

// A text whose last line has no line feed (its process ended mid-line) is saved with one,
// so that the next text starts on a line of its own.
TEST_F(Store, EndedLineGetsItsLineFeed) {
    open();
    size_t kept = 0;
    ASSERT_TRUE(store.append(9, "a 1\na 2 cut", false, &kept, true));
    EXPECT_EQ(kept, 12u);
    ASSERT_TRUE(store.append(9, "b 1\n"));
    EXPECT_EQ(readFile(file(9)), "a 1\na 2 cut\nb 1\n");
}

// The text of a buffer of an earlier run, taken back after that run was killed part way
// through saving it: what the file already ends with is not written again, and a line the
// kill cut off is written whole. Every line of the file stands once.
struct ResumeCase {
    const char* name;
    const char* before;  // the file as the killed run left it
    const char* text;    // the buffer's text handed back
    const char* after;   // the file once the text is saved
};

void PrintTo(const ResumeCase& c, std::ostream* out) {
    *out << c.name;
}

class StoreResume : public Store, public testing::WithParamInterface<ResumeCase> {};

TEST_P(StoreResume, SavesEachLineOnce) {
    const ResumeCase& c = GetParam();
    {
        std::ofstream out(file(9), std::ios::binary);
        out << c.before;
    }
    open();
    EXPECT_TRUE(store.append(9, c.text, true));
    EXPECT_EQ(readFile(file(9)), c.after);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, StoreResume,
        testing::Values(ResumeCase{"nothingSavedYet", "old 1\nold 2\n", "a 1\na 2\na 3\n",
                                   "old 1\nold 2\na 1\na 2\na 3\n"},
                        ResumeCase{"partSaved", "old 1\na 1\na 2\n", "a 1\na 2\na 3\n",
                                   "old 1\na 1\na 2\na 3\n"},
                        ResumeCase{"allSaved", "old 1\na 1\na 2\na 3\n", "a 1\na 2\na 3\n",
                                   "old 1\na 1\na 2\na 3\n"},
                        ResumeCase{"cutMidLine", "old 1\na 1\na 2\na", "a 1\na 2\na 3\n",
                                   "old 1\na 1\na 2\na 3\n"},
                        ResumeCase{"cutInItsFirstLine", "old 1\na", "a 1\na 2\n",
                                   "old 1\na 1\na 2\n"},
                        ResumeCase{"onlyWholeLinesMatch", "old 1\nxa 2\n", "a 2\na 3\n",
                                   "old 1\nxa 2\na 2\na 3\n"},
                        ResumeCase{"emptyFile", "", "a 1\n", "a 1\n"}),
        [](const testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

// ---- Appends of many processes at once ----

// The value of `key` in an events record line, or "".
std::string fieldOf(const std::string& record, const std::string& key) {
    const std::string at = " " + key + "=";
    const size_t start = record.find(at);
    if (start == std::string::npos) return "";
    const size_t from = start + at.size();
    return record.substr(from, record.find(' ', from) - from);
}

// Many processes append at once into a folder over its limit, with fewer files kept open
// than processes: every line is either in its process's pieces, whole and in order, or
// counted in the record of a removed piece; none is lost, doubled or torn, and none lands
// in another process's file. Some processes end halfway and go on under the same pid.
TEST_F(Store, ManyProcessesAtOnceUnderTheLimitKeepOrCountEveryLine) {
    constexpr int kProcesses = 24;
    // Every eighth process writes many lines in long writes, which the others' opens and
    // closes overtake; the others write small batches.
    const auto linesOf = [](int p) { return p % 8 == 0 ? 60'000 : 6'000; };
    const auto batchOf = [](int p) { return p % 8 == 0 ? 20'000 : 20; };
    const std::string eventsDir = dir + "-events";
    ASSERT_EQ(mkdir(eventsDir.c_str(), 0700), 0);
    openEventsFile(eventsDir, "stress");
    // A descriptor limit that keeps 10 files open, set only while the store reads it.
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = 40;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    open(1 << 20);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(store.maxOpenFiles(), 10u);

    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int p = 0; p < kProcesses; ++p) {
        writers.emplace_back([&, p] {
            const pid_t pid = 200'001 + p;
            const std::string label = "p" + std::to_string(p);
            const int batches = linesOf(p) / batchOf(p);
            for (int b = 0; b < batches; ++b) {
                if (!store.append(pid,
                                  numbered(label.c_str(), b * batchOf(p), (b + 1) * batchOf(p))))
                    ++failed;
                if (p % 4 == 1 && b == batches / 2) store.processEnded(pid);
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    store.settle();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(store.totalBytes(), 1u << 20);

    // What the removals recorded, per pid.
    std::map<int64_t, uint64_t> removedLines;
    for (const char* name : {kesu::kOldEventsFileName, kesu::kEventsFileName}) {
        std::istringstream records(readFile(eventsDir + "/" + name));
        for (std::string record; std::getline(records, record);) {
            if (fieldOf(record, "event") != kesu::event::kRemoved) continue;
            ASSERT_NE(fieldOf(record, "lines"), "") << "a removed piece unread: " << record;
            removedLines[std::stoll(fieldOf(record, "pid"))] +=
                    std::stoull(fieldOf(record, "lines"));
        }
    }
    ASSERT_FALSE(removedLines.empty()) << "the limit removed nothing";
    for (int p = 0; p < kProcesses; ++p) {
        SCOPED_TRACE("process " + std::to_string(p));
        const pid_t pid = 200'001 + p;
        const std::string prefix = "p" + std::to_string(p) + " ";
        std::istringstream kept(text(pid));
        uint64_t lines = 0;
        int last = -1;
        for (std::string line; std::getline(kept, line); ++lines) {
            ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << "not its line: " << line;
            const size_t end = line.find(' ', prefix.size());
            ASSERT_EQ(line.substr(end), " of the text") << "torn: " << line;
            const int number = std::stoi(line.substr(prefix.size(), end - prefix.size()));
            ASSERT_GT(number, last) << "doubled or out of order";
            last = number;
        }
        EXPECT_EQ(lines + removedLines[pid], static_cast<uint64_t>(linesOf(p)))
                << "kept " << lines << ", removed " << removedLines[pid];
    }
}

}  // namespace
}  // namespace cameralogd
