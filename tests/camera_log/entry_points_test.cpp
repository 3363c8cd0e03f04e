// The exported entry points and the logger callback, on the process's one instance.
#include <climits>
#include <thread>

#include "camera_log_utils_aidl.h"
#include "instance_fixture.h"

namespace kesu::test {
namespace {

using Op = FakeCameraLogService;
using Reply = FakeCameraLogService::Reply;
using Fds = FakeCameraLogService::Fds;
using Lines = std::vector<std::string>;

// Tests of the exported functions and of the liblog callback, which share one instance for the
// whole process. redirectLog refreshes the status, gets the buffer and installs the callback, so
// messages written through liblog end up in the buffer; unRedirectLog restores the default logger
// and hands the buffer back. The tests follow a message to the main log or the buffer and read the
// library's own lines there. As logger and instance outlive a single test, each test has to end
// with the redirection undone.
class EntryPointsTest : public CameraLogTest {
  protected:
    // The redirection is undone before the base class cleans up, while the fake service and the
    // instance are still in place to take the buffer back.
    void TearDown() override {
        unRedirectLog();
        CameraLogTest::TearDown();
    }
    // Lines of the main log that the library wrote itself.
    Lines diagnostics() {
        Lines out;
        for (const std::string& line : mainLog.lines()) {
            // Position 1 means that just the priority letter comes before the tag, as in "I
            // QELCamLog: log redirect begin". An application line that merely quotes the tag
            // further on does not count.
            if (line.find(" QELCamLog: ") == 1) out.push_back(line);
        }
        return out;
    }
    // Writes one message through liblog, as any code of the process would.
    static void liblogWrite(int priority, const char* tag, const char* text) {
        __android_log_write(priority, tag, text);
    }
    std::string ptr(const void* p) { return format("%p", p); }
};

// Without a service the messages go to the main log, and the record path's re-check
// brings the process onto the camera log when the service comes.
TEST_F(EntryPointsTest, RedirectWithoutServiceLogsToTheMainLogUntilItComes) {
    FakeCameraLogService::unregisterService();
    redirectLog();
    EXPECT_EQ(diagnostics(),
              (Lines{"I QELCamLog: log redirect begin", "E QELCamLog: remoteService null",
                     "E QELCamLog: log redirect failed, use default log"}));
    // Having no service still counts as redirected: the callback stays installed, and that is how
    // later messages can notice the service. A buffer that cannot be mapped, in the next test,
    // leaves this false.
    EXPECT_TRUE(self->mRedirected.load());
    EXPECT_EQ(self->mCameraLogStatus.load(), -1);
    mainLog.clear();
    // Starting at 1 skips the recheck due at 0. The message below uses up count 1 and the 999
    // after it use 2 to 1000, so the last of them triggers the recheck.
    self->mFrameCount.store(1);
    liblogWrite(ANDROID_LOG_INFO, "App", "still in the main log");
    EXPECT_EQ(mainLog.lines(), Lines{"I App: still in the main log"});

    fake = FakeCameraLogService::registerService();
    for (int i = 0; i < 999; ++i)
        liblogWrite(ANDROID_LOG_INFO, "App", "back");
    EXPECT_EQ(self->mCameraLogStatus.load(), 1);
    const std::string text = bufferText();
    // The message that triggers the recheck is itself recorded, as the first line of the buffer.
    EXPECT_EQ(afterIds(text.substr(0, text.find('\n'))), "I App: back") << text;
    __android_log_set_logger(nullptr);
}

TEST_F(EntryPointsTest, RedirectWithUnmappableBufferFails) {
    fake->setFds(Fds::Unmappable);
    redirectLog();
    // The descriptor's number is not known beforehand, so it is read from the record the instance
    // still holds; at() throws if there is none.
    const int fd = self->mCameraLogBuffer.fds.at(0).get();
    EXPECT_EQ(diagnostics(),
              (Lines{"I QELCamLog: log redirect begin",
                     "V QELCamLog: getCameraLogBufferLocked CamLogSystem " +
                             ptr(self->mpCameraLogSystem.get()),
                     format("V QELCamLog: getCameraLogBufferLocked fdNum 1 fd %d", fd),
                     format("E QELCamLog: getCameraLogBufferLocked mmap failed %p size 4096",
                            nullptr),
                     format("V QELCamLog: getCameraLogBufferLocked mmap %p size 4096", nullptr),
                     "E QELCamLog: log redirect failed, use default log"}));
    // Unlike the case without a service, a failed mapping leaves the process unredirected.
    EXPECT_FALSE(self->mRedirected.load());
    EXPECT_TRUE(self->mBufferAcquired) << "the record stays held until the next hand-back";
}

TEST_F(EntryPointsTest, RedirectSendsLiblogOutputIntoTheCameraLog) {
    redirectLog();
    ASSERT_TRUE(self->mRedirected.load());
    Lines lines = diagnostics();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "I QELCamLog: log redirect begin");
    EXPECT_EQ(lines.back(), "I QELCamLog: log redirect succeeded");

