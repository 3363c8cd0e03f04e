// liblog: dispatch from the print forms to the current logger, the loggable check, and
// the host main log's lines.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fixtures/test_env.h"

namespace {

using kesu::test::MainLogCapture;

// What a logger received, copied out of the message record.
struct Received {
    size_t structSize;
    int32_t buffer;
    int32_t priority;
    // The strings below hold "" for a null pointer, so this flag and textNull are what tell null
    // from empty.
    bool tagNull;
    std::string tag;
    // Kept as the bare pointer, so it may be read only while the caller's string lives. The tests
    // pass null or a literal.
    const char* file;
    uint32_t line;
    bool textNull;
    std::string text;
};

// Guards gReceived between recordingLogger and received(). The tests clear the vector without it,
// so no other thread may be logging at that moment.
std::mutex gReceivedMutex;
std::vector<Received> gReceived;

// Installed as the current logger by LogDispatch. It copies the tag and text because the record
// and its strings need not outlive the call; the initializers follow the field order of Received.
void recordingLogger(const __android_log_message* m) {
    std::lock_guard<std::mutex> lock(gReceivedMutex);
    gReceived.push_back({m->struct_size, m->buffer_id, m->priority, m->tag == nullptr,
                         m->tag != nullptr ? m->tag : "", m->file, m->line, m->message == nullptr,
                         m->message != nullptr ? m->message : ""});
}

// Returns a copy made under the lock, so a test can go through it while later messages are still
// being recorded.
std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(gReceivedMutex);
    return gReceived;
}

// The attribute makes the compiler check each caller's arguments against the format: parameter 3
// is the format and the values start at 4.
int vprintThrough(int prio, const char* tag, const char* fmt, ...)
        __attribute__((__format__(printf, 3, 4)));
// A va_list can only be made inside a variadic function, so this wrapper is what lets a test case
// reach __android_log_vprint with plain arguments.
int vprintThrough(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int result = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return result;
}

// The current logger records; the defaults come back afterwards.
class LogDispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        gReceived.clear();
        __android_log_set_logger(recordingLogger);
    }
    // The logger and the minimum priority belong to the whole process, so leaving them changed
    // would alter what later tests in the same run see.
    void TearDown() override {
        __android_log_set_logger(nullptr);
        __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
    }
};

TEST_F(LogDispatch, WriteAndPrintFormsBuildTheMessage) {
    struct Case {
        const char* name;
        std::function<int()> log;
        int32_t buffer;
        int32_t priority;
        const char* text;
    };
    // Each case expects exactly one record. "%05.1f" of 2.25 gives "002.2": 2.25 is exact in
    // binary, the tie rounds to the even digit, and zeros pad it to five characters. The write
    // forms take their text literally, so "%d" stays, and LOG_ID_DEFAULT arrives as LOG_ID_MAIN.
    const Case cases[] = {
            {"print", [] { return __android_log_print(ANDROID_LOG_INFO, "tg", "n=%d %s", 7, "x"); },
             LOG_ID_MAIN, ANDROID_LOG_INFO, "n=7 x"},
            {"vprint", [] { return vprintThrough(ANDROID_LOG_DEBUG, "tg", "%05.1f", 2.25); },
             LOG_ID_MAIN, ANDROID_LOG_DEBUG, "002.2"},
            {"write", [] { return __android_log_write(ANDROID_LOG_WARN, "tg", "as is %d"); },
             LOG_ID_MAIN, ANDROID_LOG_WARN, "as is %d"},
            {"buf_write",
             [] { return __android_log_buf_write(LOG_ID_RADIO, ANDROID_LOG_ERROR, "tg", "r"); },
             LOG_ID_RADIO, ANDROID_LOG_ERROR, "r"},
            {"buf_print",
             [] {
                 return __android_log_buf_print(LOG_ID_SYSTEM, ANDROID_LOG_FATAL, "tg", "s%c", '!');
             },
             LOG_ID_SYSTEM, ANDROID_LOG_FATAL, "s!"},
            {"buf_print default buffer",
             [] { return __android_log_buf_print(LOG_ID_DEFAULT, ANDROID_LOG_VERBOSE, "tg", "d"); },
             LOG_ID_MAIN, ANDROID_LOG_VERBOSE, "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gReceived.clear();
        // 1 is the result for a message that was passed on; MinimumPriorityDecidesWhatIsLoggable
        // checks the 0 for a dropped one.
        EXPECT_EQ(c.log(), 1);
        auto got = received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].structSize, sizeof(__android_log_message));
        EXPECT_EQ(got[0].buffer, c.buffer);
        EXPECT_EQ(got[0].priority, c.priority);
        EXPECT_EQ(got[0].tag, "tg");
        EXPECT_EQ(got[0].file, nullptr);
        EXPECT_EQ(got[0].line, 0u);
        EXPECT_EQ(got[0].text, c.text);
    }
}

