// The parts of camlogcat one by one: line parsing, times and years, filters, JSON, the
// merge and the mirrored-error match.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "filter.h"
#include "log_line.h"
#include "merge.h"
#include "options.h"
#include "output.h"
#include "prescan.h"

namespace camlogcat {
namespace {

Micros at(int year, int month, int day, int hour, int minute, int second, int micros = 0) {
    return makeTime(year, month, day, hour, minute, second, micros);
}

// ---- parsing ----

struct CameraCase {
    const char* name;
    const char* line;
    bool parses;
    int pid = 0;
    int tid = 0;
    char priority = 0;
    const char* tag = "";
    const char* text = "";
};

class CameraLineTest : public testing::TestWithParam<CameraCase> {};

TEST_P(CameraLineTest, Parses) {
    const CameraCase& c = GetParam();
    LogLine line;
    ASSERT_EQ(parseCameraLine(c.line, &line), c.parses);
    if (!c.parses) return;
    EXPECT_EQ(line.pid, c.pid);
    EXPECT_EQ(line.tid, c.tid);
    EXPECT_EQ(line.priority, c.priority);
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.raw, c.line);
}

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
    EXPECT_EQ(stamp.timeOfDay, ((17 * 60 + 29) * 60 + 34) * kMicrosPerSecond + 71000);
    EXPECT_TRUE(line.millisOnly);
    EXPECT_FALSE(parseMainLine("12-22 17:29:34.071  1234  1235 E no colon", &line, &stamp));
}

TEST(TimeTest, CivilDaysRoundTrip) {
    for (int64_t days : {-1000000LL, -1LL, 0LL, 59LL, 10957LL, 20809LL, 2932896LL}) {
        int year = 0, month = 0, day = 0;
        civilFromDays(days, &year, &month, &day);
        EXPECT_EQ(daysFromCivil(year, month, day), days);
    }
    EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(daysFromCivil(2000, 3, 1) - daysFromCivil(2000, 2, 28), 2);  // leap year
    char text[27] = {};
    formatCameraTime(at(2026, 12, 22, 15, 2, 19, 276512), text);
    EXPECT_STREQ(text, "2026-12-22 15:02:19.276512");
}

TEST(YearResolverTest, TakesTheNearestYearAndFollowsTheLogPastNewYear) {
    YearResolver resolver(at(2026, 12, 31, 23, 59, 0));
    EXPECT_EQ(resolver.resolve({12, 31, (23 * 3600 + 59 * 60 + 30) * kMicrosPerSecond}),
              at(2026, 12, 31, 23, 59, 30));
    // After midnight the log goes on into 2027, not back to January 2026.
    EXPECT_EQ(resolver.resolve({1, 1, 10 * kMicrosPerSecond}), at(2027, 1, 1, 0, 0, 10));
    EXPECT_EQ(resolver.resolve({1, 2, 0}), at(2027, 1, 2, 0, 0, 0));
    // A main log from late December read against camera lines of early January.
    YearResolver early(at(2027, 1, 1, 0, 5, 0));
    EXPECT_EQ(early.resolve({12, 31, 23 * 3600 * kMicrosPerSecond}), at(2026, 12, 31, 23, 0, 0));
}

struct TimeRuleCase {
    const char* name;
    const char* rule;
    bool parses;
    bool needsYear = false;
    Micros absolute = 0;
};

class TimeRuleTest : public testing::TestWithParam<TimeRuleCase> {};

TEST_P(TimeRuleTest, Parses) {
    const TimeRuleCase& c = GetParam();
    bool needsYear = false;
    Micros absolute = 0;
    MainStamp stamp;
    ASSERT_EQ(parseTimeRule(c.rule, &needsYear, &absolute, &stamp), c.parses);
    if (!c.parses) return;
    EXPECT_EQ(needsYear, c.needsYear);
    if (c.needsYear) {
        EXPECT_EQ(YearResolver(at(2026, 11, 1, 0, 0, 0)).resolve(stamp), c.absolute);
    } else {
        EXPECT_EQ(absolute, c.absolute);
    }
}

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
                        TimeRuleCase{"LogcatMicros", "12-22 15:02:19.276512", false},
                        TimeRuleCase{"Garbage", "yesterday", false},
                        TimeRuleCase{"BadMinute", "2026-12-22 15:72:19", false},
                        TimeRuleCase{"TrailingJunk", "2026-12-22 15:02:19x", false}),
        [](const auto& info) { return std::string(info.param.name); });

