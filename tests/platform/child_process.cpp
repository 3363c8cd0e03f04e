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
    int fd = mkostemp(&name[0], O_CLOEXEC);
    *path = name;
    return fd;
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& argv, const EnvChanges& env) {
    // Everything the child needs is made before fork, so that it only has to exec.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& change : env)
            changed = changed || change.first == name;
        if (!changed) envStrings.push_back(entry);
    }
    for (const auto& change : env) {
        if (change.second) envStrings.push_back(change.first + "=" + *change.second);
    }
    std::vector<char*> envp;
    for (std::string& s : envStrings)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args)
        argp.push_back(&s[0]);
    argp.push_back(nullptr);

    ChildResult result;
    std::string outPath;
    std::string errPath;
    int outFd = captureFile(&outPath);
    int errFd = captureFile(&errPath);
    if (outFd < 0 || errFd < 0 || argp[0] == nullptr) {
        result.err = "cannot start child";
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    close(outFd);
    close(errFd);
    if (pid > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

}  // namespace kesu::test
