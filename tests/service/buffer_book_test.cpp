// cameralogd's buffer book: early saves of a busy process's buffer, the record of each
// buffer's holder before a hand-out or a recycle is answered, and which earlier run's
// buffers it takes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "buffer_book.h"
#include "fixtures/full_disk.h"
#include "fixtures/test_env.h"
#include "kesu/camera_log_files.h"
#include "log_store.h"
#include "shared_buffer.h"
#include "state_file.h"

namespace cameralogd {
namespace {

using kesu::test::deviceDir;
using kesu::test::readFile;

// One camera process (this one) exchanging buffers with a book whose store and state
// record live in the test's folder. Nothing calls flush(): text reaches the file only by
// hand-backs and early flushes.
class Book : public testing::Test {
  protected:
    void SetUp() override {
        SharedBuffer::setInstance("test-run-1");
        // A folder of its own: the cases may run in one process.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            if (c == '/') c = '-';
        }
        dir = deviceDir() + "/" + name;
        logDir = dir + "/logs";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
        stateFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(stateFd, 0);
        options.bufferSize = 4096;
        book = startBook(&store);
    }
    void TearDown() override {
        book.reset();
        if (stateFd >= 0) close(stateFd);
    }
    static FileKey keyOf(const CameraLogBuffer& buffer) {
        FileKey key;
        EXPECT_TRUE(!buffer.fds.empty() && fileKeyOf(buffer.fds[0].get(), &key));
        return key;
    }
    std::unique_ptr<BufferBook> startBook(LogStore* into) {
        std::string error;
        EXPECT_TRUE(into->open(logDir, 1 << 20, &error)) << error;
        auto started = std::make_unique<BufferBook>(options, into, stateFd, "book.state");
        started->start();
        started->keepRecord();
        return started;
    }
    CameraLogBuffer get() {
        CameraLogBuffer out;
        EXPECT_EQ(book->handOut(me, &out), Refusal::kNone);
        EXPECT_EQ(out.fds.size(), 1u);
        return out;
    }
    void handBack(const CameraLogBuffer& buffer) {
        std::string why;
        EXPECT_EQ(book->takeBack(me, buffer, &why), Refusal::kNone) << why;
    }
    // Writes "LABEL <i>" lines from..to-1 into the buffer at *offset, as a holder does.
    static std::string write(const CameraLogBuffer& buffer, int* offset, const char* label,
                             int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i)
            text += std::string(label) + " " + std::to_string(i) + "\n";
        EXPECT_EQ(pwrite(buffer.fds[0].get(), text.data(), text.size(), *offset),
                  static_cast<ssize_t>(text.size()));
        *offset += static_cast<int>(text.size());
        return text;
    }
    std::string file() const { return readFile(logDir + "/" + kesu::cameraLogFileName(getpid())); }
    std::string statePath() const { return dir + "/book.state"; }
    // The bytes the state record counts as saved of `key`'s buffer; -1 when it is not there.
    int savedInRecord(const FileKey& key) const {
        SavedParts parts;
        std::string error;
        if (!parseState(readFile(statePath()), &parts, &error) || parts.count(key) == 0) return -1;
        return parts[key].saved;
    }
    static bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Starts the book afresh on a folder that is a small tmpfs, which the test can fill.
    bool onSmallDisk(kesu::test::FullDisk& disk) {
        book.reset();
        logDir = dir + "/disk";
        if (mkdir(logDir.c_str(), 0700) != 0 || !disk.mount(logDir, 256 << 10)) return false;
        next = std::make_unique<LogStore>();
        book = startBook(next.get());
        return true;
    }
    // What a SIGKILL leaves: the file and the record as they are now, then a new run.
    void killAndRestart() {
        const std::string keptFile = file();
        const std::string keptState = readFile(statePath());
        book.reset();
        std::ofstream(logDir + "/" + kesu::cameraLogFileName(getpid()), std::ios::binary)
                << keptFile;
        std::ofstream(statePath(), std::ios::binary) << keptState;
        SharedBuffer::setInstance("test-run-" + std::to_string(++run));
        next = std::make_unique<LogStore>();
        book = startBook(next.get());
    }