// ---- filters ----

LogLine lineOf(char priority, std::string_view tag, int pid = 1, int tid = 1,
               std::string_view text = "text", Micros time = 0) {
    LogLine line;
    line.priority = priority;
    line.tag = tag;
    line.pid = pid;
    line.tid = tid;
    line.text = text;
    line.time = time;
    return line;
}

struct RuleCase {
    const char* name;
    std::vector<const char*> rules;
    bool silent;
    char priority;
    const char* tag;
    bool shown;
};

class FilterRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(FilterRuleTest, ShowsAsLogcatWould) {
    const RuleCase& c = GetParam();
    Filter filter;
    std::string error;
    if (c.silent) filter.silenceByDefault();
    for (const char* rule : c.rules)
        ASSERT_TRUE(filter.addRule(rule, &error)) << error;
    EXPECT_EQ(filter.accepts(lineOf(c.priority, c.tag)), c.shown);
}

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
                        RuleCase{"TagS", {"A:S"}, false, 'F', "A", false}),
        [](const auto& info) { return std::string(info.param.name); });

TEST(FilterTest, RejectsMalformedRules) {
    Filter filter;
    for (const char* rule : {"A:X", "A:", ":W", "A:WW", "*:v"}) {
        std::string error;
        EXPECT_FALSE(filter.addRule(rule, &error)) << rule;
        EXPECT_NE(error.find(rule), std::string::npos) << error;
    }
}

TEST(FilterTest, IdsRegexAndTimeWindowAllMustHold) {
    Filter filter;
    std::string error;
    filter.addPid(10);
    filter.addPid(11);
    filter.addTid(20);
    ASSERT_TRUE(filter.setRegex("frame [0-9]+ (done|lost)", &error)) << error;
    filter.setSince(100);
    filter.setUntil(200);
    EXPECT_TRUE(filter.accepts(lineOf('I', "T", 11, 20, "a frame 12 done", 150)));
    EXPECT_TRUE(filter.accepts(lineOf('I', "T", 10, 20, "frame 1 lost", 100)));  // inclusive
    EXPECT_TRUE(filter.accepts(lineOf('I', "T", 10, 20, "frame 1 lost", 200)));
    EXPECT_FALSE(filter.accepts(lineOf('I', "T", 12, 20, "frame 1 done", 150)));  // pid
    EXPECT_FALSE(filter.accepts(lineOf('I', "T", 10, 21, "frame 1 done", 150)));  // tid
    EXPECT_FALSE(filter.accepts(lineOf('I', "T", 10, 20, "frame x done", 150)));  // regex
    EXPECT_FALSE(filter.accepts(lineOf('I', "T", 10, 20, "frame 1 done", 99)));   // since
    EXPECT_FALSE(filter.accepts(lineOf('I', "T", 10, 20, "frame 1 done", 201)));  // until
    // The match stays inside the text's view: bytes after it are not seen.
    const std::string longer = "frame 1 done";
    EXPECT_FALSE(
            filter.accepts(lineOf('I', "T", 10, 20, std::string_view(longer).substr(0, 8), 150)));
    EXPECT_FALSE(filter.setRegex("(", &error));
}

// ---- output ----

// An Output over a temporary file, read back whole.
class CapturedOutput {
  public:
    CapturedOutput() : mFile(tmpfile()), mOut(fileno(mFile)) {}
    ~CapturedOutput() { fclose(mFile); }
    Output& out() { return mOut; }
    std::string text() {
        mOut.flush();
        std::string all;
        rewind(mFile);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), mFile)) > 0)
            all.append(chunk, n);
        return all;
    }

  private:
    FILE* mFile;
    Output mOut;
};