TEST_F(LogDispatch, PrintCutsTextAt1023Bytes) {
    const std::string longText(3000, 'q');
    __android_log_print(ANDROID_LOG_INFO, "cut", "%s<end>", longText.c_str());
    // The write forms format nothing, so they cut nothing.
    __android_log_write(ANDROID_LOG_INFO, "cut", longText.c_str());
    auto got = received();
    ASSERT_EQ(got.size(), 2u);
    // Of the 3005 formatted bytes the first 1023 remain, so "<end>" is lost as well. Together with
    // the terminator that makes 1024.
    EXPECT_EQ(got[0].text, longText.substr(0, 1023));
    EXPECT_EQ(got[1].text, longText);
}

TEST_F(LogDispatch, NullTextFormatAndTagAreSafe) {
    // volatile hides the null from the compiler, which could otherwise diagnose these calls or
    // optimize on the known value.
    const char* volatile noText = nullptr;
    EXPECT_EQ(__android_log_write(ANDROID_LOG_INFO, "t", noText), 1);
    EXPECT_EQ(__android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_INFO, nullptr, noText), 1);
    // A null format on purpose: the one place where a non-literal format is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    EXPECT_EQ(__android_log_print(ANDROID_LOG_INFO, "t", noText), 1);
#pragma GCC diagnostic pop
    // A null record is dropped without reaching the logger, which is why four calls leave only
    // three records.
    __android_log_write_log_message(nullptr);
    auto got = received();
    ASSERT_EQ(got.size(), 3u);
    for (const Received& r : got) {
        // A null text reaches the logger as an empty string, whereas a null tag is handed on as
        // null, as the check after the loop shows. A logger therefore has to cope with a null tag.
        EXPECT_FALSE(r.textNull);
        EXPECT_EQ(r.text, "");
    }
    EXPECT_TRUE(got[1].tagNull);
}

TEST_F(LogDispatch, WriteLogMessageMapsTheDefaultBufferToMain) {
    __android_log_message msg = {sizeof msg, LOG_ID_DEFAULT, ANDROID_LOG_INFO, "t", "f.cpp", 12,
                                 "m"};
    __android_log_write_log_message(&msg);
    // The mapping is written into the caller's own record, not into a copy, so the record must be
    // writable and its buffer_id may differ after the call.
    EXPECT_EQ(msg.buffer_id, LOG_ID_MAIN);
    msg.buffer_id = LOG_ID_CRASH;
    __android_log_write_log_message(&msg);
    auto got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].buffer, LOG_ID_MAIN);
    EXPECT_EQ(got[1].buffer, LOG_ID_CRASH);
    // A record given by the caller reaches the logger as it is.
    EXPECT_STREQ(got[1].file, "f.cpp");
    EXPECT_EQ(got[1].line, 12u);
}

