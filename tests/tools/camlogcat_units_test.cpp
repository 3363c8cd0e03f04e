// The parts of camlogcat one by one: line parsing, times and years, filters, JSON, output
// and options (the merge is in camlogcat_merge_test.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "camlogcat_test_support.h"
#include "filter.h"
#include "log_line.h"
#include "main_line.h"
#include "merge.h"
#include "options.h"
#include "output.h"
#include "prescan.h"

namespace camlogcat {
namespace {

// ---- parsing ----

struct CameraCase {
    const char* name;
    const char* line;
    // When false, only the refusal is checked, so such a case leaves out the fields below and
    // keeps their defaults.
    bool parses;
    int pid = 0;
    int tid = 0;
    char priority = 0;
    const char* tag = "";
    const char* text = "";
};

class CameraLineTest : public testing::TestWithParam<CameraCase> {};

// Parses one line and compares every field with the case; a line that must be refused ends after
// the return value has been checked.
TEST_P(CameraLineTest, Parses) {
    const CameraCase& c = GetParam();
    LogLine line;
    // ASSERT rather than EXPECT: if the parser wrongly refuses a line, the test stops here and
    // does not compare fields that were not filled in.
    ASSERT_EQ(parseCameraLine(c.line, &line), c.parses);
    if (!c.parses) return;
    EXPECT_EQ(line.pid, c.pid);
    EXPECT_EQ(line.tid, c.tid);
    EXPECT_EQ(line.priority, c.priority);
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(line.text, c.text);
    // The raw line must come back whole and unchanged, because FormatTest expects the camera
    // layout to print exactly this text plus a newline.
    EXPECT_EQ(line.raw, c.line);
}

// The tag ends at the first colon that a blank follows: "My Tag: a: b" gives "My Tag" and "a: b",
// while "a:b: c" gives "a:b" and "c". Ids are padded to five columns but may be wider, as 4194304
// is, so the fields after them have no fixed column. Day 00 in the 1900 line is accepted although
// month 13 and hour 25 are refused. 99999999999 does not fit a 32-bit int and must be refused, not
// wrapped.
INSTANTIATE_TEST_SUITE_P(
        Lines, CameraLineTest,
        testing::Values(
                CameraCase{"Plain", "2026-12-22 15:02:19.276512 26872 26873 I Demo: frame 0", true,
                           26872, 26873, 'I', "Demo", "frame 0"},
                CameraCase{"ShortIds", "2026-12-22 15:02:19.276512     7    12 W T: x", true, 7, 12,
                           'W', "T", "x"},
                CameraCase{"WideIds", "2026-12-22 15:02:19.276512 4194304 4194305 E T: x", true,
                           4194304, 4194305, 'E', "T", "x"},
                CameraCase{"TagWithBlanks", "2026-12-22 15:02:19.276512   1   2 D My Tag: a: b",
                           true, 1, 2, 'D', "My Tag", "a: b"},
                CameraCase{"TagWithColon", "2026-12-22 15:02:19.276512     1     2 D a:b: c", true,
                           1, 2, 'D', "a:b", "c"},
                CameraCase{"EmptyTagAndText", "2026-12-22 15:02:19.276512     1     2 U : ", true,
                           1, 2, 'U', "", ""},
                CameraCase{"NoLocalTime", "1900-01-00 00:00:00.000001     1     2 I T: x", true, 1,
                           2, 'I', "T", "x"},
                CameraCase{"NoColon", "2026-12-22 15:02:19.276512     1     2 I T x", false},
                CameraCase{"BadMonth", "2026-13-22 15:02:19.276512     1     2 I T: x", false},
                CameraCase{"BadHour", "2026-12-22 25:02:19.276512     1     2 I T: x", false},
                CameraCase{"LetterInPid", "2026-12-22 15:02:19.276512    1x     2 I T: x", false},
                CameraCase{"HugePid", "2026-12-22 15:02:19.276512 99999999999 2 I T: x", false},
                CameraCase{"MainLogLine", "12-22 15:02:19.276     1     2 I T: x", false},
                CameraCase{"Cut", "2026-12-22 15:02:19.2765", false},
                CameraCase{"Empty", "", false}),
        [](const auto& info) { return std::string(info.param.name); });

// A main log line carries no year, so the parser hands month, day and time of day back in a
// separate stamp, which YearResolver or resolveYearBefore later turns into a full time.
TEST(MainLineTest, ParsesThreadtimeAndDefersTheYear) {
    LogLine line;
    MainStamp stamp;
    ASSERT_TRUE(parseMainLine("12-22 17:29:34.071  1234  1235 E QELCamLog: remoteService null",
                              &line, &stamp));
    EXPECT_TRUE(line.fromMainLog);
    EXPECT_EQ(line.pid, 1234);
    EXPECT_EQ(line.tid, 1235);
    EXPECT_EQ(line.priority, 'E');
    EXPECT_EQ(line.tag, "QELCamLog");
    EXPECT_EQ(line.text, "remoteService null");
    EXPECT_EQ(stamp.month, 12);
    EXPECT_EQ(stamp.day, 22);
    // 17:29:34 is 62974 seconds after midnight, and .071 adds 71000 microseconds; the sum,
    // 62974071000, needs more than 32 bits.
    EXPECT_EQ(stamp.timeOfDay, ((17 * 60 + 29) * 60 + 34) * kMicrosPerSecond + 71000);
    // The line has three fraction digits, so the last three digits of the microseconds are unknown
    // and not really zero.
    EXPECT_TRUE(line.millisOnly);
    EXPECT_FALSE(parseMainLine("12-22 17:29:34.071  1234  1235 E no colon", &line, &stamp));
}

TEST(TimeTest, CivilDaysRoundTrip) {
    // Day 0 is 1970-01-01, so -1 is 1969-12-31 and checks the rounding of negative counts. 59 is
    // 1970-03-01, the day after a February of 28 days, 10957 is 2000-01-01, 20809 is 2026-12-22
    // and 2932896 is 9999-12-31.
    for (int64_t days : {-1000000LL, -1LL, 0LL, 59LL, 10957LL, 20809LL, 2932896LL}) {
        int year = 0, month = 0, day = 0;
        civilFromDays(days, &year, &month, &day);
        // Going there and back catches only a disagreement between the two functions; the fixed
        // dates below catch an error that both share.
        EXPECT_EQ(daysFromCivil(year, month, day), days);
    }
    EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
    // 2000 is divisible by 400 and so has a 29 February, which makes 1 March two days after the
    // 28th; a rule that skips every century year would give 1.
    EXPECT_EQ(daysFromCivil(2000, 3, 1) - daysFromCivil(2000, 2, 28), 2);  // leap year
    // The text takes 26 characters and its terminator one more; a shorter buffer would be overrun.
    char text[27] = {};
    formatCameraTime(at(2026, 12, 22, 15, 2, 19, 276512), text);
    EXPECT_STREQ(text, "2026-12-22 15:02:19.276512");
}

// Builds a stamp as parseMainLine fills it, with timeOfDay in microseconds since midnight.
MainStamp stampOf(int month, int day, Micros timeOfDay) {
    MainStamp stamp;
    stamp.month = month;
    stamp.day = day;
    stamp.timeOfDay = timeOfDay;
    return stamp;
}

TEST(YearResolverTest, TakesTheNearestYearAndFollowsTheLogPastNewYear) {
    // One resolver takes the three stamps below in the order of the log, across midnight of New
    // Year. The second lies 70 seconds after this start if read as 2027, but almost a year before
    // it if read as 2026.
    YearResolver resolver(at(2026, 12, 31, 23, 59, 0));
    EXPECT_EQ(resolver.resolve(stampOf(12, 31, (23 * 3600 + 59 * 60 + 30) * kMicrosPerSecond)),
              at(2026, 12, 31, 23, 59, 30));
    // After midnight the log goes on into 2027, not back to January 2026.
    EXPECT_EQ(resolver.resolve(stampOf(1, 1, 10 * kMicrosPerSecond)), at(2027, 1, 1, 0, 0, 10));
    EXPECT_EQ(resolver.resolve(stampOf(1, 2, 0)), at(2027, 1, 2, 0, 0, 0));
    // A main log from late December read against camera lines of early January.
    YearResolver early(at(2027, 1, 1, 0, 5, 0));
    // Read as 2026 this is 65 minutes before the start; read as 2027 it would be nearly a year
    // after it.
    EXPECT_EQ(early.resolve(stampOf(12, 31, 23 * 3600 * kMicrosPerSecond)),
              at(2026, 12, 31, 23, 0, 0));
}

// A main log's time without a year: the latest year that does not put it past the file's
// last change (a day allowed for clocks and zones), so a log spanning New Year reads right.
TEST(YearBeforeTest, TakesTheLatestYearNotInTheFuture) {
    // With the day allowed, the limit is 2027-01-05 02:41. Midnight of 5 January is still below it
    // and keeps 2027; midnight of 6 January is past it and falls back to 2026.
    const Micros changed = at(2027, 1, 4, 2, 41, 0);
    const struct {
        int month, day;
        Micros expected;
    } cases[] = {
            {3, 17, at(2026, 3, 17, 0, 0, 0)},      // not 2027-03-17, in the future
            {12, 31, at(2026, 12, 31, 0, 0, 0)},    // before New Year
            {1, 4, at(2027, 1, 4, 0, 0, 0)},        // the day of the change
            {1, 5, at(2027, 1, 5, 0, 0, 0)},        // within the day allowed
            {1, 6, at(2026, 1, 6, 0, 0, 0)},        // past it
            {2, 29, at(2024, 2, 29, 0, 0, 0) + 0},  // only a leap year has it
    };
    for (const auto& c : cases) {
        const Micros got = resolveYearBefore(stampOf(c.month, c.day, 0), changed);
        // For 29 February only the bound is checked: the result must not lie after the file's last
        // change.
        if (c.month == 2 && c.day == 29) {
            EXPECT_LE(got, changed) << c.month << "-" << c.day;
            continue;
        }
        EXPECT_EQ(got, c.expected) << c.month << "-" << c.day;
    }
}

struct TimeRuleCase {
    const char* name;
    const char* rule;
    bool parses;
    // True for a rule that starts at the month, as logcat writes times; the parser then answers
    // through the stamp and not through the absolute time.
    bool needsYear = false;
    // The expected time. For a rule without a year it is what the stamp becomes once resolved
    // against 1 November 2026.
    Micros absolute = 0;
};

class TimeRuleTest : public testing::TestWithParam<TimeRuleCase> {};

TEST_P(TimeRuleTest, Parses) {
    const TimeRuleCase& c = GetParam();
    bool needsYear = false;
    Micros absolute = 0;
    MainStamp stamp;
    // Both outputs are passed each time, since the parser itself decides which one the rule fills
    // and says so in needsYear.
    ASSERT_EQ(parseTimeRule(c.rule, &needsYear, &absolute, &stamp), c.parses);
    if (!c.parses) return;
    EXPECT_EQ(needsYear, c.needsYear);
    if (c.needsYear) {
        // 22 December 2026 is 51 days after this start and 22 December 2025 more than 300 days
        // before it, so the nearest year is 2026.
        EXPECT_EQ(YearResolver(at(2026, 11, 1, 0, 0, 0)).resolve(stamp), c.absolute);
    } else {
        EXPECT_EQ(absolute, c.absolute);
    }
}

// Fraction digits count as decimal places and not as a number of microseconds: ".5" is 500000 and
// ".276" is 276000. One to six digits are accepted, with or without a year. A seventh digit is
// refused rather than cut off, and so is a point with no digit after it.
INSTANTIATE_TEST_SUITE_P(
        Rules, TimeRuleTest,
        testing::Values(TimeRuleCase{"Full", "2026-12-22 15:02:19.276512", true, false,
                                     at(2026, 12, 22, 15, 2, 19, 276512)},
                        TimeRuleCase{"NoFraction", "2026-12-22 15:02:19", true, false,
                                     at(2026, 12, 22, 15, 2, 19)},
                        TimeRuleCase{"ShortFraction", "2026-12-22 15:02:19.5", true, false,
                                     at(2026, 12, 22, 15, 2, 19, 500000)},
                        TimeRuleCase{"Logcat", "12-22 15:02:19.276", true, true,
                                     at(2026, 12, 22, 15, 2, 19, 276000)},
                        TimeRuleCase{"LogcatNoFraction", "12-22 15:02:19", true, true,
                                     at(2026, 12, 22, 15, 2, 19)},
                        TimeRuleCase{"TooLongFraction", "2026-12-22 15:02:19.1234567", false},
                        TimeRuleCase{"LogcatMicros", "12-22 15:02:19.717500", true, true,
                                     at(2026, 12, 22, 15, 2, 19, 717500)},
                        TimeRuleCase{"LogcatOneDigit", "12-22 15:02:19.7", true, true,
                                     at(2026, 12, 22, 15, 2, 19, 700000)},
                        TimeRuleCase{"LogcatTooLongFraction", "12-22 15:02:19.7175001", false},
                        TimeRuleCase{"LogcatEmptyFraction", "12-22 15:02:19.", false},
                        TimeRuleCase{"LogcatBadFraction", "12-22 15:02:19.71x", false},
                        TimeRuleCase{"Garbage", "yesterday", false},
                        TimeRuleCase{"BadMinute", "2026-12-22 15:72:19", false},
                        TimeRuleCase{"TrailingJunk", "2026-12-22 15:02:19x", false}),
        [](const auto& info) { return std::string(info.param.name); });

// ---- filters ----

struct RuleCase {
    const char* name;
    std::vector<const char*> rules;
    // Set as the -s option sets it: a tag that no rule names is then hidden.
    bool silent;
    char priority;
    const char* tag;
    bool shown;
};

class FilterRuleTest : public testing::TestWithParam<RuleCase> {};

// Builds a filter from the case's rules in the order given and asks it about a single line; pid,
// tid, text and time stay at lineOf's defaults, as no case restricts them.
TEST_P(FilterRuleTest, ShowsAsLogcatWould) {
    const RuleCase& c = GetParam();
    Filter filter;
    std::string error;
    if (c.silent) filter.silenceByDefault();
    // A rule that fails to parse stops the test, or a line might seem rightly shown just because
    // its rule was never added.
    for (const char* rule : c.rules)
        ASSERT_TRUE(filter.addRule(rule, &error)) << error;
    EXPECT_EQ(filter.accepts(lineOf(c.priority, c.tag)), c.shown);
}

// A tag's own rule wins over "*" whichever comes first: with "A:E" and "*:S" a W line of A is
// hidden for being below E, and with "*:S" and "A:D" a D line of A is shown. A tag alone means
// level V. The level follows the last colon, so "a:b:I" is tag "a:b" at I. Tags must match whole,
// so "Cam" does not cover "Camera", while the level letter may be lowercase. U and M are no logcat
// levels, yet they show when nothing restricts them.
INSTANTIATE_TEST_SUITE_P(
        Rules, FilterRuleTest,
        testing::Values(RuleCase{"NoRuleShowsAll", {}, false, 'V', "A", true},
                        RuleCase{"NoRuleShowsUnknown", {}, false, 'U', "A", true},
                        RuleCase{"StarW_HidesI", {"*:W"}, false, 'I', "A", false},
                        RuleCase{"StarW_ShowsE", {"*:W"}, false, 'E', "A", true},
                        RuleCase{"StarV_ShowsDefault", {"*:V"}, false, 'M', "A", true},
                        RuleCase{"SilentHidesF", {}, true, 'F', "A", false},
                        RuleCase{"SilentTagShown", {"A:I"}, true, 'I', "A", true},
                        RuleCase{"SilentOtherHidden", {"A:I"}, true, 'E', "B", false},
                        RuleCase{"TagBelowLevel", {"A:E", "*:S"}, false, 'W', "A", false},
                        RuleCase{"TagOverridesStar", {"*:S", "A:D"}, false, 'D', "A", true},
                        RuleCase{"TagAlone", {"*:S", "A"}, false, 'V', "A", true},
                        RuleCase{"TagWithBlank", {"My Tag:W", "*:S"}, false, 'W', "My Tag", true},
                        RuleCase{"TagWithColon", {"a:b:I", "*:S"}, false, 'I', "a:b", true},
                        RuleCase{"TagIsExact", {"Cam:I", "*:S"}, false, 'I', "Camera", false},
                        RuleCase{"TagS", {"A:S"}, false, 'F', "A", false},
                        RuleCase{"LowercaseAsLogcat", {"A:w", "*:s"}, false, 'W', "A", true},
                        RuleCase{"LowercaseBelow", {"A:w", "*:s"}, false, 'I', "A", false}),
        [](const auto& info) { return std::string(info.param.name); });

// Each rule is malformed in one way: an unknown level in either case, no level, no tag, or more
// than one level letter.
TEST(FilterTest, RejectsMalformedRules) {
    Filter filter;
    for (const char* rule : {"A:X", "A:", ":W", "A:WW", "*:x"}) {
        // Made anew for each rule, so that a message left from the one before cannot satisfy the
        // check.
        std::string error;
        EXPECT_FALSE(filter.addRule(rule, &error)) << rule;
        // The message must quote the rule, so that a user who gave several can tell which one was
        // refused.
        EXPECT_NE(error.find(rule), std::string::npos) << error;
    }
}

TEST(FilterTest, IdsRegexAndTimeWindowAllMustHold) {
    Filter filter;
    std::string error;
    // Ids of one kind are alternatives: pid 10 or 11 passes. The different kinds are then
    // combined, so a line needs a listed pid, the listed tid, a regex match and a time in the
    // window.
    filter.addPid(10);
    filter.addPid(11);
    filter.addTid(20);
    // The pattern may match anywhere in the text, which is why "a frame 12 done" passes below.
    ASSERT_TRUE(filter.setRegex("frame [0-9]+ (done|lost)", &error)) << error;
    filter.setSince(100);
    filter.setUntil(200);
    EXPECT_TRUE(filter.accepts(lineOf('I', "T", 11, 20, "a frame 12 done", 150)));
    EXPECT_TRUE(filter.accepts(lineOf('I', "T", 10, 20, "frame 1 lost", 100)));  // inclusive
    EXPECT_TRUE(filter.accepts(lineOf('I', "T", 10, 20, "frame 1 lost", 200)));
    // From here on each line breaks just one condition and meets the others, so a failure points
    // at the check that is missing.
    EXPECT_FALSE(filter.accepts(lineOf('I', "T", 12, 20, "frame 1 done", 150)));  // pid
    EXPECT_FALSE(filter.accepts(lineOf('I', "T", 10, 21, "frame 1 done", 150)));  // tid
    EXPECT_FALSE(filter.accepts(lineOf('I', "T", 10, 20, "frame x done", 150)));  // regex
    EXPECT_FALSE(filter.accepts(lineOf('I', "T", 10, 20, "frame 1 done", 99)));   // since
    EXPECT_FALSE(filter.accepts(lineOf('I', "T", 10, 20, "frame 1 done", 201)));  // until
    // The match stays inside the text's view: bytes after it are not seen.
    const std::string longer = "frame 1 done";
    // The view holds the eight characters "frame 1 " while "done" still follows in memory; a
    // matcher that reads on to the terminator would find it and wrongly accept the line.
    EXPECT_FALSE(
            filter.accepts(lineOf('I', "T", 10, 20, std::string_view(longer).substr(0, 8), 150)));
    // An unclosed group is reported by the return value; a bad pattern from the user must not end
    // the program.
    EXPECT_FALSE(filter.setRegex("(", &error));
}

// ---- output ----

struct JsonCase {
    const char* name;
    // A std::string and not a C string, because the control character case holds a zero byte in
    // the middle and gives its length, 7, explicitly.
    std::string in;
    std::string out;
    // Whether the input was valid UTF-8; false as soon as one byte had to be replaced. Escaping
    // alone, as of quotes or control characters, leaves it true.
    bool clean;
};

class JsonStringTest : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonStringTest, Escapes) {
    const JsonCase& c = GetParam();
    CapturedOutput captured;
    // Only the escaped content is written; the surrounding quotes are the caller's part, so the
    // expected strings have none.
    EXPECT_EQ(appendJsonString(captured.out(), c.in), c.clean);
    EXPECT_EQ(captured.text(), c.out);
}

INSTANTIATE_TEST_SUITE_P(
        Strings, JsonStringTest,
        testing::Values(JsonCase{"Plain", "frame 0 done", "frame 0 done", true},
                        JsonCase{"QuoteBackslash", "a\"b\\c", "a\\\"b\\\\c", true},
                        JsonCase{"Controls", std::string("\t\n\r\x01\x1f\0z", 7),
                                 "\\t\\n\\r\\u0001\\u001f\\u0000z", true},
                        JsonCase{"ValidUtf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
                                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", true},
                        JsonCase{"LoneContinuation", "a\x80z", "a\\ufffdz", false},
                        JsonCase{"Overlong", "\xc0\xaf", "\\ufffd\\ufffd", false},
                        JsonCase{"Surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", false},
                        JsonCase{"CutAtEnd", "ab\xe2\x82", "ab\\ufffd\\ufffd", false},
                        JsonCase{"AboveMax", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd",
                                 false}),
        [](const auto& info) { return std::string(info.param.name); });

// Parses one line and writes it in each layout, so the rows differ only by the formatter. The
// quotes in the text make the JSON row check escaping as well.
TEST(FormatTest, WritesEachFormatOfOneLine) {
    const std::string raw = "2026-12-22 15:02:19.276512    42    43 W My Tag: \"hi\"";
    LogLine line;
    ASSERT_TRUE(parseCameraLine(raw, &line));
    struct Row {
        Format format;
        bool color;
        std::string expected;
    };
    // Threadtime drops the year and the last three fraction digits and pads the tag to eight
    // columns, hence two blanks after "My Tag". In color, the reset comes before the newline, so
    // the color does not run on into the next line.
    const Row rows[] = {
            {Format::kCamera, false, raw + "\n"},
            {Format::kThreadtime, false, "12-22 15:02:19.276    42    43 W My Tag  : \"hi\"\n"},
            {Format::kJson, false,
             "{\"time\":\"2026-12-22 15:02:19.276512\",\"pid\":42,\"tid\":43,\"priority\":\"W\","
             "\"tag\":\"My Tag\",\"text\":\"\\\"hi\\\"\",\"source\":\"dir/a.log\"}\n"},
            {Format::kCamera, true, "\x1b[33m" + raw + "\x1b[0m\n"},
    };
    for (const Row& row : rows) {
        // A new capture for each row: text() returns everything written since the start, so a
        // shared one would also hold the rows before.
        CapturedOutput captured;
        LineFormatter formatter(row.format, row.color);
        // The file name shows up only in the JSON row, as its source; the other layouts leave it
        // out.
        formatter.write(captured.out(), line, "dir/a.log");
        EXPECT_EQ(captured.text(), row.expected);
    }
}

TEST(OutputTest, KeepsOrderAcrossTheBufferAndLargeWrites) {
    CapturedOutput captured;
    Output& out = captured.out();
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        // Lengths vary from piece to piece, so the ends of the pieces do not line up with a fixed
        // buffer size; i = 100 gives "100" and three x. The number in front makes a lost or
        // swapped piece visible.
        const std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
        out.append(piece);
        expected += piece;
    }
    // 3 MiB in one append, about thirty times all the pieces before it together. If such a write
    // bypasses the buffer, what is still buffered has to go out first.
    const std::string big(3 << 20, 'b');
    out.append(big);
    expected += big;
    // One more byte through the single character overload, which must land after the large block.
    out.append('z');
    expected += 'z';
    // text() flushes before it reads the file back, so bytes still buffered count too.
    EXPECT_EQ(captured.text(), expected);
}

// ---- options ----

TEST(OptionsTest, ParsesTheCommandLine) {
    std::vector<std::string> args = {
            "camlogcat", "--dir",         "d1", "--file", "f1",      "-s",
            "My Tag:W",  "--pid",         "7",  "--tid",  "8",       "-v",
            "json",      "--color=never", "-e", "x+",     "--since", "12-22 15:02:19",
            "*:E"};
    // The pointers lead into the strings of args, which must neither change nor move while argv is
    // in use.
    std::vector<char*> argv;
    // By reference: data() of a copy would dangle after each turn of the loop.
    for (std::string& a : args)
        argv.push_back(a.data());
    Options options;
    std::string error;
    ASSERT_TRUE(parseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error))
            << error;
    EXPECT_EQ(options.dirs, std::vector<std::string>{"d1"});
    EXPECT_EQ(options.files, std::vector<std::string>{"f1"});
    // -s takes no value; the "My Tag:W" after it is an ordinary rule and lands in the list below.
    EXPECT_TRUE(options.silent);
    // Rules are gathered in command line order, also when options stand between them. The extra
    // parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(options.rules, (std::vector<std::string>{"My Tag:W", "*:E"}));
    EXPECT_EQ(options.pids, std::vector<int>{7});
    EXPECT_EQ(options.tids, std::vector<int>{8});
    EXPECT_EQ(options.style.format, Format::kJson);
    EXPECT_EQ(options.color, ColorWhen::kNever);
    EXPECT_EQ(options.regex, "x+");
    // Kept as text, since this time has no year and cannot become a full time from the command
    // line alone.
    EXPECT_EQ(options.since, "12-22 15:02:19");
}