struct JsonCase {
    const char* name;
    std::string in;
    std::string out;
    bool clean;
};

class JsonStringTest : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonStringTest, Escapes) {
    const JsonCase& c = GetParam();
    CapturedOutput captured;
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

TEST(FormatTest, WritesEachFormatOfOneLine) {
    const std::string raw = "2026-12-22 15:02:19.276512    42    43 W My Tag: \"hi\"";
    LogLine line;
    ASSERT_TRUE(parseCameraLine(raw, &line));
    struct Row {
        Format format;
        bool color;
        std::string expected;
    };
    const Row rows[] = {
            {Format::kCamera, false, raw + "\n"},
            {Format::kThreadtime, false, "12-22 15:02:19.276    42    43 W My Tag: \"hi\"\n"},
            {Format::kJson, false,
             "{\"time\":\"2026-12-22 15:02:19.276512\",\"pid\":42,\"tid\":43,\"priority\":\"W\","
             "\"tag\":\"My Tag\",\"text\":\"\\\"hi\\\"\",\"source\":\"dir/a.log\"}\n"},
            {Format::kCamera, true, "\x1b[33m" + raw + "\x1b[0m\n"},
    };
    for (const Row& row : rows) {
        CapturedOutput captured;
        LineFormatter formatter(row.format, row.color);
        formatter.write(captured.out(), line, "dir/a.log");
        EXPECT_EQ(captured.text(), row.expected);
    }
}

TEST(OutputTest, KeepsOrderAcrossTheBufferAndLargeWrites) {
    CapturedOutput captured;
    Output& out = captured.out();
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        const std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
        out.append(piece);
        expected += piece;
    }
    const std::string big(3 << 20, 'b');
    out.append(big);
    expected += big;
    out.append('z');
    expected += 'z';
    EXPECT_EQ(captured.text(), expected);
}

// ---- merge ----

struct Merged {
    std::string raw;
    int stream;
};

std::vector<Merged> mergeTexts(const std::vector<std::pair<std::string, bool>>& texts,
                               IrregularLineCounts* irregular, bool final = true) {
    std::vector<LineStream> streams;
    streams.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        streams.emplace_back(static_cast<int>(i), texts[i].second);
        streams.back().setData(texts[i].first, final);
    }
    std::vector<LineStream*> pointers;
    for (LineStream& s : streams)
        pointers.push_back(&s);
    std::vector<Merged> result;
    mergeStreams(pointers, at(2026, 6, 1, 0, 0, 0), irregular,
                 [&](const LogLine& line, const LineStream& stream) {
                     result.push_back({std::string(line.raw), stream.index()});
                 });
    return result;
}

std::string cameraLine(int second, int micros, int pid, const char* text) {
    char line[128];
    snprintf(line, sizeof(line), "2026-12-22 15:02:%02d.%06d %5d %5d I T: %s", second, micros, pid,
             pid, text);
    return line;
}

TEST(MergeTest, OneTimeOrderStableBySourceThenLine) {
    const std::string a = cameraLine(1, 0, 1, "a1") + "\n" + cameraLine(3, 0, 1, "a3") + "\n" +
                          cameraLine(3, 0, 1, "a3b") + "\n";
    const std::string b = cameraLine(2, 0, 2, "b2") + "\n" + cameraLine(3, 0, 2, "b3") + "\n";
    const std::string main =
            "12-22 15:02:03.000000     3     3 I M: m3\n"
            "12-22 15:02:00.500000     3     3 I M: m0\n";
    IrregularLineCounts irregular;
    const auto merged = mergeTexts({{main, true}, {a, false}, {b, false}}, &irregular);
    std::vector<std::string> texts;
    for (const Merged& m : merged)
        texts.push_back(m.raw.substr(m.raw.rfind(' ') + 1));
    // Equal times: the main log (source 0), then a, then b; each source keeps its order,
    // also where its own times go back.
    EXPECT_EQ(texts, (std::vector<std::string>{"a1", "b2", "m3", "m0", "a3", "a3b", "b3"}));
    EXPECT_EQ(irregular.foreignLines, 0u);
}