TEST_F(LogDispatch, MinimumPriorityDecidesWhatIsLoggable) {
    struct Case {
        int32_t minimum;
        int prio;
        int defaultPrio;
        int loggable;
    };
    // With the minimum at DEFAULT the caller's defaultPrio is the threshold; once a minimum is set
    // it replaces defaultPrio, whether it is higher or lower. So ERROR passes a WARN minimum
    // although the caller's default is FATAL. The threshold itself is loggable.
    const Case cases[] = {
            {ANDROID_LOG_DEFAULT, ANDROID_LOG_VERBOSE, ANDROID_LOG_VERBOSE, 1},
            {ANDROID_LOG_DEFAULT, ANDROID_LOG_DEFAULT, ANDROID_LOG_VERBOSE, 0},
            {ANDROID_LOG_DEFAULT, ANDROID_LOG_INFO, ANDROID_LOG_WARN, 0},
            {ANDROID_LOG_DEFAULT, ANDROID_LOG_WARN, ANDROID_LOG_WARN, 1},
            {ANDROID_LOG_WARN, ANDROID_LOG_INFO, ANDROID_LOG_VERBOSE, 0},
            {ANDROID_LOG_WARN, ANDROID_LOG_WARN, ANDROID_LOG_VERBOSE, 1},
            {ANDROID_LOG_WARN, ANDROID_LOG_ERROR, ANDROID_LOG_FATAL, 1},  // the minimum wins
            {ANDROID_LOG_SILENT, ANDROID_LOG_FATAL, ANDROID_LOG_VERBOSE, 0},
    };
    // The setter returns the value it replaces, so each round checks the minimum left by the round
    // before. The first expects DEFAULT, the state TearDown restores.
    int32_t previous = ANDROID_LOG_DEFAULT;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minimum << " " << c.prio << " " << c.defaultPrio);
        EXPECT_EQ(__android_log_set_minimum_priority(c.minimum), previous);
        previous = c.minimum;
        EXPECT_EQ(__android_log_get_minimum_priority(), c.minimum);
        EXPECT_EQ(__android_log_is_loggable(c.prio, "t", c.defaultPrio), c.loggable);
        // The _len form takes the tag's length as an argument, here 1 for "t", and must agree with
        // the plain form.
        EXPECT_EQ(__android_log_is_loggable_len(c.prio, "t", 1, c.defaultPrio), c.loggable);
    }

    // The print forms and the dispatch drop what is not loggable.
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    gReceived.clear();
    EXPECT_EQ(__android_log_print(ANDROID_LOG_INFO, "t", "dropped"), 0);
    EXPECT_EQ(__android_log_write(ANDROID_LOG_INFO, "t", "dropped"), 0);
    __android_log_message msg = {sizeof msg, LOG_ID_MAIN, ANDROID_LOG_INFO, "t", nullptr, 0, "d"};
    // This call returns nothing, so only its absence from the recorder shows that it was dropped.
    __android_log_write_log_message(&msg);
    EXPECT_EQ(__android_log_print(ANDROID_LOG_WARN, "t", "kept"), 1);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "kept");
}

TEST_F(LogDispatch, NullLoggerRestoresTheDefault) {
    MainLogCapture log;
    __android_log_write(ANDROID_LOG_INFO, "t", "to the recorder");
    __android_log_set_logger(nullptr);
    __android_log_write(ANDROID_LOG_INFO, "t", "to the main log");
    // Still 1 after two writes: the second went to the default logger alone. The capture in turn
    // holds only that second one, so the recorder did not forward the first.
    EXPECT_EQ(received().size(), 1u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"I t: to the main log"});
}

// ---- The host main log ----

std::vector<std::string> rawLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "MM-DD HH:MM:SS.uuuuuu  PID  TID P TAG: " of a line, or "" when it has none.
std::string prefixOf(const std::string& line, const std::string& tag) {
    size_t at = line.find(" " + tag + ": ");
    // The 3 covers the space before the tag and the ": " after it. For the tag "ml" the prefix
    // ends 5 characters past the match, just before the text.
    return at == std::string::npos ? std::string() : line.substr(0, at + tag.size() + 3);
}

// "MM-DD HH:MM" of the local time now.
std::string localMinute() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char out[32];
    strftime(out, sizeof out, "%m-%d %H:%M", &local);
    return out;
}

TEST(MainLog, LineHasTheThreadtimeLayout) {
    MainLogCapture log;
    const std::string before = localMinute();
    __android_log_write(ANDROID_LOG_INFO, "layout", "hello world");
    const std::string after = localMinute();
    const std::string text = log.text();

    // "MM-DD HH:MM:SS.uuuuuu" in local time, then "%5d %5d P TAG: text".
    const std::string stamp = "NN-NN NN:NN:NN.NNNNNN";
    ASSERT_GT(text.size(), stamp.size()) << text;
    for (size_t i = 0; i < stamp.size(); ++i) {
        if (stamp[i] == 'N') {
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(text[i]))) << text;
        } else {
            EXPECT_EQ(text[i], stamp[i]) << text;
        }
    }
    const std::string minute = text.substr(0, before.size());
    EXPECT_TRUE(minute == before || minute == after) << text << " at " << before;
    char rest[128];
    snprintf(rest, sizeof rest, " %5d %5d I layout: hello world\n", getpid(), gettid());
    EXPECT_EQ(text.substr(stamp.size()), rest);
}

