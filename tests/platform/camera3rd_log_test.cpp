// The sibling log library: its exported level, as a process finds it after loading it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "fixtures/test_env.h"

namespace {

constexpr const char* kLevelProperty = "vendor.kesu.camera3rd.loglevel";

// Loads the library in a fresh child process, as a camera process would, and returns the
// level it found there; nullopt (with a failure) when that did not work.
std::optional<int> levelAfterLoad() {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string lib = kesu::test::libDir() + "/libkesu.camera3rd.log.so";
        void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        const int* level = handle != nullptr
                                   ? static_cast<const int*>(dlsym(handle, "gTEQCtrlLogLevel"))
                                   : nullptr;
        if (level == nullptr) _exit(2);
        const int value = *level;
        _exit(write(fds[1], &value, sizeof value) == sizeof value ? 0 : 3);
    }
    close(fds[1]);
    int value = 0;
    const bool read = pid > 0 && ::read(fds[0], &value, sizeof value) == sizeof value;
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    EXPECT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (!read) return std::nullopt;
    return value;
}

TEST(Camera3rdLogLevel, VerboseWithoutTheProperty) {
    EXPECT_EQ(levelAfterLoad(), 2);
}

TEST(Camera3rdLogLevel, PropertySetsTheLevelAtLoad) {
    struct Case {
        const char* value;
        int level;
    };
    const Case cases[] = {
            {"", 2},  {"4", 4},  {"6", 6},  {"12", 12},  {"-1", -1},         {"V", 2},
            {"d", 3}, {"I", 4},  {"w", 5},  {"E", 6},    {"f", 7},           {"S", 8},
            {"x", 2}, {"3x", 2}, {" 3", 2}, {"Warn", 2}, {"99999999999", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        kesu::test::setProperty(kLevelProperty, c.value);
        EXPECT_EQ(levelAfterLoad(), c.level);
    }
}

}  // namespace