TEST(MergeTest, CountsDamageAndShowsTheTornLastLineThatParses) {
    const std::string text = std::string("\0\0\0\0", 4) + cameraLine(1, 0, 1, "one") + "\n" +
                             "not a log line\n" + "\n" + cameraLine(2, 0, 1, "two") +
                             std::string("\n\0\0", 3) + cameraLine(3, 0, 1, "torn");
    IrregularLineCounts irregular;
    const auto merged = mergeTexts({{text, false}}, &irregular);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[2].raw, cameraLine(3, 0, 1, "torn"));
    EXPECT_EQ(irregular.nulBytes, 6u);
    EXPECT_EQ(irregular.foreignLines, 1u);
    EXPECT_EQ(irregular.tornShown, 1u);

    IrregularLineCounts cut;
    const auto partial =
            mergeTexts({{cameraLine(1, 0, 1, "one") + "\n2026-12-22 15:0", false}}, &cut);
    EXPECT_EQ(partial.size(), 1u);
    EXPECT_EQ(cut.tornSkipped, 1u);
}

TEST(MergeTest, HoldsAPartialLineUntilItsLineFeedWhenNotFinal) {
    const std::string text = cameraLine(1, 0, 1, "one") + "\n" + cameraLine(2, 0, 1, "tw");
    LineStream stream(0, false);
    stream.setData(text, false);
    IrregularLineCounts irregular;
    ASSERT_TRUE(stream.next(&irregular));
    EXPECT_FALSE(stream.next(&irregular));
    EXPECT_EQ(stream.consumed(), cameraLine(1, 0, 1, "one").size() + 1);
    EXPECT_EQ(irregular.tornShown + irregular.tornSkipped, 0u);
}

TEST(MergeTest, MainLogYearComesFromTheEarliestCameraLine) {
    const std::string camera = "2031-01-01 00:00:05.000000     1     1 I T: camera\n";
    const std::string main = "12-31 23:59:59.000     2     2 I M: main\n";
    IrregularLineCounts irregular;
    const auto merged = mergeTexts({{main, true}, {camera, false}}, &irregular);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].stream, 0);  // 2030-12-31, before the camera line
}

TEST(PrescanTest, GivesTheSameMergeAsReadingInPlace) {
    // Enough lines for several blocks per stream, with irregular of every kind on the way.
    std::vector<std::string> texts(5);
    for (int i = 0; i < 30000; ++i) {
        std::string& text = texts[static_cast<size_t>(i % 5)];
        text += cameraLine(i / 1000 % 60, (i * 7919) % 1000000 / 10 * 10 + i % 5, 100 + i % 5,
                           ("line " + std::to_string(i)).c_str());
        text += '\n';
        if (i % 997 == 0) text += "foreign\n";
        if (i % 1999 == 0) text += std::string(3, '\0');
    }
    texts[2] += cameraLine(59, 999999, 102, "torn");
    auto merge = [&](bool prescan, LineStream::Fields fields, IrregularLineCounts* irregular) {
        std::vector<LineStream> streams;
        streams.reserve(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            streams.emplace_back(static_cast<int>(i), false);
            streams.back().setData(texts[i], true);
            streams.back().setFieldsNeeded(fields);
        }
        std::vector<LineStream*> pointers;
        for (LineStream& s : streams)
            pointers.push_back(&s);
        std::vector<std::string> out;
        std::unique_ptr<Prescanner> prescanner;
        if (prescan) prescanner = std::make_unique<Prescanner>(pointers, 2);
        mergeStreams(pointers, 0, irregular, [&](const LogLine& line, const LineStream&) {
            out.push_back(std::string(line.raw) + "|" + line.priority + "|" +
                          std::to_string(line.pid) + "|" + std::string(line.text));
        });
        if (prescanner) prescanner->finish(irregular);
        return out;
    };
    IrregularLineCounts inPlace, ahead, aheadBare;
    const auto expected = merge(false, LineStream::Fields::kAll, &inPlace);
    EXPECT_EQ(merge(true, LineStream::Fields::kAll, &ahead), expected);
    EXPECT_EQ(inPlace.foreignLines, 31u);
    EXPECT_EQ(ahead.foreignLines, inPlace.foreignLines);
    EXPECT_EQ(ahead.nulBytes, inPlace.nulBytes);
    EXPECT_EQ(ahead.tornShown, 1u);
    // Without fields: the same lines in the same order.
    const auto bare = merge(true, LineStream::Fields::kNone, &aheadBare);
    ASSERT_EQ(bare.size(), expected.size());
    for (size_t i = 0; i < bare.size(); ++i)
        ASSERT_EQ(bare[i].substr(0, bare[i].find('|')),
                  expected[i].substr(0, expected[i].find('|')));
}

