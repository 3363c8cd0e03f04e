// The comparison's proof that nothing was dropped rests on LineCount: these cases show it
// finds each kind of fault in saved text and passes whole text.
#include "line_count.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kesu::bench {
namespace {

constexpr pid_t kPid = 4242;

// A line as the camera log saves it, for thread index `thread` (tid 100 + thread).
std::string line(int frame, int thread, pid_t pid = kPid, const char* prefix = "") {
    char text[256];
    snprintf(text, sizeof(text),
             "2026-12-22 15:02:19.276512 %5d %5d I %s: %sprocessing frame %d with exposure "
             "%dms and gain %.1f",
             pid, 100 + thread, kBenchTag, prefix, frame, thread, (frame % 100) / 10.0);
    return text;
}

// Two threads of three lines each, interleaved as they would be saved.
std::vector<std::string> wholeRun() {
    std::vector<std::string> lines;
    for (int frame = 0; frame < 3; ++frame)
        for (int thread = 0; thread < 2; ++thread)
            lines.push_back(line(frame, thread));
    return lines;
}

struct Case {
    const char* name;
    void (*change)(std::vector<std::string>*);
    const char* verdict;  // a part of the verdict, or "" for a whole run
};

const Case kCases[] = {
        {"Whole", [](std::vector<std::string>*) {}, ""},
        {"OtherProcessAndTagIgnored",
         [](std::vector<std::string>* l) {
             l->push_back(line(0, 0, kPid + 1));
             l->push_back("2026-12-22 15:02:19.276512  4242   100 I Other: processing frame 9");
         },
         ""},
        {"PrefixOfPrintCamLog",
         [](std::vector<std::string>* l) {
             for (auto& text : *l) {
                 int frame = 0, thread = 0;
                 sscanf(text.c_str() + text.find("frame ") + 6, "%d with exposure %d", &frame,
                        &thread);
                 text = line(frame, thread, kPid, "bench_road.cpp:12 logLines() ");
             }
         },
         ""},
        {"LineLost", [](std::vector<std::string>* l) { l->erase(l->begin() + 2); }, "1 lost"},
        {"LastLineLost", [](std::vector<std::string>* l) { l->pop_back(); }, "1 lost"},
        {"LineDuplicated", [](std::vector<std::string>* l) { l->push_back(line(1, 0)); },
         "1 duplicated"},
        {"LineCut", [](std::vector<std::string>* l) { (*l)[3].resize((*l)[3].size() - 4); },
         "1 torn"},
        {"TextOfAnotherThread",
         [](std::vector<std::string>* l) {
             std::string& text = (*l)[4];
             text.replace(text.find("exposure 0ms"), 12, "exposure 1ms");
         },
         "1 torn"},
        {"FieldsMissing",
         [](std::vector<std::string>* l) {
             std::string& text = (*l)[5];
             text = text.substr(text.find(" I ") + 1);  // the line's head lost
         },
         "1 torn"},
        {"ThreadMissing",
         [](std::vector<std::string>* l) {
             std::vector<std::string> kept;
             for (const auto& text : *l)
                 if (text.find("exposure 1ms") == std::string::npos) kept.push_back(text);
             *l = kept;
         },
         "3 lost"},
};

class LineCountTest : public testing::TestWithParam<Case> {};

TEST_P(LineCountTest, Verdict) {
    std::vector<std::string> lines = wholeRun();
    GetParam().change(&lines);
    LineCount count(kPid, 2, 3);
    for (const auto& text : lines)
        count.addLine(text);
    const std::string verdict = count.verdict();
    if (*GetParam().verdict == '\0') {
        EXPECT_EQ(verdict, "");
        EXPECT_TRUE(count.complete());
    } else {
        EXPECT_NE(verdict.find(GetParam().verdict), std::string::npos) << verdict;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineCountTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A file read while it grows: a line without its line feed yet is counted once, when it
// is complete, and a later reader sees only what came after.
TEST(LineCountFileTest, GrowingFileCountsEachLineOnce) {
    char path[] = "/tmp/line-count-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string first = line(0, 0) + "\n";
    const std::string second = line(1, 0) + "\n";
    LineCount count(kPid, 1, 2);
    TextTail tail;
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(write(fd, second.data(), 10), 10);
    tail.read({path}, &count);
    EXPECT_EQ(count.counted(), 1);
    ASSERT_EQ(write(fd, second.data() + 10, second.size() - 10),
              static_cast<ssize_t>(second.size() - 10));
    tail.read({path}, &count);
    tail.read({path}, &count);
    EXPECT_EQ(count.counted(), 2);
    EXPECT_EQ(count.verdict(), "");

    // The next run's reader starts where this one stopped.
    LineCount next(kPid + 1, 1, 1);
    const std::string other = line(0, 0, kPid + 1) + "\n";
    ASSERT_EQ(write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    tail.read({path}, &next);
    close(fd);
    unlink(path);
    EXPECT_EQ(next.verdict(), "");
    EXPECT_EQ(count.counted(), 2);
}

}  // namespace
}  // namespace kesu::bench