    Options options;
    LogStore store;
    std::unique_ptr<LogStore> next;  // of the run after a kill
    int run = 1;
    std::unique_ptr<BufferBook> book;
    std::string dir;
    std::string logDir;
    int stateFd = -1;
    const Caller me{getpid(), [] { return -1; }};
};

// After an exchange the next buffer's whole lines reach the file while it is still held;
// its hand-back saves the rest, each line once and in order. The next buffer is zero.
TEST_F(Book, BusyBufferIsSavedEarlyOnceAndInOrder) {
    const CameraLogBuffer first = get();
    int offset = 0;
    std::string expected = write(first, &offset, "a", 0, 10);
    handBack(first);
    EXPECT_EQ(file(), expected) << "answered once saved";

    const CameraLogBuffer second = get();
    char head[64] = {1};
    ASSERT_EQ(pread(second.fds[0].get(), head, sizeof(head), 0), 64);
    EXPECT_EQ(std::string(head, sizeof(head)), std::string(sizeof(head), '\0'));
    offset = 0;
    // Enough whole lines for an early flush (a sixteenth of this small buffer).
    expected += write(second, &offset, "b", 0, 300);
    EXPECT_EQ(pwrite(second.fds[0].get(), "b 300 unfinish", 14, offset), 14);
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return file() == expected; }))
            << "early flush of whole lines; file: " << file();
    expected += write(second, &offset, "b", 300, 310);
    handBack(second);
    EXPECT_EQ(file(), expected);
}

// A service killed while early flushes run leaves a file that holds more of a buffer than
// its record says. The next run, given the buffer back, saves only what the file lacks.
TEST_F(Book, NextRunAfterAKillDuringEarlyFlushesSavesEachLineOnce) {
    const CameraLogBuffer first = get();
    int offset = 0;
    std::string expected = write(first, &offset, "a", 0, 3);
    handBack(first);
    const CameraLogBuffer held = get();
    offset = 0;
    expected += write(held, &offset, "b", 0, 5);
    const int recorded = offset;
    const FileKey heldKey = keyOf(held);
    book->flush();
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return savedInRecord(heldKey) > 0; }));
    expected += write(held, &offset, "b", 5, 300);  // enough for an early flush
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return file() == expected; }));
    EXPECT_EQ(savedInRecord(heldKey), recorded) << "no record per early flush";

    killAndRestart();
    expected += write(held, &offset, "b", 300, 305);
    handBack(held);
    EXPECT_EQ(file(), expected);
}

// A hand-back that arrives once the stop has begun (its holder still writes) is saved:
// the stop saved the buffer's whole lines, the hand-back the rest with the cut-off last
// line ended, each byte once, and it is answered as saved, so that the library copies
// nothing to the main log. The record then names the buffer no more.
TEST_F(Book, HandBackDuringTheStopIsSavedAndAnsweredSaved) {
    const CameraLogBuffer held = get();
    int offset = 0;
    std::string expected = write(held, &offset, "a", 0, 50);
    ASSERT_EQ(pwrite(held.fds[0].get(), "a cut", 5, offset), 5);
    expected += "a cut\n";
    EXPECT_EQ(book->stop(), 1u);
    EXPECT_EQ(file(), expected.substr(0, expected.size() - 6)) << "the stop saves whole lines";
    EXPECT_GT(savedInRecord(keyOf(held)), 0);
    std::string why;
    EXPECT_EQ(book->takeBack(me, held, &why), Refusal::kNone) << why;
    EXPECT_EQ(file(), expected);
    EXPECT_EQ(savedInRecord(keyOf(held)), -1);
    // Offered again (its answer lost): not saved twice.
    EXPECT_NE(book->takeBack(me, held, &why), Refusal::kNone);
    EXPECT_EQ(file(), expected);
}

// A handed-back buffer is recycled with the same memory file: before its next life begins,
// the record says that nothing of it is saved, or a run killed in that life would skip as
// many bytes of the new text as the last life had saved.
TEST_F(Book, RecycledBufferIsRecordedEmptyBeforeItsNextLife) {
    const CameraLogBuffer first = get();
    const FileKey key = keyOf(first);
    int offset = 0;
    std::string expected = write(first, &offset, "a", 0, 20);
    book->flush();
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return savedInRecord(key) > 0; }));
    handBack(first);
    EXPECT_EQ(savedInRecord(key), 0) << "answered before the record forgot the old life";

    // The same memory file comes back to this process once it is zeroed.
    CameraLogBuffer again;
    for (int i = 0; i < 20 && !(!again.fds.empty() && keyOf(again) == key); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        again = get();
    }
    ASSERT_TRUE(keyOf(again) == key) << "the buffer was not recycled";
    offset = 0;
    expected += write(again, &offset, "b", 0, 5);
    killAndRestart();
    handBack(again);
    EXPECT_EQ(file(), expected);
}