TEST(PrescanTest, StopsCleanlyWhenTheMergeEndsEarly) {
    std::string text;
    for (int i = 0; i < 50000; ++i)
        text += cameraLine(i / 1000 % 60, i % 1000, 1, "x") + "\n";
    LineStream a(0, false), b(1, false);
    a.setData(text, true);
    b.setData(text, true);
    std::vector<LineStream*> streams = {&a, &b};
    {
        Prescanner prescanner(streams, 2);
        IrregularLineCounts irregular;
        ASSERT_TRUE(a.next(&irregular));
    }  // the workers are stopped and joined with most of the text unread
    IrregularLineCounts irregular;
    EXPECT_TRUE(b.next(&irregular));  // reads in place again
}

TEST(MirrorIndexTest, PairsEachCameraCopyWithOneMainErrorBeforeIt) {
    MirrorIndex index(10 * kMicrosPerSecond);
    const Micros t = at(2026, 12, 22, 15, 2, 19, 300000);
    index.noteMainError(lineOf('E', "_K_QNN x", 5, 6, "failed", t));
    index.noteMainError(lineOf('E', "_K_QNN x", 5, 6, "failed", t + 2000));
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 7, "failed", t + 100)));  // tid
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 4, 6, "failed", t + 100)));  // pid
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN y", 5, 6, "failed", t + 100)));  // tag
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 6, "failed!", t + 100)));
    // Written before the main copy (beyond a millisecond's rounding), or too long after.
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 6, "failed", t - 2000)));
    EXPECT_FALSE(index.takeCameraCopy(
            lineOf('E', "_K_QNN x", 5, 6, "failed", t + 2000 + kMirrorDelay + 2000)));
    // Two logged, two copies matched (one after a long wait for the lock), a third is a
    // line of its own.
    EXPECT_TRUE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 6, "failed", t + 999)));
    EXPECT_TRUE(index.takeCameraCopy(
            lineOf('E', "_K_QNN x", 5, 6, "failed", t + 5 * kMicrosPerSecond)));
    EXPECT_FALSE(index.takeCameraCopy(
            lineOf('E', "_K_QNN x", 5, 6, "failed", t + 6 * kMicrosPerSecond)));
}

// ---- damaged input ----

