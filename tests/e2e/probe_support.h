// The pieces of the fault sequence tests: camera processes with a short call deadline, the
// count of every numbered line over both logs, and the health view's verdict of a process.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "daemon_fault_support.h"
#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {

// The environment of a camera process whose threads' signal handlers log. Under
// ThreadSanitizer a handler's message on a thread outside the library is any thread's
// message (the one in a thousand that re-checks makes a binder call, which allocates), and
// the sanitizer reports every allocation in a handler; races are still reported.
inline Process::Env signalStormEnv(Process::Env env = {}) {
#if defined(__SANITIZE_THREAD__) || defined(KESU_TEST_UNDER_TSAN)
    const char* options = getenv("TSAN_OPTIONS");
    env.emplace_back("TSAN_OPTIONS",
                     std::string(options != nullptr ? options : "") + " report_signal_unsafe=0");
#endif
    return env;
}

// A short call deadline, so that a frozen service costs a moment.
inline std::unique_ptr<Process> startShortDeadlineCamera(Process::Env env = {}) {
    env.emplace_back("KESU_BINDER_TIMEOUT_MS", "500");
    return startCamera(env);
}

struct Label {
    const char* label;
    int threads;  // 0: "LABEL m<i>" of the command thread
    int count;
};

// Every line of every label of `pid` once over both logs, none torn.
inline void expectKept(pid_t pid, const std::vector<Label>& labels, bool inOrder = true) {
    std::vector<std::string> mainTorn;
    const auto mainLines = mainLogLines(&mainTorn);
    EXPECT_EQ(mainTorn, std::vector<std::string>{}) << "torn main log lines";
    const Found found = findLines(pid, mainLines);
    EXPECT_EQ(found.torn, std::vector<std::string>{}) << "torn camera log lines";
    for (const Label& label : labels) {
        if (label.threads == 0) {
            EXPECT_TRUE(eachOnce(found, label.label, -1, label.count, inOrder));
        }
        for (int t = 0; t < label.threads; ++t)
            EXPECT_TRUE(eachOnce(found, label.label, t, label.count, inOrder));
    }
}

// The health view's verdict of `pid` ("lost: ..."), empty when it names no such process.
inline std::string verdictOf(pid_t pid, std::string* health) {
    health->clear();
    for (const std::string& line : camlogcat({"--health"}))
        *health += line + "\n";
    const size_t at = health->find("pid " + std::to_string(pid) + "\n");
    const size_t from = at == std::string::npos ? at : health->find("  verdict: ", at);
    if (from == std::string::npos) return {};
    return health->substr(from + 11, health->find('\n', from) - from - 11);
}

inline void expectNothingLostVerdict(pid_t pid) {
    std::string health;
    const std::string verdict = verdictOf(pid, &health);
    EXPECT_EQ(verdict.rfind("lost: 0", 0), 0u) << health;
}

// The numbers of `label` on `thread` found anywhere (camera log, main log, copies).
inline std::set<int> foundNumbers(const Found& found, const std::string& label, int thread) {
    std::set<int> numbers;
    for (const Sequences* where : {&found.camera, &found.main, &found.copies}) {
        auto it = where->find({label, thread});
        if (it != where->end()) numbers.insert(it->second.begin(), it->second.end());
    }
    return numbers;
}

}  // namespace kesu::test