// Hand-outs to many processes at once may share one write of the record, but each is
// answered only once its own entry is in the record on disk.
TEST_F(Book, HandOutsAtOnceAreEachInTheRecordWhenAnswered) {
    constexpr int kThreads = 12;
    constexpr int kEach = 5;
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Caller caller{static_cast<pid_t>(500'000 + t), [] { return -1; }};
            for (int i = 0; i < kEach; ++i) {
                CameraLogBuffer out;
                if (book->handOut(caller, &out) != Refusal::kNone || savedInRecord(keyOf(out)) != 0)
                    ++missing;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(missing.load(), 0);
}

// A hand-out is answered only once its record is written: a run after a kill would refuse
// an unrecorded buffer's hand-back. While the record cannot be written, requests are
// refused (one line for the episode) and the held buffer is still saved; once it can,
// buffers are handed out again.
TEST_F(Book, HandOutIsRefusedWhileItsRecordCannotBeWritten) {
    const CameraLogBuffer first = get();
    int offset = 0;
    std::string expected = write(first, &offset, "a", 0, 10);
    // The record is written to a temporary file first: a folder in its place fails it.
    const std::string blocker = statePath() + ".tmp";
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        CameraLogBuffer out;
        const Refusal answer = book->handOut(me, &out);
        if (answer == Refusal::kNone) {
            // The held buffer came back recycled, and the record names it with this holder
            // already: that hand-out needs no new record. Any other is refused.
            EXPECT_EQ(keyOf(out), keyOf(first)) << i;
            EXPECT_EQ(savedInRecord(keyOf(out)), 0) << i;
            handBack(out);
            continue;
        }
        EXPECT_EQ(answer, Refusal::kNoBuffer) << i;
        EXPECT_TRUE(out.fds.empty());
    }
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    const CameraLogBuffer next = get();
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return file() == expected; }))
            << "the buffer held at the request is saved";
    EXPECT_GE(savedInRecord(keyOf(next)), 0) << "recorded before it was handed out";

    offset = 0;
    expected += write(next, &offset, "b", 0, 5);
    killAndRestart();
    handBack(next);
    EXPECT_EQ(file(), expected);
    const std::string log = testing::internal::GetCapturedStderr();
    size_t refusals = 0;
    for (size_t at = log.find("no buffer for pid"); at != std::string::npos;
         at = log.find("no buffer for pid", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 1u) << log;
    EXPECT_NE(log.find("handed out again, after "), std::string::npos) << log;
}

// A process that keeps offering a buffer that is refused gets one line for it; the rest
// are summed up, at the latest when the service stops.
TEST_F(Book, RefusedHandBacksOfAProcessAreOneLineAndASummary) {
    testing::internal::CaptureStderr();
    CameraLogBuffer unknown;
    unknown.bufferId = 12345;
    unknown.size = 4096;
    for (int i = 0; i < 200; ++i) {
        std::string why;
        EXPECT_NE(book->takeBack(me, unknown, &why), Refusal::kNone);
    }
    book.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    size_t full = 0;
    for (size_t at = log.find("refused a hand-back"); at != std::string::npos;
         at = log.find("refused a hand-back", at + 1)) {
        ++full;
    }
    EXPECT_EQ(full, 1u) << log;
    EXPECT_NE(log.find("refused 199 more hand-back(s) from pid " + std::to_string(getpid()) +
                       " (no such buffer) in the last"),
              std::string::npos)
            << log;
}

