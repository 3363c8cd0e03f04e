// Runs a program as a child process and collects what it printed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/exec_args.h"

namespace kesu::test {

struct ChildResult {
    int exitCode = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Changes to the child's environment: a value sets the variable, nullopt removes it.

// Runs argv[0] (a path) with `argv`, this process's environment changed by `env`, and
// waits for it to end.
ChildResult runChild(const std::vector<std::string>& argv, const EnvChanges& env = {});

}  // namespace kesu::test