TEST(DamagedInputTest, MutatedLinesNeverBreakParsingMergeOrOutput) {
    // Valid lines of both kinds, then cut, overwritten with hostile bytes and joined anew.
    const std::string seeds[] = {
            cameraLine(1, 5, 42, "frame 12 done: ok"),
            "2026-12-22 15:02:19.276512 4194304 4194305 E My Tag: a: b",
            "12-22 15:02:19.071  1234  1235 E QELCamLog: remoteService null",
            "1900-01-00 00:00:00.000000    -1    -2 U : ",
    };
    const char hostile[] = {'\0', '\n', ':', ' ', '-', '9', '\xff', '\xc3', '\x80', '"', '\\'};
    std::mt19937 random(12345);
    for (int round = 0; round < 200; ++round) {
        std::string camera, main;
        for (int n = 0; n < 50; ++n) {
            std::string line = seeds[random() % 4];
            for (int edits = static_cast<int>(random() % 4); edits > 0; --edits) {
                const size_t at = random() % (line.size() + 1);
                switch (random() % 3) {
                    case 0:
                        line.resize(at);
                        break;
                    case 1:
                        if (at < line.size()) line[at] = hostile[random() % sizeof(hostile)];
                        break;
                    default:
                        line.insert(at, 1, hostile[random() % sizeof(hostile)]);
                }
            }
            (random() % 2 ? camera : main) += line + (random() % 10 ? "\n" : "");
        }
        IrregularLineCounts irregular;
        std::vector<LineStream> streams;
        streams.emplace_back(0, true);
        streams.emplace_back(1, false);
        streams[0].setData(main, round % 2 == 0);
        streams[1].setData(camera, round % 2 == 0);
        std::vector<LineStream*> pointers = {&streams[0], &streams[1]};
        CapturedOutput captured;
        LineFormatter json(Format::kJson, false);
        LineFormatter threadtime(Format::kThreadtime, true);
        mergeStreams(pointers, 0, &irregular, [&](const LogLine& line, const LineStream& stream) {
            // Every view lies inside the line it came from.
            ASSERT_GE(line.tag.data(), line.raw.data());
            ASSERT_LE(line.text.data() + line.text.size(), line.raw.data() + line.raw.size());
            ASSERT_EQ(line.raw.find('\n'), std::string_view::npos);
            json.write(captured.out(), line, stream.name());
            threadtime.write(captured.out(), line, stream.name());
        });
        const std::string out = captured.text();
        // JSON lines never carry a raw control byte.
        for (size_t start = 0; start < out.size();) {
            const size_t end = out.find('\n', start);
            const std::string_view line(out.data() + start,
                                        (end == std::string::npos ? out.size() : end) - start);
            if (!line.empty() && line[0] == '{') {
                for (const char c : line)
                    ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20) << line;
            }
            start = end == std::string::npos ? out.size() : end + 1;
        }
    }
}

// ---- options ----

TEST(OptionsTest, ParsesTheCommandLine) {
    std::vector<std::string> args = {
            "camlogcat", "--dir",         "d1", "--file", "f1",      "-s",
            "My Tag:W",  "--pid",         "7",  "--tid",  "8",       "-v",
            "json",      "--color=never", "-e", "x+",     "--since", "12-22 15:02:19",
            "*:E"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    Options options;
    std::string error;
    ASSERT_TRUE(parseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error))
            << error;
    EXPECT_EQ(options.dirs, std::vector<std::string>{"d1"});
    EXPECT_EQ(options.files, std::vector<std::string>{"f1"});
    EXPECT_TRUE(options.silent);
    EXPECT_EQ(options.rules, (std::vector<std::string>{"My Tag:W", "*:E"}));
    EXPECT_EQ(options.pids, std::vector<int>{7});
    EXPECT_EQ(options.tids, std::vector<int>{8});
    EXPECT_EQ(options.format, Format::kJson);
    EXPECT_EQ(options.color, ColorWhen::kNever);
    EXPECT_EQ(options.regex, "x+");
    EXPECT_EQ(options.since, "12-22 15:02:19");
}

TEST(OptionsTest, NamesWhatIsWrong) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{"--bogus"}, "unknown option --bogus"},
            {{"--dir"}, "option --dir needs a value"},
            {{"-v", "brief"}, "-v: camera, threadtime or json"},
            {{"--pid", "12x"}, "--pid: not an id"},
            {{"--color=sometimes"}, "--color:"},
            {{"-f", "--stats"}, "cannot be combined with -f"},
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
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace camlogcat
