// logcat's main log layouts as camlogcat reads them, line by line and record by record,
// and the copies of a held buffer matched against the camera log.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "held_copies.h"
#include "log_line.h"
#include "main_line.h"
#include "merge.h"

namespace camlogcat {
namespace {

struct LayoutCase {
    const char* name;
    const char* line;
    int pid;
    int tid;  // -1: the layout has none
    char priority;
    const char* tag;
    const char* text;
    bool timed;
    int uid = -1;
};

class MainLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(MainLayoutTest, ReadsEveryField) {
    const LayoutCase& c = GetParam();
    MainLineParser parser;
    LogLine line;
    MainStamp stamp;
    ASSERT_EQ(parser.parse(c.line, &line, &stamp), MainLineParser::Result::kLine) << c.line;
    EXPECT_EQ(line.pid, c.pid);
    if (c.tid >= 0) {
        EXPECT_TRUE(line.hasTid);
        EXPECT_EQ(line.tid, c.tid);
    } else {
        EXPECT_FALSE(line.hasTid);
    }
    EXPECT_EQ(line.priority, c.priority);
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.uid, c.uid);
    EXPECT_EQ(stamp.kind == MainStamp::Kind::kCivil, c.timed);
    if (c.timed) {
        EXPECT_EQ(stamp.month, 1);
        EXPECT_EQ(stamp.day, 4);
        EXPECT_EQ(stamp.timeOfDay / 1000, (2 * 3600 + 45 * 60 + 11) * 1000 + 928);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Layouts, MainLayoutTest,
        testing::Values(
                // threadtime: padded tag, a tag with a blank and one with a colon, an empty
                // text, a 7-digit pid, non-ASCII text, "): " in the text, uid.
                LayoutCase{"Threadtime", "01-04 02:45:11.928   493   494 I EDEN    : npu", 493, 494,
                           'I', "EDEN", "npu", true},
                LayoutCase{"ThreadtimeBlankTag", "01-04 02:45:11.928   493   494 W My Tag: a b",
                           493, 494, 'W', "My Tag", "a b", true},
                LayoutCase{"ThreadtimeColonTag", "01-04 02:45:11.928   493   494 W a:b: x", 493,
                           494, 'W', "a:b", "x", true},
                LayoutCase{"ThreadtimeEmptyText", "01-04 02:45:11.928   493   494 D Cam: ", 493,
                           494, 'D', "Cam", "", true},
                LayoutCase{"ThreadtimeSevenDigitPid",
                           "01-04 02:45:11.928 1234567 1234568 E Cam: big", 1234567, 1234568, 'E',
                           "Cam", "big", true},
                LayoutCase{"ThreadtimeUtf8",
                           "01-04 02:45:11.928   493   494 I Kamera: Bild \xc3\xbc", 493, 494, 'I',
                           "Kamera", "Bild \xc3\xbc", true},
                LayoutCase{"ThreadtimeUid", "01-04 02:45:11.928  1000   493   494 I Cam: u", 493,
                           494, 'I', "Cam", "u", true, 1000},
                LayoutCase{"ThreadtimeUsecYearZone",
                           "2027-01-04 02:45:11.928051 +0100   493   494 I Cam: z", 493, 494, 'I',
                           "Cam", "z", true},
                LayoutCase{"ThreadtimeNsec", "01-04 02:45:11.928051123   493   494 I Cam: n", 493,
                           494, 'I', "Cam", "n", true},
                // time
                LayoutCase{"Time", "01-04 02:45:11.928 I/My Tag  (  493): a (b): c", 493, -1, 'I',
                           "My Tag", "a (b): c", true},
                LayoutCase{"TimeUid", "01-04 02:45:11.928 I/Cam     (10123:  493): u", 493, -1, 'I',
                           "Cam", "u", true, 10123},
                LayoutCase{"TimeUserName", "01-04 02:45:11.928 I/Cam     ( root:  493): r", 493, -1,
                           'I', "Cam", "r", true},
                LayoutCase{"TimeEmptyText", "01-04 02:45:11.928 W/Cam     (  493): ", 493, -1, 'W',
                           "Cam", "", true},
                // layouts without a time
                LayoutCase{"Brief", "I/My Tag  (1234567): a (b): c", 1234567, -1, 'I', "My Tag",
                           "a (b): c", false},
                LayoutCase{"Tag", "W/a:b     : x", 0, -1, 'W', "a:b", "x", false},
                LayoutCase{"Thread", "E(  493:  494) a (b): c", 493, 494, 'E', "", "a (b): c",
                           false},
                LayoutCase{"ThreadUid", "E( 1000:  493:  494) u", 493, 494, 'E', "", "u", false,
                           1000},
                LayoutCase{"Process", "I(  493) npu done  (My Tag)", 493, -1, 'I', "My Tag",
                           "npu done", false},
                LayoutCase{"ProcessEmptyText", "I(  493)   (Cam)", 493, -1, 'I', "Cam", "", false},
                // color and CR line ends
                LayoutCase{"ColorCrlf",
                           "\x1b[38;5;40m01-04 02:45:11.928   493   494 I Cam: c\x1b[0m\r", 493,
                           494, 'I', "Cam", "c", true},
                LayoutCase{"Crlf", "01-04 02:45:11.928   493   494 I Cam: false\r", 493, 494, 'I',
                           "Cam", "false", true}),
        [](const auto& info) { return std::string(info.param.name); });

TEST(MainLayoutTest, EpochAndMonotonicTimes) {
    MainLineParser parser;
    LogLine line;
    MainStamp stamp;
    ASSERT_EQ(parser.parse("1767491111.928051   493   494 I Cam: e", &line, &stamp),
              MainLineParser::Result::kLine);
    EXPECT_EQ(stamp.kind, MainStamp::Kind::kAbsolute);
    EXPECT_EQ(stamp.absolute % kMicrosPerSecond, 928051);
    EXPECT_FALSE(parser.sawMonotonic());
    ASSERT_EQ(parser.parse("   123.456   493   494 I Cam: m", &line, &stamp),
              MainLineParser::Result::kLine);
    EXPECT_EQ(stamp.kind, MainStamp::Kind::kNone);
    EXPECT_EQ(line.text, "m");
    EXPECT_TRUE(parser.sawMonotonic());
}

// A long record: a header, its text over one or more lines, a blank line.
TEST(MainLayoutTest, LongRecordsGiveEachTextLineTheHeadersFields) {
    const char* lines[] = {"--------- beginning of main",
                           "[ 01-04 02:45:11.928   493:  494 I/My Tag   ]",
                           "first",
                           "",
                           "[ 01-04 02:45:11.929  1000:  493:  495 E/a:b ]",
                           "two (x): lines",
                           "second line",
                           "",
                           "[ 01-04 02:45:11.930   493:  494 D/Cam      ]",
                           "",
                           ""};
    MainLineParser parser;
    std::vector<std::string> seen;
    for (const char* text : lines) {
        LogLine line;
        MainStamp stamp;
        const auto result = parser.parse(text, &line, &stamp);
        ASSERT_NE(result, MainLineParser::Result::kForeign) << text;
        if (result != MainLineParser::Result::kLine) continue;
        EXPECT_FALSE(line.ownLayout);
        seen.push_back(std::to_string(line.pid) + "/" + std::to_string(line.tid) + " " +
                       line.priority + " " + std::string(line.tag) + ": " + std::string(line.text) +
                       " uid " + std::to_string(line.uid) + " ms " +
                       std::to_string(stamp.timeOfDay / 1000 % 1000));
    }
    const std::vector<std::string> expected = {
            "493/494 I My Tag: first uid -1 ms 928",
            "493/495 E a:b: two (x): lines uid 1000 ms 929",
            "493/495 E a:b: second line uid 1000 ms 929",
            "493/494 D Cam:  uid -1 ms 930",
    };
    EXPECT_EQ(seen, expected);
}

TEST(MainLayoutTest, RawOnlyWhenAskedAndForeignLinesStayForeign) {
    MainLineParser guessing;
    LogLine line;
    MainStamp stamp;
    EXPECT_EQ(guessing.parse("{\"json\": 1}", &line, &stamp), MainLineParser::Result::kForeign);
    EXPECT_EQ(guessing.parse("just some words", &line, &stamp), MainLineParser::Result::kForeign);
    // Seconds too many for an epoch time: no time, and no overflow on the way.
    EXPECT_EQ(guessing.parse("17674767491111.928   493   494 I Cam: e", &line, &stamp),
              MainLineParser::Result::kForeign);
    EXPECT_EQ(guessing.parse("99999999999999999999999.928   493   494 I Cam: e", &line, &stamp),
              MainLineParser::Result::kForeign);
    MainLineParser raw;
    raw.setRaw();
    ASSERT_EQ(raw.parse("just some words\r", &line, &stamp), MainLineParser::Result::kLine);
    EXPECT_EQ(line.text, "just some words");
    EXPECT_TRUE(line.timeless);
}

// ---- copies of a held buffer ----

CopiedLine copied(char priority, const char* tag, const char* text) {
    return CopiedLine{priority, tag, text};
}

TEST(SavedPrefixTest, FindsTheLongestSavedStart) {
    const std::deque<CopiedLine> tail = {copied('I', "A", "x"), copied('I', "A", "frame"),
                                         copied('I', "A", "frame")};
    // The buffer held "frame frame frame": two were saved.
    EXPECT_EQ(savedPrefixLength(tail, {copied('I', "A", "frame"), copied('I', "A", "frame"),
                                       copied('I', "A", "frame")}),
              2u);
    // Nothing saved: the copies start with a line the tail does not end in.
    EXPECT_EQ(savedPrefixLength(tail, {copied('I', "A", "y"), copied('I', "A", "frame")}), 0u);
    // All saved.
    EXPECT_EQ(savedPrefixLength(tail, {copied('I', "A", "x"), copied('I', "A", "frame"),
                                       copied('I', "A", "frame")}),
              3u);
    // A priority apart is another line.
    EXPECT_EQ(savedPrefixLength(tail, {copied('W', "A", "frame")}), 0u);
    EXPECT_EQ(savedPrefixLength({}, {copied('I', "A", "x")}), 0u);
}

// What the one matcher of held copies makes of each line, in time order. The merged view
// drops the lines it calls saved and the health view counts them "also in the camera log".
struct Step {
    bool camera;
    int tid;
    char priority;
    const char* tag;
    const char* text;
};
constexpr int kPid = 7;
Step cam(const char* text) {
    return {true, kPid, 'I', "App", text};
}
Step copy(const char* text, int tid = kPid) {
    return {false, tid, 'I', "App", text};
}
Step start(const char* lines) {
    static std::deque<std::string> texts;  // the views of the lines point here
    texts.push_back(std::string("camera log buffer 3: no service took it back; copying its ") +
                    lines + " lines to the main log");
    return {false, kPid, 'W', "QELCamLog", texts.back().c_str()};
}
const Step kEnd = {false, kPid, 'W', "QELCamLog",
                   "camera log buffer 3: copied 3 lines to the main log"};

struct CopyCase {
    const char* name;
    std::vector<Step> steps;
    // A letter a step: '.' none, S start, E end, s saved, c copied only, u not compared.
    const char* roles;
    bool collectedAhead = true;
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldCopiesTest : public testing::TestWithParam<CopyCase> {};

TEST_P(HeldCopiesTest, SaysWhatEachLineIsToTheCopies) {
    const CopyCase& c = GetParam();
    std::vector<LogLine> lines;
    for (const Step& step : c.steps) {
        LogLine line;
        line.time = static_cast<Micros>(lines.size());
        line.pid = kPid;
        line.tid = step.tid;
        line.priority = step.priority;
        line.tag = step.tag;
        line.text = step.text;
        line.fromMainLog = !step.camera;
        lines.push_back(line);
    }
    HeldCopies copies;
    if (c.collectedAhead) {
        for (const LogLine& line : lines)
            copies.addMainLine(line);
    }
    std::string roles;
    for (const LogLine& line : lines)
        roles += ".SEcsu"[static_cast<int>(copies.see(line))];
    EXPECT_EQ(roles, c.roles);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, HeldCopiesTest,
        testing::Values(CopyCase{"SavedStartShownOnce",
                                 {cam("a"), cam("b"), start("3"), copy("a"), copy("other", 70),
                                  copy("b"), copy("c"), kEnd},
                                 "..Ss.scE"},
                        // The process was killed while it copied: no end line.
                        CopyCase{"CutShortCountsAsFarAsItGot",
                                 {cam("a"), cam("b"), start("3"), copy("a"), copy("b")},
                                 "..Sss"},
                        // The library never copies a mirrored error, so it does not part the two.
                        CopyCase{"MirroredErrorAfterTheSavedLines",
                                 {cam("a"),
                                  {true, kPid, 'E', "EDEN", "npu timeout"},
                                  start("1"),
                                  copy("a"),
                                  kEnd},
                                 "..SsE"},
                        // The lines before a copy belong to its buffer or earlier ones, never to a
                        // later copy's.
                        CopyCase{"LaterCopyNotMatchedWithLinesBeforeAnEarlierOne",
                                 {cam("a"), start("1"), copy("a"), kEnd, start("1"), copy("a"),
                                  kEnd},
                                 ".SsESc"
                                 "E"},
                        CopyCase{"NothingSaved",
                                 {cam("x"), start("2"), copy("a"), copy("x"), kEnd},
                                 ".SccE"},
                        // Lines past the count the frame announced are the thread's own again.
                        CopyCase{"PastTheAnnouncedCount",
                                 {cam("a"), start("1"), copy("a"), copy("later"), kEnd},
                                 ".Ss.E"},
                        // A main log read once, from a pipe: framed, counted, not compared.
                        CopyCase{"NotCollectedAhead",
                                 {cam("a"), start("2"), copy("a"), copy("b"), kEnd},
                                 ".SuuE",
                                 false}),
        [](const testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace camlogcat