// A hand-back answered as saved whose answer the caller never got is offered again: it is
// refused as saved already (whether this run handed it out or an earlier one), nothing is
// saved twice, and the caller's next buffer is taken back as usual.
TEST_F(Book, SavedBufferOfferedAgainIsRefusedAsSavedAlready) {
    for (const bool earlierRun : {false, true}) {
        SCOPED_TRACE(earlierRun ? "an earlier run's buffer" : "this run's buffer");
        const CameraLogBuffer offered = get();
        int offset = 0;
        std::string expected = file() + write(offered, &offset, "a", 0, 10);
        if (earlierRun) {
            killAndRestart();
            expected += write(offered, &offset, "a", 10, 20);
        }
        handBack(offered);
        EXPECT_EQ(file(), expected);
        std::string why;
        EXPECT_EQ(book->takeBack(me, offered, &why), Refusal::kNotHeld);
        EXPECT_EQ(why, "that buffer was taken back already; its text is saved");
        EXPECT_EQ(file(), expected) << "saved twice";

        const CameraLogBuffer next = get();
        offset = 0;
        expected += write(next, &offset, "b", 0, 5);
        handBack(next);
        EXPECT_EQ(file(), expected);
        // Only the last one answered counts: the one before is no longer known.
        EXPECT_EQ(book->takeBack(me, offered, &why), Refusal::kNotHeld);
        EXPECT_EQ(why, earlierRun ? "that buffer was taken back already" : "no such buffer");
    }
}

// A process that ended while its text could not be written (a full disk): its buffer is
// kept and saved once writing works again, not dropped.
TEST_F(Book, FinishedBufferThatCannotBeWrittenIsSavedLater) {
    kesu::test::FullDisk disk;
    if (!onSmallDisk(disk)) GTEST_SKIP() << "cannot mount a tmpfs here";
    // A page-aligned file: a full disk takes not one more byte.
    std::string expected(4095, 'o');
    expected += '\n';
    std::ofstream(logDir + "/" + kesu::cameraLogFileName(getpid()), std::ios::binary) << expected;
    const CameraLogBuffer held = get();
    int offset = 0;
    expected += write(held, &offset, "a", 0, 50);
    disk.fill();
    testing::internal::CaptureStderr();
    book->processEnded(getpid(), nullptr);  // its client has no pidfd
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(file().size(), 4096u);
    disk.free();
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return file() == expected; })) << file();
    book.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("could not be written yet; kept to be saved"), std::string::npos) << log;
    EXPECT_EQ(log.find("are lost"), std::string::npos) << log;
}

