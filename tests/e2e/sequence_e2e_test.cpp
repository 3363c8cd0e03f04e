// Generated sequences of service events and process events against the minimal service
// (tests/fixtures/minimal_camera_log_service.cpp), which keeps only what the interface
// states. A camera process (a child, since exit, _exit and fork end or split it) logs
// numbered lines; after every step the one invariant is checked: every line whose call
// returned is in exactly one of what the service saved, what the library holds (the text of a
// buffer handed out and neither saved nor copied), and the main log; a framed copy may repeat
// a saved line and counts as a copy. A process that ended by exit() holds nothing; one that
// ended by _exit may have lost the text that was the library's (a dead service's buffer).
//
// Seeded and reproducible: a failure prints its seed and its sequence. CI runs a fixed set of
// seeds; more by hand: sequence_e2e_test --seeds N (seeds 1 to N).
//
// Lines are told apart by pid and label, and labels repeat from one sequence to the next, so
// each sequence's processes write a main log of their own: under load the pids wrap, and a
// process may get the pid of one of an earlier sequence.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "fixtures/test_env.h"

namespace kesu::test {
namespace {

enum class Event {
    // Service events.
    kAnswer,
    kRefuse,
    kLate,
    kLost,
    kNotSaved,
    kDrop,
    kDie,
    kRestart,
    kFreeze,
    // Process events.
    kLog,
    kExchange,
    kUnRedirect,
    kRedirect,
    kFork,
    kExit,
    kQuickExit,
};

const char* nameOf(Event e) {
    static const char* const kNames[] = {"answer",      "refuse", "late",     "lost",
                                         "notsaved",    "drop",   "die",      "restart",
                                         "freeze",      "log",    "exchange", "unRedirectLog",
                                         "redirectLog", "fork",   "exit",     "_exit"};
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Event::kQuickExit) + 1);
    return kNames[static_cast<int>(e)];
}

// A sequence of 6 to 20 events, half of them service events; of the process events, half
// log (a few lines, or more than a buffer holds); then exit or _exit.
std::vector<Event> generate(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Event> events;
    const int length = 6 + static_cast<int>(random() % 15);
    constexpr int kServiceEvents = static_cast<int>(Event::kLog);
    constexpr int kOtherProcessEvents = static_cast<int>(Event::kExit) - kServiceEvents - 2;
    for (int i = 0; i < length; ++i) {
        if (random() % 2 == 0) {
            events.push_back(static_cast<Event>(random() % kServiceEvents));
        } else if (random() % 2 == 0) {
            events.push_back(random() % 2 == 0 ? Event::kLog : Event::kExchange);
        } else {
            events.push_back(static_cast<Event>(static_cast<int>(Event::kUnRedirect) +
                                                random() % kOtherProcessEvents));
        }
    }
    events.push_back(random() % 3 == 0 ? Event::kQuickExit : Event::kExit);
    return events;
}

std::string describe(uint32_t seed, const std::vector<Event>& events, size_t upTo) {
    std::ostringstream out;
    out << "seed " << seed << ":";
    for (size_t i = 0; i < events.size(); ++i)
        out << (i == upTo ? " [" : " ") << nameOf(events[i]) << (i == upTo ? "]" : "");
    return out.str();
}

std::vector<std::string> filesIn(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name.rfind(prefix, 0) == 0 && name.find(".new") == std::string::npos)
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// One line's places.
struct Places {
    int saved = 0;
    int held = 0;
    int main = 0;
    int copies = 0;
};

class SequenceRun {
  public:
    SequenceRun(uint32_t seed, std::vector<Event> events)
        : mSeed(seed),
          mEvents(std::move(events)),
          mDir(deviceDir() + "/sequence-" + std::to_string(seed)),
          mMainLog(mDir + "/main.log") {}

    void run() {
        ASSERT_EQ(mkdir(mDir.c_str(), 0700), 0) << mDir;
        startService();
        mCamera = Process::start({binDir() + "/e2e_camera_process"}, mDir + "/camera.err",
                                 {{"KESU_BINDER_TIMEOUT_MS", "300"}, {"KESU_MAIN_LOG", mMainLog}});
        ASSERT_NE(mCamera, nullptr);
        mPids.insert(mCamera->pid());
        ask("redirect");
        for (mStep = 0; mStep < mEvents.size() && !HasFailure(); ++mStep) {
            SCOPED_TRACE(describe(mSeed, mEvents, mStep));
            step(mEvents[mStep]);
            if (HasFailure()) return;
            check();
        }
        if (mService != nullptr) mService->signal(SIGCONT);
    }

