/*
 * Runs a child to its end and returns its exit code and both output streams as text. The streams
 * go to files instead of pipes, so the child can write any amount while the parent sits in
 * waitpid(); the files are read after that and then removed.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/test_env.h"

extern char** environ;

namespace kesu::test {

namespace {

// A fresh file in the test device for one output stream of the child.
int captureFile(std::string* path) {
    std::string name = deviceDir() + "/child-XXXXXX";
    // mkostemp() writes the chosen name over the X's in place, so `name` is copied out only after
    // the call.
    int fd = mkostemp(&name[0], O_CLOEXEC);
    *path = name;
    return fd;
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& argv, const EnvChanges& env) {
    ExecArgs exec(argv, env);

    ChildResult result;
    std::string outPath;
    std::string errPath;
    int outFd = captureFile(&outPath);
    int errFd = captureFile(&errPath);
    if (outFd < 0 || errFd < 0 || exec.empty()) {
        result.err = "cannot start child";
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        execve(exec.path(), exec.argv(), exec.envp());
        _exit(127);
    }
    close(outFd);
    close(errFd);
    if (pid > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An end by SIGABRT (6) gives 128 + 6 = 134; a failed execve() shows as 127.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

}  // namespace kesu::test