    mainLog.clear();
    liblogWrite(ANDROID_LOG_INFO, "App", "into the camera log");
    __android_log_print(ANDROID_LOG_WARN, "App", "number %d", 42);
    // A recorded message goes to one place only; it must not appear in the main log as well.
    EXPECT_EQ(mainLog.text(), "");
    EXPECT_NE(bufferText().find("I App: into the camera log\n"), std::string::npos);
    EXPECT_NE(bufferText().find("W App: number 42\n"), std::string::npos);
}

TEST_F(EntryPointsTest, RedirectTwiceOnlyRefreshesTheStatus) {
    redirectLog();
    ASSERT_TRUE(self->mRedirected.load());
    mainLog.clear();
    // A new value makes the refresh visible: the stored status can become 9 only if the second
    // redirect asked the service again.
    fake->setStatusValue(9);
    // Another thread holds the lock: a second redirect must not wait for it.
    std::thread holder;
    std::atomic<bool> held{false}, done{false};
    holder = std::thread([&] {
        std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
        held.store(true);
        // The lock is kept until done is set, and that happens only after redirectLog has
        // returned. Were redirectLog to wait for the lock, the test would hang here instead of
        // failing.
        while (!done.load())
            std::this_thread::yield();
    });
    // Waits until the other thread really has the lock; otherwise redirectLog could run before it
    // and prove nothing.
    while (!held.load())
        std::this_thread::yield();
    redirectLog();
    done.store(true);
    holder.join();
    EXPECT_EQ(self->mCameraLogStatus.load(), 9);
    EXPECT_EQ(mainLog.text(), "");
    // The buffer was asked for once, by the first redirect.
    EXPECT_EQ(fake->calls(Op::kGetBuffer), 1);
}

TEST_F(EntryPointsTest, RedirectFromTwoThreadsAtOnceRedirectsOnce) {
    // Both threads are past the first test of mRedirected before either takes the lock.
    fake->setDelay(Op::kGetStatus, std::chrono::milliseconds(50));
    std::thread a(redirectLog), b(redirectLog);
    a.join();
    b.join();
    EXPECT_TRUE(self->mRedirected.load());
    EXPECT_EQ(fake->calls(Op::kGetBuffer), 1);
    int succeeded = 0;
    for (const std::string& line : diagnostics()) {
        succeeded += line == "I QELCamLog: log redirect succeeded";
    }
    EXPECT_EQ(succeeded, 1);
}

// The service that answered the status query is the connection: no probe of its own.
// When the property decides the status, no query is made and the new connection is probed.
TEST_F(EntryPointsTest, RedirectCallsTheServiceTwice) {
    struct Case {
        const char* property;
        int status, check, request;
    };
    for (const Case& c : {Case{"", 1, 0, 1}, Case{"yes", 0, 1, 1}}) {
        resetInstance();
        FakeCameraLogService::unregisterService();
        fake = FakeCameraLogService::registerService();  // its counts start at 0
        setProperty("persist.vendor.log.ctrl", c.property);
        redirectLog();
        EXPECT_TRUE(self->mRedirected.load()) << c.property;
        EXPECT_EQ(fake->calls(Op::kGetStatus), c.status) << c.property;
        EXPECT_EQ(fake->calls(Op::kCheck), c.check) << c.property;
        EXPECT_EQ(fake->calls(Op::kGetBuffer), c.request) << c.property;
    }
    clearProperty("persist.vendor.log.ctrl");
}

// A status query that fails leaves no connection to take: the lookup and probe follow.
TEST_F(EntryPointsTest, RedirectAfterAFailedStatusQueryProbesItsConnection) {
    fake->setReply(Op::kGetStatus, Reply::Failed);
    redirectLog();
    EXPECT_TRUE(self->mRedirected.load());
    EXPECT_EQ(self->mCameraLogStatus.load(), -1);
    EXPECT_EQ(fake->calls(Op::kCheck), 1);
    EXPECT_EQ(fake->calls(Op::kGetBuffer), 1);
}

TEST_F(EntryPointsTest, RedirectWhileDisabledChangesNothing) {
    self->mCameraLogDisabled = true;
    fake->setStatusValue(4);
    redirectLog();
    // The status is refreshed even while the camera log is disabled; connecting, logging and
    // redirecting are what is left out.
    EXPECT_EQ(self->mCameraLogStatus.load(), 4);
    EXPECT_FALSE(self->mRedirected.load());
    EXPECT_EQ(mainLog.text(), "");
    EXPECT_EQ(fake->calls(Op::kCheck), 0);
}

TEST_F(EntryPointsTest, RedirectAlsoWhenTheStatusIsOff) {
    for (int32_t status : {0, -1}) {
        // Ends the round before, since a process already redirected would only have its status
        // refreshed.
        unRedirectLog();
        fake->setStatusValue(status);
        // -1 is what a failed query gives, so the call is made to fail as well.
        if (status == -1) fake->setReply(Op::kGetStatus, Reply::Failed);
        redirectLog();
        // The status does not decide whether to redirect. It decides later, message by message,
        // where the text goes.
        EXPECT_TRUE(self->mRedirected.load()) << status;
        EXPECT_EQ(self->mCameraLogStatus.load(), status);
    }
}

TEST_F(EntryPointsTest, UnRedirectWithoutRedirectInstallsTheDefaultLogger) {
    static int custom = 0;
    // liblog takes a plain function pointer, so the lambda can capture nothing and the counter has
    // to be static.
    __android_log_set_logger([](const __android_log_message*) { ++custom; });
    unRedirectLog();
    EXPECT_EQ(diagnostics(),
              (Lines{format("V QELCamLog: setCameraLogBufferFilledLocked offset %d data %p size 0",
                            self->mOffset.load(), nullptr),
                     "I QELCamLog: release camera log buffer successfully"}));
    EXPECT_FALSE(self->mRedirected.load());
    liblogWrite(ANDROID_LOG_INFO, "App", "default again");
    // Zero shows that the custom logger has been replaced, and that the library's own lines did
    // not pass through it either.
    EXPECT_EQ(custom, 0);
    EXPECT_EQ(mainLog.lines().back(), "I App: default again");
}

TEST_F(EntryPointsTest, UnRedirectHandsTheBufferBackAfterRestoringTheLogger) {
    redirectLog();
    liblogWrite(ANDROID_LOG_INFO, "App", "kept");
    // Logged while the buffer is handed back: by then the default logger is in place.
    fake->setHook(Op::kSetFilled, [] { __android_log_write(ANDROID_LOG_INFO, "App", "during"); });
    mainLog.clear();
    unRedirectLog();
    // Removed before TearDown, whose own unRedirectLog could otherwise run the hook again.
    fake->setHook(Op::kSetFilled, nullptr);
    EXPECT_FALSE(self->mRedirected.load());
    // The returned buffer holds just the line logged before the hand-back; the one from the hook
    // must not have slipped in.
    EXPECT_EQ(afterIds(fake->returnedText()), "I App: kept\n");
    Lines lines = mainLog.lines();
    ASSERT_EQ(lines.size(), 3u);
    // The first 46 characters stop before the offset and the address, which change from run to
    // run.
    EXPECT_EQ(lines[0].substr(0, 46), "V QELCamLog: setCameraLogBufferFilledLocked of");
    EXPECT_EQ(lines[1], "I App: during");
    EXPECT_EQ(lines[2], "I QELCamLog: release camera log buffer successfully");
}

TEST_F(EntryPointsTest, FailedHandBackIsReportedAndEndsTheRedirection) {
    redirectLog();
    fake->setReply(Op::kSetFilled, Reply::Failed);
    mainLog.clear();
    unRedirectLog();
    EXPECT_EQ(diagnostics().back(), "E QELCamLog: release camera log buffer failed");
    EXPECT_FALSE(self->mRedirected.load());
    // A failed hand-back is not tried again: the record is let go and the redirection ends as if
    // it had worked.
    EXPECT_FALSE(self->mBufferAcquired);
}

// A redirected process whose camera log went off keeps its output in the main log.
TEST_F(EntryPointsTest, RedirectedProcessLogsToTheMainLogWhileTheStatusIsOff) {
    redirectLog();
    ASSERT_TRUE(self->mRedirected.load());
    fake->setStatusValue(0);
    // This call also stores the status it returns, so the callback sees 0 from here on.
    EXPECT_EQ(usingCamaeraLogStatusAsQelLog(), 0);
    mainLog.clear();
    gTEQCtrlLogLevel = ANDROID_LOG_DEBUG;
    liblogWrite(ANDROID_LOG_ERROR, "App", "not lost");
    liblogWrite(ANDROID_LOG_VERBOSE, "App", "below the level");
    // The level still applies on the way to the main log: error passes the debug level and verbose
    // does not.
    EXPECT_EQ(mainLog.lines(), Lines{"E App: not lost"});
    // The direct writers keep dropping while the camera log is off.
    printCamLog(ANDROID_LOG_ERROR, "App", "a.cpp", 1, "f", "direct");
    EXPECT_EQ(mainLog.lines(), Lines{"E App: not lost"});
}

// A message logged inside an entry point's service call (by a callee) does not take the
// lock again beneath the call: it goes to the main log, once.
TEST_F(EntryPointsTest, MessageLoggedInsideAnEntryPointGoesToTheMainLog) {
    redirectLog();
    fake->setHook(Op::kCheck, [] { __android_log_write(ANDROID_LOG_INFO, "Nested", "inside"); });
    mainLog.clear();
    qelSetupCameraLog();
    fake->setHook(Op::kCheck, nullptr);
    EXPECT_EQ(bufferText().find("Nested"), std::string::npos);
    EXPECT_EQ(mainLog.lines(), Lines{"I Nested: inside"});
}

TEST_F(EntryPointsTest, SetupWithFailingProbeDropsTheConnection) {
    redirectLog();
    fake->setReply(Op::kCheck, Reply::Failed);
    mainLog.clear();
    qelSetupCameraLog();
    // The connection goes, but nothing here ends the redirection; TearDown does that.
    EXPECT_EQ(self->mpCameraLogSystem, nullptr);
    EXPECT_EQ(diagnostics(), Lines{"E QELCamLog: " + format("setup failed %p", nullptr)});
}

TEST_F(EntryPointsTest, StatusQueries) {
    self->mCameraLogStatus.store(1);
    fake->setStatusValue(6);
    EXPECT_EQ(getCameraLogProperty(), 6);
    // Two functions return the same answer, but only usingCamaeraLogStatusAsQelLog changes what
    // the writers go by.
    EXPECT_EQ(self->mCameraLogStatus.load(), 1) << "getCameraLogProperty stores nothing";
    EXPECT_EQ(usingCamaeraLogStatusAsQelLog(), 6);
    EXPECT_EQ(self->mCameraLogStatus.load(), 6);
}

// Starts each test with a connection and a mapped buffer but without redirection, so that
// printCamLog and printCamLogMessage write straight to the buffer.
class PrintCamLogTest : public EntryPointsTest {
  protected:
    void SetUp() override {
        EntryPointsTest::SetUp();
        connectAndMap();
    }
    // The recorded line's text.
    std::string lastText() {
        std::string tail = afterIds(bufferText());
        const size_t colon = tail.find(": ");
        // Cuts between the first colon with a blank after it and the closing line feed: 2 bytes
        // for the separator and 1 for the end make the 3. In "I Cam: a.cpp:3 f() \n" the colon of
        // a.cpp:3 has no blank after it and is passed over. This works while the buffer holds a
        // single line.
        return colon == std::string::npos ? "" : tail.substr(colon + 2, tail.size() - colon - 3);
    }
};

TEST_F(PrintCamLogTest, PrefixesFileLineAndFunction) {
    // The name starts after the last slash, so "dir/" leaves it empty, and a null file gives the
    // same. The line number and function still follow.
    const struct {
        const char* file;
        const char* expected;
    } table[] = {{"/src/camera/pipeline.cpp", "pipeline.cpp:12 run() hello 7"},
                 {"pipeline.cpp", "pipeline.cpp:12 run() hello 7"},
                 {"dir/", ":12 run() hello 7"},
                 {nullptr, ":12 run() hello 7"}};
    for (const auto& row : table) {
        // A new instance and buffer for each row, because lastText() expects a single recorded
        // line.
        resetInstance();
        connectAndMap();
        printCamLog(ANDROID_LOG_INFO, "Cam", row.file, 12, "run", "hello %d", 7);
        EXPECT_EQ(lastText(), row.expected) << (row.file ? row.file : "null");
    }
}

TEST_F(PrintCamLogTest, EmptyFormatGivesThePrefixOnly) {
    printCamLog(ANDROID_LOG_INFO, "Cam", "a.cpp", 3, "f", "%s", "");
    // The blank after the parentheses belongs to the prefix and stays even when no text follows.
    EXPECT_EQ(afterIds(bufferText()), "I Cam: a.cpp:3 f() \n");
}

TEST_F(PrintCamLogTest, PrefixBoundsAndTheCutAt2047) {
    // "x.c:1 " + function + "() " is the prefix: 9 bytes besides the function name.
    const std::string fits(2046 - 9, 'f');
    printCamLog(ANDROID_LOG_INFO, "Cam", "x.c", 1, fits.c_str(), "%s", "text");
    EXPECT_EQ(lastText(), "x.c:1 " + fits + "() t");

    resetInstance();
    connectAndMap();
    // One byte more and the prefix alone fills the 2047. Such a message is dropped whole, not
    // recorded without its text.
    const std::string tooLong(2047 - 9, 'f');
    printCamLog(ANDROID_LOG_INFO, "Cam", "x.c", 1, tooLong.c_str(), "%s", "text");
    EXPECT_EQ(bufferText(), "");

    printCamLog(ANDROID_LOG_INFO, "Cam", "x.c", 1, "f", "%s", std::string(3000, 't').c_str());
    EXPECT_EQ(lastText().size(), 2047u);
    // Here the prefix takes 10 bytes, the function name being one letter, so 2037 of the 3000
    // letters are kept.
    EXPECT_EQ(lastText(), "x.c:1 f() " + std::string(2047 - 10, 't'));
}

TEST_F(PrintCamLogTest, LevelAndStatusGates) {
    // The first call fails on the level and the second, at the level itself, on the status. The
    // buffer is looked at after both, so one check covers the two gates.
    gTEQCtrlLogLevel = ANDROID_LOG_INFO;
    printCamLog(ANDROID_LOG_DEBUG, "Cam", "a.c", 1, "f", "below");
    self->mCameraLogStatus.store(0);
    printCamLog(ANDROID_LOG_INFO, "Cam", "a.c", 1, "f", "status off");
    EXPECT_EQ(bufferText(), "");
    self->mCameraLogStatus.store(1);
    printCamLog(ANDROID_LOG_INFO, "Cam", "a.c", 1, "f", "at level");
    EXPECT_EQ(lastText(), "a.c:1 f() at level");
}

// The entry compares the priority with the level before the variadic arguments are
// touched, signed, and hands every argument on, in registers and on the stack.
TEST_F(PrintCamLogTest, SignedLevelGateAndEveryArgumentHandedOn) {
    const struct {
        int level;
        int priority;
        bool recorded;
    } table[] = {{ANDROID_LOG_INFO, ANDROID_LOG_DEBUG, false},
                 {ANDROID_LOG_INFO, ANDROID_LOG_INFO, true},
                 {-1, -2, false},
                 {-1, -1, true},
                 {INT_MIN, INT_MIN, true},
                 {INT_MAX, INT_MAX - 1, false},
                 {INT_MAX, INT_MAX, true}};
    for (const auto& row : table) {
        resetInstance();
        connectAndMap();
        gTEQCtrlLogLevel = row.level;
        printCamLog(row.priority, "Cam", "a.c", 1, "f", "p %d", row.priority);
        EXPECT_EQ(bufferText().empty(), !row.recorded) << row.level << " " << row.priority;
    }
    // Level 0 lets the info message through; the last row of the table left the level at INT_MAX.
    gTEQCtrlLogLevel = 0;
    resetInstance();
    connectAndMap();
    // Ten doubles (more than the eight vector registers) and integers past the six
    // integer registers.
    printCamLog(ANDROID_LOG_INFO, "Cam", "a.c", 1, "f",
                "%d %s %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %d %s %lld", 1, "two", 3.0,
                4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13, "fourteen", 15LL);
    EXPECT_EQ(lastText(),
              "a.c:1 f() 1 two 3.0 4.0 5.0 6.0 7.0 8.0 9.0 10.0 11.0 12.0 13 fourteen 15");
}

TEST_F(PrintCamLogTest, DirectWritersWorkWithoutRedirection) {
    __android_log_message message = {sizeof(message), 0, ANDROID_LOG_WARN, "Msg",
                                     nullptr,         0, "direct"};
    printCamLogMessage(&message);
    // A null message is ignored: the buffer below still holds the one line from the call before.
    printCamLogMessage(nullptr);
    EXPECT_EQ(afterIds(bufferText()), "W Msg: direct\n");
    EXPECT_FALSE(self->mRedirected.load());
}

}  // namespace
}  // namespace kesu::test
