// camlogcat's merge: one time order across sources, torn and partial lines, the main
// log's year, the prescan workers, the mirrored-error match, and damaged input.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "camlogcat_test_support.h"
#include "filter.h"
#include "log_line.h"
#include "merge.h"
#include "options.h"
#include "output.h"
#include "prescan.h"

namespace camlogcat {
namespace {

// ---- merge ----

struct Merged {
    // A copy of the line's bytes, since LogLine holds only a view into the input.
    std::string raw;
    int stream;
};

// Builds one stream per text and collects what the merge hands out. The bool of each pair marks
// text in the main log's layout, without a year, and a stream's index is its place in the list,
// which also settles ties. With `final` false, an unfinished last line is held back rather than
// treated as torn.
std::vector<Merged> mergeTexts(const std::vector<std::pair<std::string, bool>>& texts,
                               IrregularLineCounts* irregular, bool final = true) {
    std::vector<LineStream> streams;
    streams.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        streams.emplace_back(static_cast<int>(i), texts[i].second);
        streams.back().setData(texts[i].first, final);
    }
    // Pointers are taken only once the vector has stopped growing, since growth could move the
    // streams.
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

// Gives a line without its line feed, so that a test can leave it torn. The pid also serves as the
// thread id. Up to the text the line takes 44 characters with pids of at most five digits, so text
// beyond 83 characters would be cut by the buffer.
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
    // m0 is the earliest line of all but stands behind m3 in its own source, so a1 and b2 come out
    // first. Once m3 has won the tie at second 3, m0 is next, ahead of a3.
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
    // The lengths are given because a plain C string would end at its first NUL. Four NULs lead
    // and two follow the line feed after "two", which makes the 6 expected below. The empty line
    // counts as nothing, so only "not a log line" is foreign.
    const std::string text = std::string("\0\0\0\0", 4) + cameraLine(1, 0, 1, "one") + "\n" +
                             "not a log line\n" + "\n" + cameraLine(2, 0, 1, "two") +
                             std::string("\n\0\0", 3) + cameraLine(3, 0, 1, "torn");
    IrregularLineCounts irregular;
    const auto merged = mergeTexts({{text, false}}, &irregular);
    ASSERT_EQ(merged.size(), 3u);
    // The NULs before the torn line are not part of its raw text.
    EXPECT_EQ(merged[2].raw, cameraLine(3, 0, 1, "torn"));
    EXPECT_EQ(irregular.nulBytes, 6u);
    EXPECT_EQ(irregular.foreignLines, 1u);
    EXPECT_EQ(irregular.tornShown, 1u);

    // Here the last line breaks off within its time and cannot be parsed, so it is counted as
    // skipped and not shown.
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
    // The extra byte is the first line's line feed. The start of the partial line stays
    // unconsumed.
    EXPECT_EQ(stream.consumed(), cameraLine(1, 0, 1, "one").size() + 1);
    // While more data may come, a partial line is not torn, so neither count moves.
    EXPECT_EQ(irregular.tornShown + irregular.tornSkipped, 0u);
}

TEST(MergeTest, MainLogYearComesFromTheEarliestCameraLine) {
    // In the camera line's own year the main line would fall on 2031-12-31 and come out second.
    // One year back it lies six seconds before the camera line.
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
        // The last digit of the microseconds is the stream's number, so lines of two streams never
        // carry the same time: i = 7 gives 55433, cut to 55430, plus 2. Within a stream the times
        // jump back and forth, so lines that go back are covered too.
        text += cameraLine(i / 1000 % 60, (i * 7919) % 1000000 / 10 * 10 + i % 5, 100 + i % 5,
                           ("line " + std::to_string(i)).c_str());
        text += '\n';
        // Multiples of 997 below 30000, with 0, are the 31 foreign lines expected below.
        if (i % 997 == 0) text += "foreign\n";
        if (i % 1999 == 0) text += std::string(3, '\0');
    }
    // Has no line feed, and at second 59 it is later than the other lines, which end at second 29.
    texts[2] += cameraLine(59, 999999, 102, "torn");
    auto merge = [&](bool prescan, LineStream::Fields fields, IrregularLineCounts* irregular) {
        std::vector<LineStream> streams;
        streams.reserve(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            streams.emplace_back(static_cast<int>(i), false);
            streams.back().setData(texts[i], true);
            // Set before the prescanner exists, as its workers may begin to parse at once.
            streams.back().setFieldsNeeded(fields);
        }
        std::vector<LineStream*> pointers;
        for (LineStream& s : streams)
            pointers.push_back(&s);
        std::vector<std::string> out;
        // Declared after the streams, so it is destroyed before them and no worker outlives the
        // data it reads.
        std::unique_ptr<Prescanner> prescanner;
        if (prescan) prescanner = std::make_unique<Prescanner>(pointers, 2);
        mergeStreams(pointers, 0, irregular, [&](const LogLine& line, const LineStream&) {
            out.push_back(std::string(line.raw) + "|" + line.priority + "|" +
                          std::to_string(line.pid) + "|" + std::string(line.text));
        });
        // The counts are compared only after this call, so whatever the workers counted must be in
        // `irregular` by then.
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
    // Only the part before the first '|', the raw line, is compared, since the parsed fields were
    // not asked for.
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
        // Ends through its destructor alone, without finish(), while stream b has not been read at
        // all.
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
    // Two equal errors 2 ms apart. The misses that follow each differ in one field or in time, and
    // must not use up either entry, or the two matches at the end would fail.
    index.noteMainError(lineOf('E', "_K_QNN x", 5, 6, "failed", t));
    index.noteMainError(lineOf('E', "_K_QNN x", 5, 6, "failed", t + 2000));
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 7, "failed", t + 100)));  // tid
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 4, 6, "failed", t + 100)));  // pid
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN y", 5, 6, "failed", t + 100)));  // tag
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 6, "failed!", t + 100)));
    // Written before the main copy (beyond a millisecond's rounding), or too long after.
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 6, "failed", t - 2000)));
    // Later than the copies matched below, so a late miss must not drop the entries either.
    EXPECT_FALSE(index.takeCameraCopy(
            lineOf('E', "_K_QNN x", 5, 6, "failed", t + 2000 + kMirrorDelay + 2000)));
    // Two logged, two copies matched (one after a long wait for the lock), a third is a
    // line of its own.
    EXPECT_TRUE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 6, "failed", t + 999)));
    // The copy at t + 999 could only take the error at t, as the other lies 1001 microseconds
    // after it. That leaves the one at t + 2000 for this copy.
    EXPECT_TRUE(index.takeCameraCopy(
            lineOf('E', "_K_QNN x", 5, 6, "failed", t + 5 * kMicrosPerSecond)));
    EXPECT_FALSE(index.takeCameraCopy(
            lineOf('E', "_K_QNN x", 5, 6, "failed", t + 6 * kMicrosPerSecond)));
}

