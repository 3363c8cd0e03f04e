// The health view checked against a count: a camera process logs numbered lines into a real
// cameralogd while the world breaks, then every numbered line is looked for in the camera
// log (all pieces) and the main log, and camlogcat --health's verdict for the process must
// say the same: as many lost, as many in the main log, as many copies in both logs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {

// What the logs hold of `threads` x `count` lines of each label.
struct Counted {
    size_t expected = 0;
    size_t inCamera = 0;  // distinct lines
    size_t inMain = 0;    // main log lines of the label
    size_t inBoth = 0;
    size_t lost = 0;
    size_t doubledInCamera = 0;
};

inline Counted countLines(pid_t pid, const std::vector<std::string>& labels, int threads,
                          int count) {
    std::vector<std::string> torn;
    const Found found = findLines(pid, mainLogLines(&torn));
    EXPECT_TRUE(found.torn.empty()) << found.torn.front();
    Counted c;
    for (const std::string& label : labels) {
        for (int t = 0; t < threads; ++t) {
            std::set<int> camera, main;
            if (auto it = found.camera.find({label, t}); it != found.camera.end()) {
                for (int m : it->second)
                    c.doubledInCamera += !camera.insert(m).second;
            }
            // The main log's lines: those that fell back and the framed copies of held text.
            for (const Sequences* lines : {&found.main, &found.copies}) {
                if (auto it = lines->find({label, t}); it != lines->end()) {
                    c.inMain += it->second.size();
                    main.insert(it->second.begin(), it->second.end());
                }
            }
            for (int m = 0; m < count; ++m) {
                const bool inCamera = camera.count(m) != 0, inMain = main.count(m) != 0;
                c.inCamera += inCamera;
                c.inBoth += inCamera && inMain;
                c.lost += !inCamera && !inMain;
            }
            c.expected += static_cast<size_t>(count);
        }
    }
    return c;
}

// The numbers of one process's verdict line.
struct Verdict {
    std::string line;
    bool about = false;
    uint64_t lost = 0;
    uint64_t inMain = 0;  // fell back
    uint64_t copied = 0;
    uint64_t alsoInCamera = 0;
};

// The number in front of `after` in `text` (within the verdict), or 0.
inline uint64_t numberBefore(const std::string& text, const std::string& after) {
    const size_t at = text.find(after);
    if (at == std::string::npos) return 0;
    size_t start = at;
    while (start > 0 && isdigit(static_cast<unsigned char>(text[start - 1])))
        --start;
    return strtoull(text.substr(start, at - start).c_str(), nullptr, 10);
}

inline Verdict verdictOf(const std::string& view, pid_t pid) {
    Verdict v;
    const size_t section = view.find("pid " + std::to_string(pid) + "\n");
    if (section == std::string::npos) return v;
    const size_t at = view.find("  verdict: ", section);
    if (at == std::string::npos) return v;
    v.line = view.substr(at + 11, view.find('\n', at) - at - 11);
    std::string lost = v.line.substr(0, v.line.find("; "));
    if (lost.rfind("lost: about ", 0) == 0) {
        v.about = true;
        v.lost = strtoull(lost.c_str() + 12, nullptr, 10);
    } else if (lost.rfind("lost: ", 0) == 0) {
        v.lost = strtoull(lost.c_str() + 6, nullptr, 10);
    }
    v.inMain = numberBefore(v.line, " line(s) in the main log from ");
    v.copied = numberBefore(v.line, " line(s) copied from a held buffer");
    v.alsoInCamera = numberBefore(v.line, " of them also in the camera log");
    return v;
}

// camlogcat --health (or `mode`) for `pid` over the test's device (its camera log folder and
// main log).
inline std::string healthOf(pid_t pid, const std::vector<std::string>& extra = {},
                            const std::string& mode = "--health") {
    std::vector<std::string> argv = {binDir() + "/camlogcat", mode,    "--main-log",
                                     mainLogPath(),           "--pid", std::to_string(pid)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto health = Process::start(argv, deviceDir() + "/health.err");
    if (!health) return "camlogcat did not start";
    std::string view;
    while (auto line = health->readLine(20s))
        view += *line + "\n";
    EXPECT_EQ(health->wait(20s), 0) << health->errText();
    return view;
}

// The verdict agrees with the count: exactly, or within a tenth for an estimate.
inline void expectVerdictMatches(const std::string& view, pid_t pid, const Counted& c) {
    const Verdict v = verdictOf(view, pid);
    ASSERT_FALSE(v.line.empty()) << view;
    EXPECT_EQ(c.doubledInCamera, 0u) << view;
    if (v.about) {
        EXPECT_NEAR(static_cast<double>(v.lost), static_cast<double>(c.lost),
                    static_cast<double>(c.lost) / 10 + 1)
                << "estimated\n"
                << view;
    } else {
        EXPECT_EQ(v.lost, c.lost) << view;
    }
    EXPECT_EQ(v.inMain + v.copied, c.inMain) << view;
    EXPECT_EQ(v.alsoInCamera, c.inBoth) << view;
    if (c.lost == 0) {
        EXPECT_EQ(v.line.rfind("lost: 0", 0), 0u) << view;
    }
}

}  // namespace kesu::test