    // Appends to `path` every line that this sequence's processes logged, under their pids:
    // what processes of an earlier sequence that had the same pids would have left there.
    void writeLinesOfEarlierProcesses(const std::string& path) const {
        std::ofstream out(path, std::ios::app);
        for (const auto& [pid, labels] : mExpected) {
            for (const auto& [label, n] : labels) {
                for (int i = 0; i < n; ++i)
                    out << "01-01 00:00:00.000000 " << pid << " " << pid << " I E2E: " << label
                        << " m" << i << "\n";
            }
        }
    }

    // The invariant, checked once more.
    void checkAgain() { check(); }

  private:
    static bool HasFailure() { return testing::Test::HasFailure(); }

    void startService() {
        ++mInstance;
        mService = Process::start(
                {binDir() + "/minimal_camera_log_service", mDir, std::to_string(mInstance), "4096"},
                mDir + "/service-" + std::to_string(mInstance) + ".err",
                {{"KESU_MAIN_LOG", mMainLog}});
        ASSERT_NE(mService, nullptr);
        ASSERT_EQ(mService->readLine(20s), "ready") << mService->errText();
    }

    void killService() {
        if (mService == nullptr) return;
        mService->stop(SIGKILL, 20s);
        mService.reset();
        mDead.insert(mInstance);
        mFrozen = false;
    }

    void tellService(const std::string& command) {
        if (mService == nullptr) return;
        if (mFrozen) {
            mPending.push_back(command);
            return;
        }
        ASSERT_EQ(mService->ask(command, 30s), "ok") << command;
    }

    void ask(const std::string& command, std::string* answer = nullptr) {
        const std::optional<std::string> got = mCamera->ask(command, 30s);
        ASSERT_TRUE(got.has_value()) << command << ": no answer; " << whyNoAnswer();
        ASSERT_EQ(got->substr(0, 2), "ok") << command << ": " << *got;
        if (answer != nullptr) *answer = *got;
    }

    // Whether the camera process ended or still runs (where its threads wait), with the ends
    // of its standard error and of the main log: a hang and a crash look alike otherwise.
    std::string whyNoAnswer() {
        std::ostringstream out;
        if (const std::optional<int> status = mCamera->wait(0ms)) {
            out << "the camera process ended with status " << *status;
        } else {
            out << "the camera process still runs; its threads wait in:";
            const std::string tasks = "/proc/" + std::to_string(mCamera->pid()) + "/task";
            for (const std::string& tid : filesIn(tasks, "")) {
                if (tid[0] == '.') continue;
                const std::string wchan = readFile(tasks + "/" + tid + "/wchan");
                out << " " << tid << " " << (wchan.empty() || wchan == "0" ? "(runs)" : wchan);
            }
        }
        const auto tail = [](const std::string& text) {
            return text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
        };
        out << "\nits standard error ends:\n"
            << tail(mCamera->errText()) << "\nthe main log ends:\n"
            << tail(readFile(mMainLog));
        return out.str();
    }

    void logLines(const std::string& label, int count) {
        ask("log " + label + " " + std::to_string(count));
        mExpected[mCamera->pid()][label] = count;
    }

    void endProcess(bool quick) {
        ASSERT_TRUE(mCamera->send(quick ? "_exit" : "exit"));
        ASSERT_EQ(mCamera->wait(30s), 0) << "the camera process did not end";
        if (quick) mQuick.insert(mCamera->pid());
        mEnded.insert(mCamera->pid());
        tellService("ended " + std::to_string(mCamera->pid()));
    }

