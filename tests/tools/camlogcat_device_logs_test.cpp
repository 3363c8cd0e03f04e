// camlogcat's parts for a device's logs: logcat's main log formats, the placement of a
// milliseconds-only line, long lines, logcat's options, cameralogd's own log and the
// health view.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures/test_env.h"
#include "health.h"
#include "kesu/daemon_events.h"
#include "log_line.h"
#include "merge.h"
#include "options.h"
#include "output.h"

namespace camlogcat {
namespace {

// Micros counts microseconds, so the tests below step through milliseconds by adding ms * 1000
// straight to the value this returns.
Micros at(int year, int month, int day, int hour, int minute, int second, int micros = 0) {
    return makeTime(year, month, day, hour, minute, second, micros);
}

// ---- logcat's main log formats ----

struct MainCase {
    // Becomes the suffix of the gtest test name through the lambda at the end of the suite, so it
    // must be unique there and hold nothing but letters, digits and underscores.
    const char* name;
    const char* line;
    int year;  // 0: none in the line
    // The fraction in microseconds whichever width the line has: .276 gives 276000 and .276512
    // gives 276512.
    int micros;
    // True when the line had three fraction digits. The merge needs to know, because .276 stands
    // for a whole millisecond while .276000 would be an exact time.
    bool millisOnly;
    int pid;
    // 0 in the cases of the time format (P/TAG), which prints a pid only.
    int tid;
    char priority;
    const char* tag;
    const char* text;
};

class MainFormatTest : public testing::TestWithParam<MainCase> {};

// The cases share one date and one time of day, so month, day and the seconds are constants here;
// a new case must use 12-22 15:02:19 too. The stamp is kept apart from the line because the year
// may be missing and is then 0.
TEST_P(MainFormatTest, Parses) {
    const MainCase& c = GetParam();
    LogLine line;
    MainStamp stamp;
    ASSERT_TRUE(parseMainLine(c.line, &line, &stamp)) << c.line;
    EXPECT_EQ(stamp.year, c.year);
    EXPECT_EQ(stamp.month, 12);
    EXPECT_EQ(stamp.day, 22);
    // Microseconds since midnight: (15 * 60 + 2) * 60 + 19 is 54139 seconds, so the .276 cases
    // expect 54139276000 and the .276512 cases 54139276512. A zone such as +0100 does not shift
    // it.
    EXPECT_EQ(stamp.timeOfDay, ((15 * 60 + 2) * 60 + 19) * kMicrosPerSecond + c.micros);
    EXPECT_EQ(line.millisOnly, c.millisOnly);
    EXPECT_EQ(line.pid, c.pid);
    EXPECT_EQ(line.tid, c.tid);
    // The expected value is worked out from the line itself: a slash means the time format. So a
    // threadtime case must have no slash in its tag or text, or this check would expect the wrong
    // thing.
    EXPECT_EQ(line.hasTid, std::string_view(c.line).find("/") == std::string_view::npos)
            << "only the time format (P/TAG) has no thread id";
    EXPECT_EQ(line.priority, c.priority);
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(line.text, c.text);
    EXPECT_TRUE(line.fromMainLog);
}

// The cases aim at places where a simple split goes wrong. In UidNumber three numbers follow the
// time and the last two are pid and tid. "Cam     : x: y" must split at its first colon and lose
// the padding, "a (b): c" has a second "): " that belongs to the text, "My Tag" has a space inside
// the tag, and "(root: 1234)" puts a uid ahead of the pid.
INSTANTIATE_TEST_SUITE_P(
        Logcat, MainFormatTest,
        testing::Values(MainCase{"Threadtime", "12-22 15:02:19.276  1234  1240 I CameraApp: hello",
                                 0, 276000, true, 1234, 1240, 'I', "CameraApp", "hello"},
                        // logcat pads short tags to 8 columns.
                        MainCase{"ThreadtimePaddedTag",
                                 "12-22 15:02:19.276  1234  1240 D Cam     : x: y", 0, 276000, true,
                                 1234, 1240, 'D', "Cam", "x: y"},
                        MainCase{"Usec", "12-22 15:02:19.276512  1234  1240 W T: t", 0, 276512,
                                 false, 1234, 1240, 'W', "T", "t"},
                        MainCase{"Year", "2026-12-22 15:02:19.276  1234  1240 E T: t", 2026, 276000,
                                 true, 1234, 1240, 'E', "T", "t"},
                        MainCase{"YearUsec", "2026-12-22 15:02:19.276512  1234  1240 E T: t", 2026,
                                 276512, false, 1234, 1240, 'E', "T", "t"},
                        MainCase{"Zone", "12-22 15:02:19.276 +0100  1234  1240 I T: t", 0, 276000,
                                 true, 1234, 1240, 'I', "T", "t"},
                        MainCase{"UidName", "12-22 15:02:19.276 cameraserver  1234  1240 I T: t", 0,
                                 276000, true, 1234, 1240, 'I', "T", "t"},
                        MainCase{"UidNumber", "12-22 15:02:19.276 10123  1234  1240 I T: t", 0,
                                 276000, true, 1234, 1240, 'I', "T", "t"},
                        MainCase{"AllModifiers",
                                 "2026-12-22 15:02:19.276512 -0500 u0_a12  1234  1240 F My Tag: t",
                                 2026, 276512, false, 1234, 1240, 'F', "My Tag", "t"},
                        MainCase{"Time", "12-22 15:02:19.276 I/CameraApp( 1234): hello", 0, 276000,
                                 true, 1234, 0, 'I', "CameraApp", "hello"},
                        MainCase{"TimePaddedTag", "12-22 15:02:19.276 W/Cam     ( 1234): a (b): c",
                                 0, 276000, true, 1234, 0, 'W', "Cam", "a (b): c"},
                        MainCase{"TimeUid", "12-22 15:02:19.276 I/T(root: 1234): t", 0, 276000,
                                 true, 1234, 0, 'I', "T", "t"},
                        MainCase{"TimeYearUsecZone",
                                 "2026-12-22 15:02:19.276512 +0000 E/T(  42): t", 2026, 276512,
                                 false, 42, 0, 'E', "T", "t"}),
        [](const auto& info) { return std::string(info.param.name); });

// TEST derives from testing::Test and not from the fixture class of the same name. The
// parameterised cases run as Logcat/MainFormatTest, so the two suites do not mix.
TEST(MainFormatTest, RejectsWhatIsNotALine) {
    // Apart from the banner, these lines stay close to an accepted form and break it in one place,
    // which the text names. The fraction must have exactly three or six digits: two and four are
    // both turned down.
    for (const char* bad : {
                 "12-22 15:02:19.27  1234  1240 I T: two fraction digits",
                 "12-22 15:02:19.2761  1234  1240 I T: four fraction digits",
                 "12-22 15:02:19.276  1234 I T: no tid",
                 "12-22 15:02:19.276 a b  1234  1240 I T: two uid words",
                 "12-22 15:02:19.276  1234  1240 I no colon",
                 "12-22 15:02:19.276 I/T(12x): bad pid",
                 "12-22 15:02:19.276 I/T 1234: no parentheses",
                 "13-22 15:02:19.276  1234  1240 I T: month 13",
                 "--------- beginning of main",
         }) {
        // Made afresh for each string, so nothing that a failed parse left behind can affect the
        // next one.
        LogLine line;
        MainStamp stamp;
        EXPECT_FALSE(parseMainLine(bad, &line, &stamp)) << bad;
    }
}

// ---- the merge of a device's main log ----

std::vector<std::string> mergedTexts(const std::string& main, const std::string& camera,
                                     IrregularLineCounts* irregular) {
    // The flag tells the stream which format to expect: true for logcat's main log, false for the
    // camera log. The number is the stream's index, the same as its place in the vector below.
    LineStream mainStream(0, true);
    LineStream cameraStream(1, false);
    // The second argument says that no more data follows, so the merge can run to the end without
    // waiting for more.
    mainStream.setData(main, true);
    cameraStream.setData(camera, true);
    std::vector<LineStream*> streams = {&mainStream, &cameraStream};
    std::vector<std::string> texts;
    // The main lines carry no year while the camera lines say 2026, and this time is the only date
    // handed in that can supply it. The lines lie some 15 hours after it and must still be placed
    // in the same year, or the two logs would not interleave.
    mergeStreams(streams, at(2026, 12, 22, 0, 0, 0), irregular,
                 [&](const LogLine& line, const LineStream&) { texts.emplace_back(line.text); });
    // The texts are copied into strings as the merge calls back, so the result does not depend on
    // the streams, which end with this function.
    return texts;
}

TEST(DeviceMainLogTest, BannersAreSkippedQuietly) {
    IrregularLineCounts irregular;
    const auto texts = mergedTexts(
            "--------- beginning of main\n"
            "12-22 15:02:19.100  1234  1240 I T: a\n"
            "--------- beginning of system\n"
            "12-22 15:02:19.200  1234  1240 I T: b\n",
            "", &irregular);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
    // parseMainLine turns a banner down like any other text that is not a line, so a count of 0
    // shows that the stream tells banners apart from foreign lines before it counts.
    EXPECT_EQ(irregular.foreignLines, 0u);
}

// A milliseconds-only main log line sorts after the camera lines of its millisecond and
// before those of the next one; an error stays before them (a mirrored error's main copy
// is written first).
TEST(DeviceMainLogTest, AMillisecondsOnlyLineSortsAtTheEndOfItsMillisecond) {
    IrregularLineCounts irregular;
    const auto texts = mergedTexts(
            "12-22 15:02:19.717  1234  1240 E T: an error\n"
            "12-22 15:02:19.717  1234  1240 I T: main again\n",
            "2026-12-22 15:02:19.716999  1234  1240 I T: c before\n"
            "2026-12-22 15:02:19.717000  1234  1240 I T: c at the start\n"
            "2026-12-22 15:02:19.717008  1234  1240 I T: c 008\n"
            "2026-12-22 15:02:19.717014  1234  1240 I T: c 014\n"
            "2026-12-22 15:02:19.717999  1234  1240 I T: c 999\n"
            "2026-12-22 15:02:19.718000  1234  1240 I T: c next\n",
            &irregular);
    EXPECT_EQ(texts, (std::vector<std::string>{"c before", "an error", "c at the start", "c 008",
                                               "c 014", "c 999", "main again", "c next"}));
}

// ---- long lines ----

TEST(LongLineTest, ALineLongerThanTheCapIsCutMarkedAndCounted) {
    const std::string prefix = "2026-12-22 15:02:19.100000     1     1 I T: ";
    // The prefix is 44 bytes long, so the whole line is 5044 bytes over the cap. The prefix is
    // valid on purpose: the cut line must still parse as a camera line.
    const std::string longLine = prefix + std::string(kMaxLineBytes + 5000, 'x');
    const std::string text = longLine + "\n" + prefix + "after\n";
    // The text ends in a newline, so both lines are complete either way and the flag must make no
    // difference to the result.
    for (bool final : {true, false}) {
        SCOPED_TRACE(final ? "final" : "pending");
        LineStream stream(0, false);
        stream.setData(text, final);
        IrregularLineCounts irregular;
        ASSERT_TRUE(stream.next(&irregular));
        EXPECT_TRUE(stream.head().cut);
        // The cap applies to the raw line with its time, pid and tag, not to the message alone.
        // The mark is not part of raw; the formatter adds it when it writes.
        EXPECT_EQ(stream.head().raw.size(), kMaxLineBytes);
        // The next line must be the one after the newline. If the 5044 dropped bytes were left in
        // place, this call would meet them first.
        ASSERT_TRUE(stream.next(&irregular));
        EXPECT_FALSE(stream.head().cut);
        EXPECT_EQ(stream.head().text, "after");
        // Still 1 after the second line: a cut is counted once for the line, and the line that
        // follows adds nothing.
        EXPECT_EQ(irregular.cutLines, 1u);
    }
    std::string shown;
    {
        // Output ends with this block, before shown is read, so the check below does not depend on
        // when Output hands its text over.
        Output out(&shown);
        LineStream stream(0, false);
        stream.setData(text, true);
        IrregularLineCounts irregular;
        ASSERT_TRUE(stream.next(&irregular));
        LineFormatter(Format::kCamera, false).write(out, stream.head(), "");
    }
    // The mark comes on top of the cap, so a shown line can be longer than kMaxLineBytes by the
    // mark and the newline.
    EXPECT_EQ(shown, longLine.substr(0, kMaxLineBytes) + kCutMark + "\n");
}

// A line that is still being written (not final) and already longer than the cap is shown
// cut at once, and the rest of it is skipped when it arrives: what is held stays bounded.
TEST(LongLineTest, AnUnfinishedLineLongerThanTheCapIsNotHeld) {
    const std::string prefix = "2026-12-22 15:02:19.100000     1     1 I T: ";
    // The cap's worth of x comes after the 44-byte prefix, so the data is 44 bytes over the cap
    // and has no newline yet.
    std::string first = prefix + std::string(kMaxLineBytes, 'x');
    LineStream stream(0, false);
    IrregularLineCounts irregular;
    stream.setData(first, false);
    ASSERT_TRUE(stream.next(&irregular));
    EXPECT_TRUE(stream.head().cut);
    // The 44 bytes beyond the cap are neither a second line nor a reason to show the first one
    // again.
    EXPECT_FALSE(stream.next(&irregular));
    // consumed() covers the bytes past the cap too, so a caller can drop the whole buffer. That is
    // why the next setData passes the new bytes alone.
    EXPECT_EQ(stream.consumed(), first.size()) << "nothing of it is held";
    // The 1000 bytes of y still belong to the cut line. The stream has to remember across setData
    // that it is skipping up to the next newline.
    const std::string rest = std::string(1000, 'y') + "\n" + prefix + "after\n";
    stream.setData(rest, false);
    ASSERT_TRUE(stream.next(&irregular));
    EXPECT_EQ(stream.head().text, "after");
    // Had the rest been taken for a line of its own, it would have no time stamp and would count
    // as foreign.
    EXPECT_EQ(irregular.foreignLines, 0u);
}

// ---- logcat's options ----

Options parse(std::vector<std::string> args, const char* logTags = nullptr,
              std::string* error = nullptr) {
    // The parser expects argv[0] to be the program's name. The insert has to come before the
    // pointers are taken, since it can move the strings that they point into.
    args.insert(args.begin(), "camlogcat");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    Options options;
    std::string ignored;
    const bool ok = parseOptions(static_cast<int>(argv.size()), argv.data(), &options,
                                 error != nullptr ? error : &ignored, logTags);
    // Without an error pointer the caller expects success, so a failure is reported here with its
    // message. With one, the result is not checked and the caller judges by the message.
    if (error == nullptr) {
        EXPECT_TRUE(ok) << ignored;
    }
    return options;
}

TEST(LogcatOptionsTest, WhatLogcatUsersType) {
    // Following can be turned off in two ways: -d does it outright and -t does it along with its
    // own meaning. -T takes the same values as -t but goes on following.
    EXPECT_FALSE(parse({"-d"}).follow);
    // The form of the value decides where it goes: a plain count sets tail, a date and time sets
    // since and is kept as the text that was typed.
    EXPECT_EQ(parse({"-t", "20"}).tail, 20u);
    EXPECT_FALSE(parse({"-t", "20"}).follow);
    EXPECT_EQ(parse({"-t", "12-22 15:02:19.000"}).since, "12-22 15:02:19.000");
    const Options follow = parse({"-T", "5"});
    EXPECT_TRUE(follow.follow);
    EXPECT_EQ(follow.tail, 5u);
    EXPECT_EQ(parse({"-T", "2026-12-22 15:02:19"}).since, "2026-12-22 15:02:19");
    EXPECT_EQ(parse({"-m", "3"}).maxCount, 3u);
    EXPECT_EQ(parse({"-b", "camera"}).buffers, Buffers::kCamera);
    EXPECT_EQ(parse({"-b", "main"}).buffers, Buffers::kMain);
    EXPECT_EQ(parse({"-b", "all"}).buffers, Buffers::kAll);
    EXPECT_TRUE(parse({"-S"}).stats);
    // A lone dash is a file name meaning standard input, not an option without a letter.
    EXPECT_EQ(parse({"-"}).files, std::vector<std::string>{"-"});
    EXPECT_EQ(parse({"--color"}).color, ColorWhen::kAlways);
    // A bare --color takes no value from the next argument.
    const Options color = parse({"--color", "never"});
    EXPECT_EQ(color.color, ColorWhen::kAlways);
    EXPECT_EQ(color.rules, std::vector<std::string>{"never"});
    EXPECT_EQ(parse({"--color=never"}).color, ColorWhen::kNever);
    // Unlike --color, --pid takes its value from the next argument. The 7 must be used up here so
    // that -t after it is still read as an option.
    EXPECT_EQ(parse({"--pid", "7", "-t", "3"}).tail, 3u);
}

TEST(LogcatOptionsTest, AndroidLogTagsAreTheDefaultSpecs) {
    EXPECT_EQ(parse({}, "  Cam:I\t*:S ").rules, (std::vector<std::string>{"Cam:I", "*:S"}));
    EXPECT_EQ(parse({"X:W"}, "Cam:I *:S").rules, std::vector<std::string>{"X:W"});
    EXPECT_TRUE(parse({}, "").rules.empty());
}

TEST(LogcatOptionsTest, OptionsForADeviceBufferSayWhyTheyMeanNothing) {
    // Each entry holds the arguments and a fragment the message must contain, so the wording
    // around it may change. A bare -n expects the same explanation as "-n 4": the user should
    // learn why it means nothing here and not that a value is missing.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{"-c"}, "-c clears a device's log buffer"},
            {{"-g"}, "-g shows a device's log buffer size"},
            {{"-r", "100"}, "rotate logcat's -f file"},
            {{"-n", "4"}, "rotate logcat's -f file"},
            {{"-n"}, "rotate logcat's -f file"},
            {{"-m", "0"}, "-m: a count of 1 or more"},
            {{"-b", "radio"}, "-b: camera, main or all"},
            {{"-d", "--follow"}, "-d shows what is there and ends"},
            {{"-", "--file", "-"}, "standard input (-) can be read once only"},
            {{"--health", "--follow"}, "--health reads what is there"},
            {{"--around", "12-22 15:02:19", "--since", "12-22 15:02:19"}, "--around sets"},
    };
    for (const auto& [args, expected] : cases) {
        std::string error;
        parse(args, nullptr, &error);
        // The result of the parse is not looked at, but a case that was wrongly accepted fails
        // here, because an empty message contains none of the fragments.
        EXPECT_NE(error.find(expected), std::string::npos) << args[0] << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
}

// ---- cameralogd's own log ----

TEST(DaemonLogTest, ReadsTheEventsItReliesOn) {
    using Kind = DaemonEvent::Kind;
    struct Case {
        const char* line;
        Kind kind;
        // 0 when the line is not about one process. The folder limit's line names pid 44 and still
        // expects 0, because its processes are listed in event.removed.
        int pid;
        // The meaning depends on the kind: an offset for kHandOver (byte 17), a total for kRemoved
        // (4096, not the limit of 65536) and the size of the lost text for kLost. Other kinds
        // leave it 0, even the stop line, which mentions 9 bytes.
        uint64_t bytes;
    };
    // The checks after the loop pick entries 4 and 9 by index, so add new cases after those or
    // adjust the indexes.
    const Case cases[] = {
            {"cameralogd: ready", Kind::kStart, 0, 0},
            {"cameralogd: SIGTERM: saved 2 held buffer(s), 9 bytes in /d/cameralog; exiting",
             Kind::kStop, 0, 0},
            {"cameralogd: pid 42 handed back a buffer of an earlier run; saving it from byte 17",
             Kind::kHandOver, 42, 17},
            {"cameralogd: refused a hand-back of buffer 3 from pid 43: another process holds it",
             Kind::kRefused, 43, 0},
            {"cameralogd: refused a hand-back of buffer 3 from pid 43: it was handed out at "
             "4096 bytes, not 8192",
             Kind::kRefused, 43, 0},
            {"cameralogd: folder limit 65536 bytes, at start-up: removed 1 piece(s), 4096 bytes, "
             "oldest first: pid 44 piece 0",
             Kind::kRemoved, 0, 4096},
            {"cameralogd: pid 47: buffer 2 could not be saved; answered so that the process "
             "keeps it and offers it again",
             Kind::kNotSaved, 47, 0},
            {"cameralogd: pid 48: 300 bytes of a finished buffer could not be written and are "
             "lost",
             Kind::kLost, 48, 300},
            {"cameralogd: refusing /d/cameralog/cameralog-49.p000001.log: not a regular file; "
             "its process's text goes on in a fresh piece",
             Kind::kRefusedFile, 49, 0},
            {"cameralogd: cannot write /d/my: dir/cameralog-50.log: No space left on device; "
             "text is kept unsaved until writing works again",
             Kind::kCannotWrite, 50, 0},
            {"cameralogd: the last run handed out 2 buffer(s) still held; their hand-backs save "
             "the rest",
             Kind::kEarlierParts, 0, 0},
            // The forms of an older service are not taken for these.
            {"cameralogd: removed cameralog-44.log (4096 bytes) to stay within 65536 bytes",
             Kind::kOther, 0, 0},
            {"cameralogd: folder limit 64 bytes, at the stop: removed", Kind::kOther, 0, 0},
            {"cameralogd: refusing /d/notes.txt: x; its process's text goes on in a fresh piece",
             Kind::kOther, 0, 0},
            {"cameralogd: pid 46 is a new client, writing to cameralog-46.log", Kind::kOther, 0, 0},
    };
    for (const Case& c : cases) {
        DaemonEvent event;
        // The parse succeeds for each line of cameralogd's, known or not; an unknown form comes
        // back as kOther. It is false for another program's line, as the last check of this test
        // shows.
        ASSERT_TRUE(parseDaemonEvent(c.line, 0, &event)) << c.line;
        EXPECT_EQ(event.kind, c.kind) << c.line;
        EXPECT_EQ(event.pid, c.pid) << c.line;
        EXPECT_EQ(event.bytes, c.bytes) << c.line;
        EXPECT_FALSE(event.hasTime);
    }
    DaemonEvent whys;
    ASSERT_TRUE(parseDaemonEvent(cases[4].line, 0, &whys));
    EXPECT_EQ(whys.detail, "it was handed out at 4096 bytes, not 8192");
    // The folder in this line, "/d/my: dir", contains a colon and a space, so splitting at the
    // first ": " would cut the path in two. The file is given without its folder, and pid 50 is
    // read from the file's name.
    ASSERT_TRUE(parseDaemonEvent(cases[9].line, 0, &whys));
    EXPECT_EQ(whys.file, "cameralog-50.log");
    EXPECT_EQ(whys.detail, "No space left on device");

    // The daemon's summaries of an episode after its first line count as that many events.
    DaemonEvent refusedMore;
    ASSERT_TRUE(
            parseDaemonEvent("cameralogd: refused 199 more hand-back(s) from pid 43 (no such "
                             "buffer) in the last 5 s",
                             0, &refusedMore));
    EXPECT_EQ(refusedMore.kind, Kind::kRefused);
    EXPECT_EQ(refusedMore.pid, 43);
    // Code that totals refusals has to add count and not 1 for each line, or an episode of 200
    // would show as 2.
    EXPECT_EQ(refusedMore.count, 199u);
    // The reason stands in parentheses in a summary and after a colon in the first line of an
    // episode; both end up in detail.
    EXPECT_EQ(refusedMore.detail, "no such buffer");
    DaemonEvent unsavedMore;
    ASSERT_TRUE(
            parseDaemonEvent("cameralogd: pid 47: 12 more offered buffer(s) could not be "
                             "saved and were answered so that the process keeps them in "
                             "the last 5 s",
                             0, &unsavedMore));
    EXPECT_EQ(unsavedMore.kind, Kind::kNotSaved);
    EXPECT_EQ(unsavedMore.pid, 47);
    // The line has another number, the 5 of "last 5 s", which must not be taken for the count.
    EXPECT_EQ(unsavedMore.count, 12u);

    DaemonEvent timed;
    // The time in front is optional. The cases above have none and leave hasTime false, so time is
    // to be read only after checking it.
    ASSERT_TRUE(parseDaemonEvent("2026-12-22 15:02:19.500000 cameralogd: ready", 0, &timed));
    EXPECT_TRUE(timed.hasTime);
    EXPECT_EQ(timed.time, at(2026, 12, 22, 15, 2, 19, 500000));
    DaemonEvent other;
    EXPECT_FALSE(parseDaemonEvent("some other program: ready", 0, &other));
}

// The folder limit's line names processes by their pieces: oldest first, a range with its
// count when pieces in it were kept, and the processes past the named ones.
TEST(DaemonLogTest, ReadsWhatTheFolderLimitRemoved) {
    DaemonEvent event;
    ASSERT_TRUE(parseDaemonEvent(
            "cameralogd: folder limit 8388608 bytes, in the last episode: removed 7 piece(s), "
            "3145728 bytes, oldest first: pid 4242 pieces 0-2, pid 17 pieces 3-9 (3), pid 5 "
            "piece 4 and 2 more processes",
            0, &event));
    // ASSERT and not EXPECT: with another kind the fields below would mean nothing. The size check
    // further down likewise guards the loop that indexes removed.
    ASSERT_EQ(event.kind, DaemonEvent::Kind::kRemoved);
    EXPECT_EQ(event.detail, "in the last episode");
    EXPECT_EQ(event.pieces, 7u);
    EXPECT_EQ(event.bytes, 3145728u);
    EXPECT_EQ(event.unnamed, 2u);
    ASSERT_EQ(event.removed.size(), 3u);
    // Pieces 0-2 are 3. "3-9 (3)" spans 7 numbers, but the count in parentheses wins, so it is 3
    // as well. A single "piece 4" is 1.
    const std::pair<int, uint64_t> expected[] = {{4242, 3}, {17, 3}, {5, 1}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(event.removed[i].pid, expected[i].first) << i;
        EXPECT_EQ(event.removed[i].pieces, expected[i].second) << i;
    }
    // Kept as the daemon wrote it, count included, so the view can show the range without
    // rebuilding it.
    EXPECT_EQ(event.removed[1].which, "pieces 3-9 (3)");
}

// ---- the health view ----

LogLine mainLine(Micros time, int pid, char priority, const char* tag, const char* text) {
    LogLine line;
    line.time = time;
    // The thread id equals the pid, so these are lines of one thread. A test that needs a second
    // thread sets tid itself.
    line.pid = line.tid = pid;
    line.priority = priority;
    line.tag = tag;
    line.text = text;
    line.fromMainLog = true;
    return line;
}

LogLine cameraLine(Micros time, int pid, const char* text) {
    // Uses the tag App, as the fallback lines of the tests do, so the two differ by the log they
    // came from.
    LogLine line = mainLine(time, pid, 'I', "App", text);
    line.fromMainLog = false;
    return line;
}

// An empty list of pids means no filter: every process that Health reports on is printed.
std::string view(const Health& health, const std::vector<int>& pids = {}) {
    std::string text;
    {
        Output out(&text);
        health.print(out, pids);
    }
    return text;
}

TEST(HealthTest, NamesTheSpansThatFellBackToTheMainLog) {
    Health health;
    const auto t = [](int ms) { return at(2026, 12, 22, 15, 2, 19) + ms * 1000; };
    // Before the redirection: not a fallback.
    health.add(mainLine(t(0), 7, 'I', "App", "before redirect"));
    // From this line on, the process's own lines in the main log count as fallen back; the one at
    // 0 ms does not.
    health.add(mainLine(t(1), 7, 'I', "QELCamLog", "log redirect begin"));
    health.add(cameraLine(t(2), 7, "c1"));
    // The service went away: these are in the main log instead.
    health.add(mainLine(t(10), 7, 'I', "App", "f1"));
    // Counted as a report that the service was not reached, not as a fallen-back line. The next
    // two lines do not count either, and none of the three breaks the span: f1 at 10 ms and f2 at
    // 14 ms stay together.
    health.add(mainLine(t(11), 7, 'E', "QELCamLog", "remoteService null"));
    health.add(mainLine(t(12), 7, 'I', "CamX", "a main-log tag"));
    health.add(mainLine(t(13), 7, 'E', "_K_QNN x", "a mirrored error"));
    health.add(mainLine(t(14), 7, 'W', "App", "f2"));
    // A line in the camera log closes the span, so f3 at 30 ms opens a second one that starts and
    // ends at the same time.
    health.add(cameraLine(t(20), 7, "c2"));
    health.add(mainLine(t(30), 7, 'I', "App", "f3"));
    health.add(mainLine(t(40), 7, 'F', "QELCamLog", "ERROR: cameralog locked warn, tid 8"));
    // Ends the redirection, so the line at 60 ms is ordinary main log text and the last span stays
    // at 30 ms.
    health.add(mainLine(t(50), 7, 'I', "QELCamLog", "release camera log buffer successfully"));
    health.add(mainLine(t(60), 7, 'I', "App", "after unRedirectLog"));
    // A process that never redirected is not a camera process.
    health.add(mainLine(t(5), 9, 'I', "App", "plain"));
    // A complete one.
    health.add(cameraLine(t(3), 8, "only camera"));
    const std::string text = view(health);
    // Fallen-back lines are not lost, hence "lost: 0" beside 3 lines in the main log. The fragment
    // "lost: 0" with a newline right after it fits pid 8 only, since the verdict of pid 7 goes on
    // after a semicolon.
    for (const char* expected : {
                 "pid 7\n  camera log: 2 line(s) from 2026-12-22 15:02:19.002000 to "
                 "2026-12-22 15:02:19.020000\n",
                 "  fell back to the main log: 3 line(s) in 2 span(s)\n"
                 "    2026-12-22 15:02:19.010000 to 2026-12-22 15:02:19.014000: 2 line(s)\n"
                 "    2026-12-22 15:02:19.030000 to 2026-12-22 15:02:19.030000: 1 line(s)\n",
                 "  service not reached: 1 report(s)",
                 "  lock stall reports: 1, the first at 2026-12-22 15:02:19.040000\n",
                 "  verdict: lost: 0; 3 line(s) in the main log from 2026-12-22 15:02:19.010000 "
                 "to 2026-12-22 15:02:19.030000; 1 stall report(s)\n",
                 "pid 8\n  camera log: 1 line(s)",
                 "  verdict: lost: 0\n",
                 "no events file in the folder and its log not given",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
    }
    EXPECT_EQ(text.find("pid 9"), std::string::npos) << text;
    EXPECT_EQ(view(health, {8}).find("pid 7"), std::string::npos);
}

// Feeds lines as a run does: the copies of held text collected ahead from the main log,
// then every line in time order through the one matcher the merged view uses too.
void addAsRunDoes(Health& health, const std::vector<LogLine>& lines) {
    // Two passes are needed because a saved line comes earlier in time than its copy: when the
    // camera line is seen, the matcher must already know which copies are to come. The second pass
    // asks it about each line in the same order in which Health gets them.
    HeldCopies copies;
    for (const LogLine& line : lines)
        copies.addMainLine(line);
    for (const LogLine& line : lines)
        health.add(line, -1, copies.see(line));
}

// unRedirectLog found no service and copied its held buffer to the main log between two lines
// of the library: the copies are named as such, not as lines that fell back, and those that a
// service had saved before it went (the last camera lines, the copy's first) are counted apart.
TEST(HealthTest, NamesTheHeldBufferCopiedAtUnRedirectLog) {
    // For pid 7 the camera log ends in c1, c2 and the copy starts with c1, c2, c3. The overlap of
    // that end and that start is 2 lines, so c3 is the one held by the main log alone.
    std::vector<LogLine> lines;
    const auto t = [](int ms) { return at(2026, 12, 22, 15, 2, 19) + ms * 1000; };
    lines.push_back(mainLine(t(1), 7, 'I', "QELCamLog", "log redirect begin"));
    lines.push_back(cameraLine(t(2), 7, "c0"));
    lines.push_back(cameraLine(t(3), 7, "c1"));
    lines.push_back(cameraLine(t(4), 7, "c2"));
    // Opens the frame around the copy, and "copied 3 lines" closes it; both name buffer 3 and the
    // number of lines.
    lines.push_back(
            mainLine(t(10), 7, 'W', "QELCamLog",
                     "camera log buffer 3: no service took it back; copying its 3 lines to the "
                     "main log"));
    lines.push_back(mainLine(t(10), 7, 'I', "App", "c1"));
    // Another thread's line between the copied ones fell back.
    LogLine other = mainLine(t(10), 7, 'I', "App", "other thread");
    // All lines of the copy share one millisecond, so time cannot tell this one apart. Its thread
    // id does, which is why it counts as fallen back and not as one of the 3 copied lines.
    other.tid = 70;
    lines.push_back(other);
    lines.push_back(mainLine(t(10), 7, 'I', "App", "c2"));
    lines.push_back(mainLine(t(10), 7, 'I', "App", "c3"));
    lines.push_back(mainLine(t(10), 7, 'W', "QELCamLog",
                             "camera log buffer 3: copied 3 lines to the main log"));
    lines.push_back(mainLine(t(11), 7, 'E', "QELCamLog", "release camera log buffer failed"));
    // The copy's lines are in the camera log, but not as its last lines: a service saved
    // none of that buffer.
    lines.push_back(mainLine(t(20), 8, 'I', "QELCamLog", "log redirect begin"));
    lines.push_back(cameraLine(t(21), 8, "d1"));
    lines.push_back(cameraLine(t(22), 8, "d2"));
    lines.push_back(cameraLine(t(23), 8, "later"));
    lines.push_back(
            mainLine(t(30), 8, 'W', "QELCamLog",
                     "camera log buffer 5: no service took it back; copying its 2 lines to the "
                     "main log"));
    lines.push_back(mainLine(t(30), 8, 'I', "App", "d1"));
    lines.push_back(mainLine(t(30), 8, 'I', "App", "d2"));
    lines.push_back(mainLine(t(30), 8, 'W', "QELCamLog",
                             "camera log buffer 5: copied 2 lines to the main log"));
    // A line that fell back before the copy still counts as such.
    lines.push_back(mainLine(t(40), 9, 'I', "QELCamLog", "log redirect begin"));
    lines.push_back(mainLine(t(41), 9, 'I', "App", "f1"));
    Health health;
    addAsRunDoes(health, lines);
    const std::string text = view(health);
    for (const char* expected : {
                 "pid 7\n  camera log: 3 line(s)",
                 "  fell back to the main log: 1 line(s) in 1 span(s)\n",
                 "  copied from a held buffer no service took back: 3 line(s) in 1 copy(ies), the "
                 "first at 2026-12-22 15:02:19.010000: 2 of them also in the camera log, 1 only "
                 "in the main log\n",
                 "  verdict: lost: 0; 1 line(s) in the main log from 2026-12-22 15:02:19.010000 "
                 "to 2026-12-22 15:02:19.010000; 3 line(s) copied from a held buffer (2 of them "
                 "also in the camera log, 1 only in the main log)\n",
                 "pid 8\n",
                 "  copied from a held buffer no service took back: 2 line(s) in 1 copy(ies), the "
                 "first at 2026-12-22 15:02:19.030000: 0 of them also in the camera log, 2 only "
                 "in the main log\n",
                 "pid 9\n",
                 "  fell back to the main log: 1 line(s) in 1 span(s)\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
    }
}

// What was lost, read off the pieces a folder holds and the events file's removal records:
// exact where a record counted a piece's lines, estimated from the kept pieces otherwise.
struct PieceCase {
    // Also names the folder the test creates, and mkdir fails if that exists, so it must be unique
    // and usable as a file name.
    const char* name;
    std::vector<std::pair<uint32_t, int>> pieces;  // piece, lines (1 ms apart, 100 ms a piece)
    std::vector<std::string> records;              // of the events file
    bool redirectLine;                             // "log redirect begin" at 0 ms
    // Compared from "verdict: " up to the newline, so it must hold the complete verdict and not a
    // part of it.
    const char* verdict;
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of
// PieceCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const PieceCase& c, std::ostream* os) {
    *os << c.name;
}

class HealthPiecesTest : public testing::TestWithParam<PieceCase> {};

TEST_P(HealthPiecesTest, SaysWhatTheFolderLost) {
    const PieceCase& c = GetParam();
    const std::string dir = kesu::test::deviceDir() + "/" + c.name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    {
        // The stream lives in a block of its own so that it is closed, and its text written out,
        // before readEventsFiles opens the file.
        std::ofstream events(dir + "/" + kesu::kEventsFileName);
        for (const std::string& record : c.records)
            events << record << "\n";
    }
    Health health;
    const auto t = [](int ms) { return at(2027, 1, 4, 2, 41, 0) + ms * 1000; };
    // Without records the events file is not read at all, so a missing piece can be noticed from
    // the gap in the numbering alone.
    if (!c.records.empty()) {
        std::string error;
        ASSERT_TRUE(health.readEventsFiles(dir, &error)) << error;
    }
    health.setFolderRead();
    health.setMainLogRead(true);
    for (size_t i = 0; i < c.pieces.size(); ++i)
        health.addPiece(static_cast<int>(i), 7, c.pieces[i].first);
    // The time of this line bounds a loss from below when the first pieces are gone: "between" 0
    // ms and the first kept line. Without it the verdict can say no more than "before" that line.
    if (c.redirectLine) health.add(mainLine(t(0), 7, 'I', "QELCamLog", "log redirect begin"));
    // The index i is what ties a line to the piece registered under it above. Line n of piece p is
    // at 100 * p + 100 + n ms: the last of 10 lines in piece 1 is at 209 ms and the first in piece
    // 3 at 400 ms, which are the two ends in AGap.
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        for (int line = 0; line < c.pieces[i].second; ++line) {
            health.add(
                    cameraLine(t(100 * static_cast<int>(c.pieces[i].first) + 100 + line), 7, "x"),
                    static_cast<int>(i));
        }
    }
    const std::string text = view(health);
    EXPECT_NE(text.find(std::string("  verdict: ") + c.verdict + "\n"), std::string::npos)
            << c.verdict << "\n---\n"
            << text;
}

// Fits the times the test gives to piece 0: 7 lines from 100 to 106 ms. With the lines counted and
// both ends given, the verdict is exact and needs no "about".
constexpr char kRemoved0[] =
        "time=2027-01-04T02:41:00.150000 run=1-1 seq=2 event=removed pid=7 piece=0 bytes=700 "
        "lines=7 first=2027-01-04T02:41:00.100000 last=2027-01-04T02:41:00.106000";

// Estimates leave out the last piece when there are others, as it may not be full: 10, 10 and 4
// lines average 10, not 8, and two missing pieces make 20. A single kept piece of 12 lines is used
// as it is. A record for a number that still exists counts only if it is older than the piece's
// lines: one of 90 ms precedes piece 0, which starts at 100 ms, while one of 250 ms follows piece
// 1's lines at 200 to 209 ms.
INSTANTIATE_TEST_SUITE_P(
        Cases, HealthPiecesTest,
        testing::Values(
                PieceCase{"AllThere", {{0, 10}, {1, 4}}, {}, true, "lost: 0"},
                PieceCase{"AGap",
                          {{0, 10}, {1, 10}, {3, 4}},
                          {},
                          false,
                          "lost: about 10 line(s) (1 piece(s) gone with no count of their lines, "
                          "seen in the pieces' numbering; 10 line(s) in a kept piece on average) "
                          "between 2027-01-04 02:41:00.209000 and 2027-01-04 02:41:00.400000, "
                          "removed by the folder limit"},
                PieceCase{"NumberingPastZero",
                          {{2, 10}, {3, 10}, {4, 3}},
                          {},
                          true,
                          "lost: about 20 line(s) (2 piece(s) gone with no count of their lines, "
                          "seen in the pieces' numbering; 10 line(s) in a kept piece on average) "
                          "between 2027-01-04 02:41:00.000000 and 2027-01-04 02:41:00.300000, "
                          "removed by the folder limit"},
                PieceCase{"Recorded",
                          {{1, 10}},
                          {kRemoved0,
                           // A record of a piece that is still there counts for nothing.
                           "time=2027-01-04T02:41:00.250000 run=1-1 seq=3 event=removed pid=7 "
                           "piece=1 bytes=700 lines=99"},
                          true,
                          "lost: 7 line(s) between 2027-01-04 02:41:00.100000 and 2027-01-04 "
                          "02:41:00.106000, removed by the folder limit"},
                // A later run wrote a piece 0 afresh after the one recorded was removed.
                PieceCase{"RecordOfAnEarlierPieceOfTheSameName",
                          {{0, 5}},
                          {"time=2027-01-04T02:41:00.090000 run=1-1 seq=2 event=removed pid=7 "
                           "piece=0 bytes=700 lines=7 first=2027-01-04T02:41:00.050000 "
                           "last=2027-01-04T02:41:00.056000"},
                          false,
                          "lost: 7 line(s) between 2027-01-04 02:41:00.050000 and 2027-01-04 "
                          "02:41:00.056000, removed by the folder limit"},
                PieceCase{"RecordWithoutLines",
                          {{1, 12}},
                          {"time=2027-01-04T02:41:00.150000 run=1-1 seq=2 event=removed pid=7 "
                           "piece=0 bytes=700"},
                          false,
                          "lost: about 12 line(s) (1 piece(s) gone with no count of their lines, "
                          "no record in the events file; 12 line(s) in a kept piece on average) "
                          "before 2027-01-04 02:41:00.200000, removed by the folder limit"},
                PieceCase{"LostText",
                          {{0, 3}},
                          {"time=2027-01-04T02:41:00.150000 run=1-1 seq=2 event=lost pid=7 "
                           "bytes=300 lines=5 first=2027-01-04T02:41:00.120000 "
                           "last=2027-01-04T02:41:00.130000 why=x"},
                          false,
                          "lost: 5 line(s) between 2027-01-04 02:41:00.120000 and 2027-01-04 "
                          "02:41:00.130000, never saved because the folder could not be "
                          "written"}),
        [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camlogcat
