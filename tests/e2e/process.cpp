/*
 * Starts a child with fork and execve, talks to it over two pipes and appends its error output to
 * a file. Output bytes gather in mPending until readLine() can cut off a whole line. The child's
 * end is noticed only when reap() collects it, which wait() and waitForErr() call; until then
 * mStatus is empty and running() stays true, even for a child that has already exited.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fixtures/exec_args.h"

#include <cstring>

#include "fixtures/test_env.h"
#include "kesu/fd_io.h"

extern char** environ;

namespace kesu::test {

namespace {

// wait4() is called without WUNTRACED, so a status means exit or death by signal, not a stop.
// SIGKILL (9) gives 137.
int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        const std::string& errPath, const Env& env) {
    // Built before fork(), so that the child only makes system calls and allocates nothing.
    ExecArgs exec(argv, env);
    if (exec.empty()) return nullptr;

    int in[2];
    int out[2];
    // dup2() clears close-on-exec on the copies, while the originals vanish at execve. Otherwise
    // the child would hold the write end of its own input and closeInput() would not give it an
    // end of file.
    if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return nullptr;
    }
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::unique_ptr<Process> process(new Process);
    process->mErrPath = errPath;
    const pid_t pid = err >= 0 ? fork() : -1;
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // The test may have SIGPIPE or the stop signals blocked; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(exec.path(), exec.argv(), exec.envp());
        // start() does not see a failed execve: it returns a process that ends with status 127.
        _exit(127);
    }
    // With the parent's copy of out[1] open, readLine() would not see the output end.
    close(in[0]);
    close(out[1]);
    if (err >= 0) close(err);
    process->mIn = in[1];
    process->mOut = out[0];
    process->mPid = pid;
    if (pid < 0) return nullptr;
    return process;
}

Process::~Process() {
    if (running()) {
        kill(mPid, SIGKILL);
        wait(Millis(10'000));
    }
    if (mIn >= 0) close(mIn);
    if (mOut >= 0) close(mOut);
}

bool Process::send(const std::string& line) {
    if (mIn < 0) return false;
    // A child that is gone must fail the write, not kill the test with SIGPIPE.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    const std::string text = line + "\n";
    const bool ok = kesu::writeAll(mIn, text.data(), text.size());
    sigaction(SIGPIPE, &old, nullptr);
    return ok;
}

std::optional<std::string> Process::readLine(Millis timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked for before the deadline and the pipe, so lines already read are returned even
        // with a timeout of 0 or after the child ended.
        const size_t newline = mPending.find('\n');
        if (newline != std::string::npos) {
            std::string line = mPending.substr(0, newline);
            mPending.erase(0, newline + 1);
            return line;
        }
        const auto left =
                std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || mOut < 0) return std::nullopt;
        pollfd p{mOut, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = read(mOut, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        // At the end of output an unfinished last line stays in mPending and is not returned.
        if (n <= 0) return std::nullopt;
        mPending.append(buffer, static_cast<size_t>(n));
    }
}

std::optional<std::string> Process::ask(const std::string& line, Millis timeout) {
    if (!send(line)) return std::nullopt;
    return readLine(timeout);
}

void Process::closeInput() {
    if (mIn >= 0) close(mIn);
    mIn = -1;
}

bool Process::signal(int signo) {
    return running() && kill(mPid, signo) == 0;
}

bool Process::pause(Millis timeout) {
    if (!signal(SIGSTOP)) return false;
    const std::string statPath = "/proc/" + std::to_string(mPid) + "/stat";
    return eventually(
            [&] {
                // "pid (name) STATE ...": the state follows the last ')'.
                const std::string stat = readFile(statPath);
                // The name may itself hold a ')': in "7 (a) b) T 1" the last one is followed by a
                // blank and then the state, hence + 2.
                const size_t close = stat.rfind(')');
                return close != std::string::npos && close + 2 < stat.size() &&
                       stat[close + 2] == 'T';
            },
            timeout);
}

pid_t Process::reap() {
    int status = 0;
    struct rusage usage {};
    const pid_t r = wait4(mPid, &status, WNOHANG, &usage);
    if (r == mPid) {
        mStatus = exitCode(status);
        mPeakRssKb = usage.ru_maxrss;
    }
    return r;
}

std::optional<int> Process::wait(Millis timeout) {
    // After reaping, the kernel may give the pid to another process, so the kept status answers.
    if (mStatus || mPid <= 0) return mStatus;
    const bool ended = eventually(
            [this] {
                const pid_t r = reap();
                return r == mPid || (r < 0 && errno != EINTR);
            },
            timeout);
    if (!ended) return std::nullopt;
    return mStatus;
}

std::optional<int> Process::stop(int signo, Millis timeout) {
    if (!running()) return mStatus;
    kill(mPid, signo);
    std::optional<int> status = wait(timeout);
    if (!status) {
        kill(mPid, SIGKILL);
        wait(Millis(10'000));
    }
    // Still nullopt after the SIGKILL, which tells the caller that signo was not enough; mStatus
    // then holds the real end.
    return status;
}

std::string Process::errText() const {
    return readFile(mErrPath);
}

bool Process::waitForErr(const std::string& needle, Millis timeout) {
    // The text is read once more after polling, since the child may write the needle and end
    // between the find and reap().
    return eventually(
                   [&] {
                       if (errText().find(needle) != std::string::npos) return true;
                       if (!mStatus) reap();
                       return mStatus.has_value();
                   },
                   timeout) &&
           errText().find(needle) != std::string::npos;
}

}  // namespace kesu::test
