// A child process that a test starts, talks to and stops: its standard input and output
// are pipes to the test, its standard error goes to a file that the test can read while
// it runs. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/exec_args.h"

namespace kesu::test {

using Millis = std::chrono::milliseconds;

class Process {
  public:
    // Environment changes: a value sets the variable, nullopt removes it.
    using Env = EnvChanges;

    // Starts argv[0] (a path) with this process's environment changed by `env`; its
    // standard error goes to `errPath`. Null when it cannot be started.
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                          const std::string& errPath, const Env& env = {});

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Kills and reaps the process if it still runs.
    ~Process();

    pid_t pid() const { return mPid; }
    bool running() const { return mPid > 0 && !mStatus; }

    // Sends one line (a line feed is added) to its standard input.
    bool send(const std::string& line);
    // The next line of its standard output, without the line feed; nullopt when none
    // comes within `timeout` or the output ends.
    std::optional<std::string> readLine(Millis timeout);
    // send() and then readLine().
    std::optional<std::string> ask(const std::string& line, Millis timeout);
    // Closes its standard input.
    void closeInput();

    bool signal(int signo);
    // SIGSTOP, and waits until the process has stopped (the signal takes effect later).
    bool pause(Millis timeout);
    // Waits for the end: the exit status, or 128 + the signal that ended it; nullopt when
    // it still runs after `timeout`.
    std::optional<int> wait(Millis timeout);
    // Sends `signo` and waits; kills it if it is still there after `timeout`.
    std::optional<int> stop(int signo, Millis timeout);

    // Its peak resident set in KiB once it ended and was reaped (its own, where
    // getrusage(RUSAGE_CHILDREN) would give the largest of every child this process
    // reaped so far); -1 before.
    long peakRssKb() const { return mPeakRssKb; }

    std::string errText() const;
    // Waits until its standard error holds `needle`; false when it does not within
    // `timeout` or the process ended without it.
    bool waitForErr(const std::string& needle, Millis timeout);

  private:
    Process() = default;
    // waitpid without waiting, keeping the status and the peak resident set.
    pid_t reap();

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mErrPath;
    std::string mPending;  // read from its output, not yet a whole line
    std::optional<int> mStatus;
    long mPeakRssKb = -1;
};

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
template <class Condition>
bool eventually(Condition condition, Millis timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        struct timespec pause {
            0, 5'000'000
        };
        nanosleep(&pause, nullptr);
    }
}

}  // namespace kesu::test