TEST(MainLog, PriorityLetters) {
    // Only 2 to 8 have a letter. Values on either side of that range, negative and very large ones
    // included, must give '?', so no number may be used as an unchecked index.
    const std::map<int, char> letters = {{-1, '?'}, {0, '?'}, {1, '?'}, {2, 'V'},
                                         {3, 'D'},  {4, 'I'}, {5, 'W'}, {6, 'E'},
                                         {7, 'F'},  {8, 'S'}, {9, '?'}, {1000, '?'}};
    for (const auto& [priority, letter] : letters) {
        SCOPED_TRACE(priority);
        MainLogCapture log;
        __android_log_message msg = {sizeof msg, LOG_ID_MAIN, priority, "p", nullptr, 0, "x"};
        // Calling the logger directly goes past the loggable check, so even priorities such as -1
        // get as far as being written.
        __android_log_logd_logger(&msg);
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(1, letter) + " p: x"});
    }
}

TEST(MainLog, NullTagTextAndRecord) {
    MainLogCapture log;
    __android_log_message msg = {sizeof msg, LOG_ID_MAIN, ANDROID_LOG_WARN, nullptr,
                                 nullptr,    0,           nullptr};
    __android_log_logd_logger(&msg);
    __android_log_logd_logger(nullptr);
    __android_log_stderr_logger(nullptr);
    // The one line comes from the first call, with an empty tag and text around the ": ". The null
    // records given to both loggers write nothing.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"W : "});
}

TEST(MainLog, EachLineOfATextGetsThePrefix) {
    MainLogCapture log;
    __android_log_write(ANDROID_LOG_ERROR, "ml", "first\nsecond\n\nfourth\n");
    // The newline at the end closes the fourth line and starts no fifth, while the empty line in
    // the middle is still written with its prefix.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"E ml: first", "E ml: second", "E ml: ", "E ml: fourth"}));
    const auto lines = rawLines(log.text());
    ASSERT_EQ(lines.size(), 4u);
    const std::string prefix = prefixOf(lines[0], "ml");
    ASSERT_FALSE(prefix.empty());
    // rfind with position 0 matches only at the start. The prefix includes the milliseconds, so
    // all lines of one message must share a single time stamp and not read the clock again.
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
}

TEST(MainLog, OverLongTextIsCutAt8KiB) {
    MainLogCapture log;
    const std::string longText(20000, 'a');
    __android_log_write(ANDROID_LOG_INFO, "long", longText.c_str());
    const std::string text = log.text();
    ASSERT_EQ(text.size(), 8192u);
    EXPECT_EQ(text.back(), '\n');
    const std::string prefix = prefixOf(text, "long");
    ASSERT_FALSE(prefix.empty());
    // The limit counts the prefix and the final newline. With IDs of up to five digits the prefix
    // is 18 + 12 + 9 = 39 bytes, which leaves 8192 - 39 - 1 = 8152 letters.
    EXPECT_EQ(text.substr(prefix.size()), std::string(8192 - prefix.size() - 1, 'a') + "\n");

    // So are many short lines, whole lines first.
    log.clear();
    std::string manyLines;
    for (int i = 0; i < 2000; ++i)
        manyLines += "line\n";
    __android_log_write(ANDROID_LOG_INFO, "long", manyLines.c_str());
    const std::string many = log.text();
    // Whole lines need not fill the limit exactly: at 39 + 4 + 1 = 44 bytes each, 186 of them take
    // 8184 bytes and leave 8 over.
    EXPECT_LE(many.size(), 8192u);
    EXPECT_EQ(many.back(), '\n');
    auto lines = log.lines();
    ASSERT_GT(lines.size(), 100u);
    lines.pop_back();  // the last may be cut
    for (const std::string& line : lines)
        EXPECT_EQ(line, "I long: line");
}