    void step(Event e) {
        const std::string label = "S" + std::to_string(mStep);
        // A freeze spans the next process event: the service goes on after it.
        const bool resume = mFrozen && e >= Event::kLog;
        switch (e) {
            case Event::kAnswer:
            case Event::kRefuse:
            case Event::kLate:
            case Event::kLost:
            case Event::kNotSaved:
            case Event::kDrop:
                tellService(std::string("next ") + nameOf(e));
                break;
            case Event::kDie:
                killService();
                break;
            case Event::kRestart:
                killService();
                startService();
                break;
            case Event::kFreeze:
                if (mService != nullptr && !mFrozen) {
                    ASSERT_TRUE(mService->pause(20s));
                    mFrozen = true;
                }
                break;
            case Event::kLog:
                logLines(label, 20);
                break;
            case Event::kExchange:
                logLines(label, 150);  // more than a 4 KiB buffer holds
                break;
            case Event::kUnRedirect:
                ask("unredirect");
                break;
            case Event::kRedirect:
                ask("redirect");
                break;
            case Event::kFork: {
                std::string answer;
                ask("forklog " + label + " 30", &answer);
                const pid_t child = std::stoi(answer.substr(3));
                mPids.insert(child);
                mExpected[child][label] = 30;
                mEnded.insert(child);
                tellService("ended " + std::to_string(child));
                break;
            }
            case Event::kExit:
            case Event::kQuickExit:
                endProcess(e == Event::kQuickExit);
                break;
        }
        if (resume && mService != nullptr) {
            ASSERT_TRUE(mService->signal(SIGCONT));
            mFrozen = false;
            for (const std::string& command : mPending)
                ASSERT_EQ(mService->ask(command, 30s), "ok") << command;
            mPending.clear();
        }
    }

    // The lines of every whole line of `text` into places[pid][label][number] via `field`.
    using AllPlaces = std::map<int, std::map<std::string, std::map<int, Places>>>;
    void count(const std::vector<CameraLine>& lines, AllPlaces& places, int Places::*field) {
        for (const CameraLine& line : lines) {
            if (mPids.count(line.pid) == 0 || line.tag != "E2E") continue;
            const size_t blank = line.text.find(' ');
            if (blank == std::string::npos || line.text.compare(blank + 1, 1, "m") != 0) continue;
            places[line.pid][line.text.substr(0, blank)][atoi(line.text.c_str() + blank + 2)].*
                    field += 1;
        }
    }

    void check() {
        AllPlaces places;
        std::vector<std::string> torn;
        std::set<int32_t> saved;
        for (const std::string& name : filesIn(mDir, "saved-")) {
            saved.insert(atoi(name.c_str() + 6));
            count(parseCameraLog(readFile(mDir + "/" + name), &torn), places, &Places::saved);
        }
        // Copies name their buffer in the first frame line (ids repeat across runs: by pid).
        std::set<std::pair<int, int32_t>> copied;
        std::istringstream mainText(readFile(mMainLog));
        for (std::string line; std::getline(mainText, line);) {
            const size_t at = line.find("QELCamLog: camera log buffer ");
            if (at == std::string::npos ||
                line.find("no service took it back") == std::string::npos)
                continue;
            char date[16] = {}, time[16] = {};
            int pid = 0;
            if (sscanf(line.c_str(), "%15s %15s %d", date, time, &pid) != 3) continue;
            copied.insert({pid, atoi(line.c_str() + at + strlen("QELCamLog: camera log buffer "))});
        }
        // Held: buffers handed out, neither saved nor copied. Their text up to the first NUL.
        std::map<int, int> heldAfterEnd;  // pid -> lines held after it ended
        for (const std::string& name : filesIn(mDir, "buf-")) {
            const int32_t id = atoi(name.c_str() + 4);
            if (saved.count(id) != 0) continue;
            std::string text = readFile(mDir + "/" + name);
            text.resize(std::min(text.find('\0'), text.size()));
            std::vector<CameraLine> lines = parseCameraLog(text, &torn);
            if (!lines.empty() && copied.count({lines[0].pid, id}) != 0) continue;
            // A dead service's buffer of a process gone by _exit: lost, as documented.
            if (!lines.empty() && mQuick.count(lines[0].pid) != 0 && mDead.count(id / 1000) != 0)
                continue;
            for (const CameraLine& line : lines) {
                if (mEnded.count(line.pid) != 0) ++heldAfterEnd[line.pid];
            }
            count(lines, places, &Places::held);
        }
        EXPECT_EQ(torn, std::vector<std::string>{}) << "torn lines";
        std::vector<std::string> mainTorn;
        for (const auto& [pid, lines] : mainLogLines(mMainLog, &mainTorn)) {
            std::vector<CameraLine> main, copies;
            for (const CameraLine& line : lines)
                (line.copy ? copies : main).push_back(line);
            count(main, places, &Places::main);
            count(copies, places, &Places::copies);
        }
        for (const auto& [pid, held] : heldAfterEnd)
            EXPECT_EQ(held, 0) << "pid " << pid << " ended and the library still holds lines";
        for (const auto& [pid, labels] : mExpected) {
            for (const auto& [label, n] : labels) {
                for (int i = 0; i < n; ++i) {
                    const Places p = places[pid][label][i];
                    const int once = p.saved + p.held + p.main;
                    const bool kept = (once == 1 && p.copies == 0) ||
                                      (once == 1 && p.copies == 1 && p.held + p.main == 0) ||
                                      (once == 0 && p.copies == 1);
                    const bool lostByQuickExit = once == 0 && p.copies == 0 && mQuick.count(pid);
                    EXPECT_TRUE(kept || lostByQuickExit)
                            << "pid " << pid << " " << label << " m" << i << ": saved " << p.saved
                            << ", held " << p.held << ", main " << p.main << ", copied "
                            << p.copies;
                    if (!kept && !lostByQuickExit) return;
                }
            }
        }
    }