TEST(OptionsTest, NamesWhatIsWrong) {
    // Each entry pairs the arguments after the program name with a part of the message they must
    // produce. In a list only the bad item is named: "1000,x" complains about 'x'.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{"--bogus"}, "unknown option --bogus"},
            {{"--dir"}, "option --dir needs a value"},
            {{"-v", "briefly"}, "-v: 'briefly' is none of the layouts"},
            {{"-v", "monotonic"}, "not the time since boot"},
            {{"-v", "json,usec"}, "keeps every field already"},
            {{"-r", "10"}, "-r and -n rotate logcat's -f file"},
            {{"-G", "1M"}, "-G sets a device's log buffer size"},
            {{"-L"}, "before its last reboot"},
            {{"--uid", "1000,x"}, "--uid: not a uid: 'x'"},
            {{"-f", "--no-main-log"}, "-f writes the output to a file, as logcat's -f does"},
            {{"--pid", "12x"}, "--pid: not an id"},
            {{"--color=sometimes"}, "--color:"},
            {{"--follow", "--stats"}, "cannot be combined with --follow"},
    };
    for (const auto& [extra, expected] : cases) {
        std::vector<std::string> args = {"camlogcat"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        Options options;
        std::string error;
        EXPECT_FALSE(parseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error));
        // Only a part of the message is looked for, so the wording around it may change without
        // breaking the test.
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace camlogcat