// Checks that `lines` are whole three-line messages "W m<n> l<k> <pad>" as the threads and
// probes below write them, each message's lines together and each writer's in order.
// Returns the number of messages per writer; `idOf` maps a writer to the PID or TID column
// its lines must carry.
std::map<std::string, int> checkWholeMessages(const std::vector<std::string>& lines,
                                              const std::string& tag, size_t padSize,
                                              std::map<std::string, int>* idOf, bool tidColumn) {
    // Holds the number of the message expected next from each writer. After the last line this
    // equals the count of messages seen, so it also serves as the result.
    std::map<std::string, int> next;
    std::string previousWho;
    for (size_t i = 0; i < lines.size(); ++i) {
        int pid = 0;
        int tid = 0;
        char gotTag[32] = {};
        char who[32] = {};
        int n = -1;
        int k = -1;
        int consumed = 0;
        // The starred time fields and %n do not count, which leaves six conversions. The width 31
        // leaves room for the terminator in the 32-byte arrays. The blank before %n skips the
        // space, so consumed is the offset of the pad.
        const int fields =
                sscanf(lines[i].c_str(), "%*d-%*d %*d:%*d:%*d.%*d %d %d I %31[^:]: %31s m%d l%d %n",
                       &pid, &tid, gotTag, who, &n, &k, &consumed);
        // The rest of the line has to equal the pad exactly, so a line that was cut short or has
        // part of another appended fails here.
        if (fields != 6 || gotTag != tag ||
            lines[i].substr(consumed) != std::string(padSize, 'x')) {
            ADD_FAILURE() << "torn line " << i << ": " << lines[i];
            return next;
        }
        // A writer seen for the first time gets 0 here, so each has to start with message 0.
        int& expectedN = next[who];
        if (k != static_cast<int>(i % 3) || n != expectedN - (k == 0 ? 0 : 1) ||
            (k != 0 && previousWho != who)) {
            ADD_FAILURE() << "line " << i << " out of place: " << lines[i];
            return next;
        }
        if (k == 0) ++expectedN;
        previousWho = who;
        const int id = tidColumn ? tid : pid;
        auto [it, inserted] = idOf->emplace(who, id);
        // emplace keeps an existing entry, so the ID from a writer's first line is the one all its
        // later lines are held to.
        if (!inserted && it->second != id) {
            ADD_FAILURE() << "line " << i << " carries id " << id << ", not " << it->second;
            return next;
        }
    }
    return next;
}