// Processes exchanging buffers at once, each while the writer saves its held buffer early:
// their saves run side by side, and each process's file holds its lines once and in order.
TEST_F(Book, ProcessesSavingAtOnceEachKeepTheirOrder) {
    constexpr int kProcesses = 4;
    constexpr int kRounds = 60;
    // Callers with pids of live processes: this one and children that wait to be killed.
    std::vector<pid_t> pids = {getpid()};
    for (int i = 1; i < kProcesses; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        pids.push_back(child);
    }
    std::vector<std::string> expected(kProcesses);
    std::vector<std::thread> holders;
    for (int p = 0; p < kProcesses; ++p) {
        holders.emplace_back([&, p] {
            const Caller caller{pids[p], [] { return -1; }};
            const std::string label = "p" + std::to_string(p);
            int line = 0;
            for (int round = 0; round < kRounds; ++round) {
                CameraLogBuffer buffer;
                ASSERT_EQ(book->handOut(caller, &buffer), Refusal::kNone);
                int offset = 0;
                // In three parts, the first ones long enough for an early flush.
                for (int part = 0; part < 3; ++part) {
                    expected[p] += write(buffer, &offset, label.c_str(), line, line + 60);
                    line += 60;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::string why;
                ASSERT_EQ(book->takeBack(caller, buffer, &why), Refusal::kNone) << why;
            }
        });
    }
    for (std::thread& holder : holders)
        holder.join();
    for (int p = 0; p < kProcesses; ++p) {
        EXPECT_EQ(readFile(logDir + "/" + kesu::cameraLogFileName(pids[p])), expected[p])
                << "process " << p;
    }
    for (size_t i = 1; i < pids.size(); ++i) {
        kill(pids[i], SIGKILL);
        waitpid(pids[i], nullptr, 0);
    }
}

// A kept text goes before any newer text of the same pid (here a later process that got
// the pid), even when that newer text's hand-back comes before the writer's next retry.
TEST_F(Book, KeptTextIsSavedBeforeNewerTextOfItsPid) {
    kesu::test::FullDisk disk;
    if (!onSmallDisk(disk)) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string expected(4095, 'o');
    expected += '\n';
    std::ofstream(logDir + "/" + kesu::cameraLogFileName(getpid()), std::ios::binary) << expected;
    const CameraLogBuffer first = get();
    int offset = 0;
    expected += write(first, &offset, "old", 0, 50);
    disk.fill();
    // The daemon's log goes to a file for a while: the writer says when it kept the text.
    const std::string logPath = dir + "/stderr";
    const int savedErr = dup(STDERR_FILENO);
    const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(logFd, 0);
    dup2(logFd, STDERR_FILENO);
    close(logFd);
    book->processEnded(getpid(), nullptr);
    const bool kept = within(std::chrono::seconds(10), [&] {
        return readFile(logPath).find("kept to be saved") != std::string::npos;
    });
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    ASSERT_TRUE(kept) << readFile(logPath);
    // The pid's next life writes and hands back as soon as there is room again.
    const CameraLogBuffer second = get();
    offset = 0;
    expected += write(second, &offset, "new", 0, 50);
    disk.free();
    handBack(second);
    EXPECT_EQ(file(), expected) << "the kept text first, once";
}

// An earlier run's buffer is known by its memory file: its id may be one that this run
// gave to a buffer of its own, held by another process or by the holder itself.
struct CollisionCase {
    const char* name;
    bool otherProcess;  // the new run's buffer with the same id is another process's
};

void PrintTo(const CollisionCase& c, std::ostream* out) {
    *out << c.name;
}

class BookCollision : public Book, public testing::WithParamInterface<CollisionCase> {};

TEST_P(BookCollision, EarlierRunsBufferIsTakenBackWhateverItsId) {
    const CameraLogBuffer earlier = get();
    int offset = 0;
    std::string expected = write(earlier, &offset, "old", 0, 10);
    killAndRestart();
    expected += write(earlier, &offset, "old", 10, 20);

    pid_t other = -1;
    Caller otherCaller = me;
    if (GetParam().otherProcess) {
        other = fork();
        if (other == 0) {
            pause();
            _exit(0);
        }
        ASSERT_GT(other, 0);
        otherCaller = Caller{other, [] { return -1; }};
    }
    CameraLogBuffer current;
    EXPECT_EQ(book->handOut(otherCaller, &current), Refusal::kNone);
    ASSERT_EQ(current.bufferId, earlier.bufferId) << "each run numbers its buffers alike";
    int currentOffset = 0;
    const std::string currentText = write(current, &currentOffset, "new", 0, 3);

    handBack(earlier);
    EXPECT_EQ(file(), expected);
    if (other > 0) {
        std::string why;
        EXPECT_EQ(book->takeBack(otherCaller, current, &why), Refusal::kNone) << why;
        EXPECT_EQ(readFile(logDir + "/" + kesu::cameraLogFileName(other)), currentText);
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    } else {
        handBack(current);
        EXPECT_EQ(file(), expected + currentText) << "the new buffer stayed held";
    }
}

INSTANTIATE_TEST_SUITE_P(Ids, BookCollision,
                         testing::Values(CollisionCase{"heldByAnotherProcess", true},
                                         CollisionCase{"heldByTheHolder", false}),
                         [](const testing::TestParamInfo<CollisionCase>& info) {
                             return info.param.name;
                         });

// A buffer of this run that another process hands back, by its id and a descriptor of its
// memory file, is refused; its holder's own hand-back then saves its text once.
TEST_F(Book, BufferTakenFromItsHolderIsRefused) {
    const CameraLogBuffer held = get();
    int offset = 0;
    const std::string text = write(held, &offset, "mine", 0, 10);
    const pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(other, 0);
    const Caller taker{other, [] { return -1; }};
    std::string why;
    EXPECT_EQ(book->takeBack(taker, held, &why), Refusal::kNotHolder);
    EXPECT_EQ(why, "another process holds it");
    // Under an id of its own, the descriptor is not believed: the taker saves its own text.
    CameraLogBuffer own;
    ASSERT_EQ(book->handOut(taker, &own), Refusal::kNone);
    CameraLogBuffer forged;
    forged.bufferId = own.bufferId;
    forged.size = held.size;
    forged.fds.emplace_back(dup(held.fds[0].get()));
    EXPECT_EQ(book->takeBack(taker, forged, &why), Refusal::kNone) << why;
    EXPECT_EQ(readFile(logDir + "/" + kesu::cameraLogFileName(other)), "");
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    handBack(held);
    EXPECT_EQ(file(), text);
}

// An earlier run's buffer is taken back only as the record has it: from the process it was
// handed to (pid and start time) and at the size it was handed out at. Anything else is
// refused and saves nothing.
struct RecordCase {
    const char* name;
    int field;  // of the buffer's line in the record to change: 2 pid, 3 start time, 5 size;
                // -1: the line is removed
    Refusal refusal;
};

void PrintTo(const RecordCase& c, std::ostream* out) {
    *out << c.name;
}

class BookAdoption : public Book, public testing::WithParamInterface<RecordCase> {};

TEST_P(BookAdoption, OnlyTheRecordedHolderAtTheRecordedSize) {
    const CameraLogBuffer earlier = get();
    int offset = 0;
    const std::string saved = write(earlier, &offset, "old", 0, 10);
    book.reset();  // a stop: it saves the lines and records how much, with holder and size
    ASSERT_EQ(file(), saved);
    write(earlier, &offset, "old", 10, 20);

    const std::string key =
            std::to_string(keyOf(earlier).dev) + " " + std::to_string(keyOf(earlier).ino) + " ";
    std::istringstream lines(readFile(statePath()));
    std::string edited;
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key, 0) == 0) {
            found = true;
            if (GetParam().field < 0) continue;
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            ASSERT_EQ(w.size(), 6u) << line;
            std::string& word = w[static_cast<size_t>(GetParam().field)];
            // Another pid is one that runs (the test's parent): only the holder may hand back.
            word = GetParam().field == 2 ? std::to_string(getppid())
                                         : std::to_string(std::stoull(word) + 1);
            line = w[0];
            for (size_t i = 1; i < w.size(); ++i)
                line += " " + w[i];
        }
        edited += line + "\n";
    }
    ASSERT_TRUE(found) << readFile(statePath());
    std::ofstream(statePath(), std::ios::binary) << edited;

    SharedBuffer::setInstance("test-run-2");
    next = std::make_unique<LogStore>();
    book = startBook(next.get());
    std::string why;
    EXPECT_EQ(book->takeBack(me, earlier, &why), GetParam().refusal) << why;
    EXPECT_EQ(file(), saved) << "nothing saved";
}