    const uint32_t mSeed;
    const std::vector<Event> mEvents;
    const std::string mDir;
    const std::string mMainLog;  // this sequence's alone
    size_t mStep = 0;
    int mInstance = 0;
    std::unique_ptr<Process> mService;
    std::unique_ptr<Process> mCamera;
    bool mFrozen = false;
    std::vector<std::string> mPending;  // commands for a frozen service
    std::set<int> mDead;                // service instances killed
    std::set<int> mPids;                // the camera process and its children
    std::set<int> mEnded;
    std::set<int> mQuick;  // ended by _exit
    std::map<int, std::map<std::string, int>> mExpected;
};

// A hand-back lost on its way twice (the service holds the buffer and saves it only when the
// process ends), then exit(): the library copies the buffer after the second offer, and the
// copy may repeat what the service saves.
TEST(SequenceTest, TwiceLostHandBackThenExitKeepsEveryLine) {
    std::vector<Event> events = {Event::kDrop, Event::kExchange, Event::kDrop};
    for (int i = 0; i < 6; ++i)
        events.push_back(Event::kExchange);  // past the re-check of the thousandth message
    events.push_back(Event::kExit);
    SequenceRun run(0, events);
    run.run();
}

// A process of an earlier sequence whose pid a process of this one got again (the pids wrap
// under load) left lines of the same labels in the test's main log: they are not this
// sequence's.
TEST(SequenceTest, LinesOfAnEarlierProcessWithTheSamePidAreNotCounted) {
    SequenceRun run(1'000'000, {Event::kLog, Event::kFork, Event::kExchange, Event::kExit});
    run.run();
    ASSERT_FALSE(testing::Test::HasFailure());
    run.writeLinesOfEarlierProcesses(mainLogPath());
    run.checkAgain();
}

// The seeds to run: 1 to 12, 1 to N with --seeds N on the command line, or only S with
// --seed S (to replay a failure).
std::pair<uint32_t, uint32_t> seedRange() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(arg);
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--seeds" && args[i] != "--seed") continue;
        const auto n = static_cast<uint32_t>(std::stoul(args[i + 1]));
        return args[i] == "--seeds" ? std::make_pair(1u, n) : std::make_pair(n, n);
    }
    return {1, 12};
}

TEST(SequenceTest, EveryLineInExactlyOnePlaceAfterEveryStep) {
    const auto [first, last] = seedRange();
    for (uint32_t seed = first; seed <= last && !HasFailure(); ++seed) {
        printf("%s\n", describe(seed, generate(seed), SIZE_MAX).c_str());
        SequenceRun run(seed, generate(seed));
        run.run();
        if (HasFailure()) ADD_FAILURE() << "failed: " << describe(seed, generate(seed), SIZE_MAX);
    }
}

}  // namespace
}  // namespace kesu::test