TEST(MainLog, LinesOfThreadsNeverInterleave) {
    MainLogCapture log;
    constexpr int kThreads = 8;
    constexpr int kMessages = 400;
    const std::string pad(150, 'x');
    // Sized before the threads start, so each thread stores into its own element without a lock
    // and the vector never moves.
    std::vector<int> tids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; pad and tids
        // outlive the threads, which are joined below.
        threads.emplace_back([t, &pad, &tids] {
            tids[t] = gettid();
            for (int n = 0; n < kMessages; ++n) {
                // The three lines go out in one call, since only a single call can be expected to
                // stay together. At up to 11 + 150 bytes a line plus two newlines, the text is 485
                // bytes, well under the 1023 at which print cuts.
                __android_log_print(ANDROID_LOG_INFO, "mt",
                                    "t%d m%d l0 %s\nt%d m%d l1 %s\nt%d m%d l2 %s", t, n,
                                    pad.c_str(), t, n, pad.c_str(), t, n, pad.c_str());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    const auto lines = rawLines(log.text());
    // 8 * 400 * 3 = 9600 lines. The log is read only after the joins, so every message has been
    // written by now.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kMessages * 3));
    std::map<std::string, int> tidOf;
    const auto counts = checkWholeMessages(lines, "mt", pad.size(), &tidOf, true);
    ASSERT_EQ(counts.size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        const std::string who = "t" + std::to_string(t);
        EXPECT_EQ(counts.at(who), kMessages) << who;
        EXPECT_EQ(tidOf.at(who), tids[t]) << who;
    }
}

// The path is built on the first call and then kept, so binDir() is not needed before a test runs.
const std::string& probePath() {
    static const std::string path = kesu::test::binDir() + "/kesu_liblog_probe";
    return path;
}

TEST(MainLog, LinesOfProcessesNeverInterleave) {
    MainLogCapture log;
    constexpr int kProcesses = 4;
    constexpr int kMessages = 300;
    std::vector<std::thread> runners;
    std::vector<kesu::test::ChildResult> results(kProcesses);
    for (int p = 0; p < kProcesses; ++p) {
        // runChild waits for its child, so each probe gets a thread of its own; otherwise the
        // probes would run one after another and never compete for the log.
        runners.emplace_back([p, &results] {
            results[p] = kesu::test::runChild({probePath(), std::to_string(kMessages)});
        });
    }
    for (auto& runner : runners)
        runner.join();
    for (const auto& r : results)
        ASSERT_EQ(r.exitCode, 0) << r.err;

    const auto lines = rawLines(log.text());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kMessages * 3));
    std::map<std::string, int> pidOf;
    // The probes name themselves by PID, so this compares the PID column; 150 is the pad length
    // fixed in the probe.
    const auto counts = checkWholeMessages(lines, "probe", 150, &pidOf, false);
    ASSERT_EQ(counts.size(), static_cast<size_t>(kProcesses));
    for (const auto& [who, count] : counts) {
        EXPECT_EQ(count, kMessages) << who;
        EXPECT_EQ(who, "p" + std::to_string(pidOf.at(who)));
    }
}

TEST(MainLog, GoesToStderrWithoutAMainLogFile) {
    // nullopt removes the variable and an empty string sets it to "". Both have to be treated as
    // no main log.
    const kesu::test::EnvChanges unsetOrEmpty[] = {{{"KESU_MAIN_LOG", std::nullopt}},
                                                   {{"KESU_MAIN_LOG", std::string()}}};
    for (const auto& env : unsetOrEmpty) {
        // This tests whether the optional holds a value, not whether the string has text, so an
        // empty string counts as true.
        SCOPED_TRACE(env[0].second ? "empty" : "unset");
        MainLogCapture log;
        const auto r = kesu::test::runChild({probePath(), "1"}, env);
        EXPECT_EQ(r.exitCode, 0);
        // The capture belongs to this process, so an empty one shows that the child wrote to its
        // stderr instead of the file, not to both.
        EXPECT_EQ(log.text(), "");
        const auto lines = rawLines(r.err);
        ASSERT_EQ(lines.size(), 3u) << r.err;
        EXPECT_NE(lines[0].find(" I probe: p"), std::string::npos) << lines[0];
    }
}

TEST(MainLog, UnopenableMainLogFallsBackToStderr) {
    // The parent directory does not exist, so the open fails whatever the user's rights are.
    const std::string badPath = kesu::test::deviceDir() + "/no-such-dir/main.log";
    const auto r = kesu::test::runChild({probePath(), "1"}, {{"KESU_MAIN_LOG", badPath}});
    EXPECT_EQ(r.exitCode, 0);
    const auto lines = rawLines(r.err);
    // One report of the failed open, then the three lines of the single message.
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_NE(lines[0].find("cannot open main log " + badPath), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" I probe: p"), std::string::npos) << lines[1];
}

TEST(MainLog, MainLogFileIsCreatedPrivate) {
    const std::string path = kesu::test::deviceDir() + "/fresh.log";
    const auto r = kesu::test::runChild({probePath(), "2"}, {{"KESU_MAIN_LOG", path}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(rawLines(kesu::test::readFile(path)).size(), 6u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type and the special bits; what remains must grant nothing to group
    // or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StderrLogger, WritesTheSameLineToStderr) {
    const std::string path = kesu::test::deviceDir() + "/stderr.txt";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    fflush(stderr);
    // Keeps the real stderr reachable while descriptor 2 points at the file. It has to be put back
    // before the checks, or their failure messages would go into the file.
    int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    MainLogCapture log;
    __android_log_message msg = {sizeof msg, LOG_ID_MAIN, ANDROID_LOG_DEBUG, "se",
                                 nullptr,    0,           "one\ntwo"};
    __android_log_stderr_logger(&msg);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    const auto lines = rawLines(kesu::test::readFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" D se: one"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" D se: two"), std::string::npos) << lines[1];
    // The stderr logger does not write to the main log, even while a capture is active.
    EXPECT_EQ(log.text(), "");
}

}  // namespace