INSTANTIATE_TEST_SUITE_P(Records, BookAdoption,
                         testing::Values(RecordCase{"anotherStartTime", 3, Refusal::kNotHolder},
                                         RecordCase{"anotherPid", 2, Refusal::kNotHolder},
                                         RecordCase{"anotherSize", 5, Refusal::kNotHeld},
                                         RecordCase{"notInTheRecord", -1, Refusal::kNotHeld}),
                         [](const testing::TestParamInfo<RecordCase>& info) {
                             return info.param.name;
                         });

// Without early flushes (they would save the lines too), a flush of what is unsaved takes
// the held buffer's new whole lines only, and nothing when no byte was written past them.
class FollowedBook : public Book {
  protected:
    void SetUp() override {
        options.flushMs = 0;
        Book::SetUp();
    }
};

TEST_F(FollowedBook, FlushOfUnsavedTextTakesOnlyNewWholeLines) {
    const CameraLogBuffer held = get();
    EXPECT_FALSE(book->flushUnsaved()) << "nothing written";
    int offset = 0;
    std::string expected = write(held, &offset, "a", 0, 3);
    EXPECT_EQ(pwrite(held.fds[0].get(), "a 3 unfin", 9, offset), 9);
    EXPECT_TRUE(book->flushUnsaved());
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return file() == expected; }))
            << "file: " << file();
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
        return savedInRecord(keyOf(held)) == offset;
    })) << "the record follows the flush";
    // The line being written is text past the saved part, but no whole line yet.
    EXPECT_TRUE(book->flushUnsaved());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(file(), expected);
    EXPECT_EQ(pwrite(held.fds[0].get(), "ished\n", 6, offset + 9), 6);
    expected += "a 3 unfinished\n";
    offset += 15;
    expected += write(held, &offset, "a", 4, 6);
    handBack(held);
    EXPECT_EQ(file(), expected) << "each line once, in order";
}

}  // namespace
}  // namespace cameralogd