// A main log of logcat's time format has no thread id: its error matches a copy of any
// thread of that pid, still once, and still not of another pid.
TEST(MirrorIndexTest, AnErrorWithoutAThreadIdMatchesACopyOfAnyThread) {
    MirrorIndex index(10 * kMicrosPerSecond);
    const Micros t = at(2026, 12, 22, 15, 2, 19, 300000);
    LogLine main = lineOf('E', "_K_QNN x", 5, 0, "failed", t);
    // This flag, not the 0, says that the line has no thread id.
    main.hasTid = false;
    index.noteMainError(main);
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 4, 7, "failed", t + 100)));
    EXPECT_TRUE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 7, "failed", t + 100)));
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 8, "failed", t + 200)));
    // With a thread id of 0 in the line (threadtime), only thread 0's copy matches.
    index.noteMainError(lineOf('E', "_K_QNN x", 5, 0, "failed", t + 300));
    // Would match if a thread id of 0 were taken to mean none.
    EXPECT_FALSE(index.takeCameraCopy(lineOf('E', "_K_QNN x", 5, 7, "failed", t + 400)));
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
    // Separators shift the fields, a line feed splits a line, the bytes from 0x80 up are broken
    // UTF-8 when alone, and quote and backslash need escaping in JSON. As a char array it has no
    // closing NUL, so sizeof is the number of choices.
    const char hostile[] = {'\0', '\n', ':', ' ', '-', '9', '\xff', '\xc3', '\x80', '"', '\\'};
    // The fixed seed gives the same input on every run, so a failing round can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 200; ++round) {
        std::string camera, main;
        for (int n = 0; n < 50; ++n) {
            std::string line = seeds[random() % 4];
            for (int edits = static_cast<int>(random() % 4); edits > 0; --edits) {
                // May equal the size: the insert then appends and the resize changes nothing, but
                // the overwrite needs its own check.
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
        // Even rounds treat an unfinished last line as torn, odd rounds hold it back.
        streams[0].setData(main, round % 2 == 0);
        streams[1].setData(camera, round % 2 == 0);
        std::vector<LineStream*> pointers = {&streams[0], &streams[1]};
        CapturedOutput captured;
        LineFormatter json(Format::kJson, false);
        LineFormatter threadtime(Format::kThreadtime, true);
        // A failed ASSERT leaves only this callback, and the merge goes on with the next line.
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
            // Both formatters write to the same output, so the JSON lines are picked out by their
            // opening brace.
            if (!line.empty() && line[0] == '{') {
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // would count as control bytes.
                for (const char c : line)
                    ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20) << line;
            }
            start = end == std::string::npos ? out.size() : end + 1;
        }
    }
}

}  // namespace
}  // namespace camlogcat
