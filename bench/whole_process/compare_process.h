// Files and child processes of the comparison.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kesu::bench {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path);
// Removes a folder of our own and everything in it.
void removeTree(const std::string& path);
// The regular files below a folder, by path, sorted.
std::vector<std::string> filesIn(const std::string& dirPath);
// A child that gets SIGKILL when this program dies, with standard error in a file and,
// when `out` is given, standard output in a pipe.
// `cpus`, when given, is the child's processor set.
pid_t spawn(const std::vector<std::string>& args, const std::string& errPath, int* out,
            const cpu_set_t* cpus = nullptr);
// Waits for `pid` at most `timeout`; its exit status, 128 + signal, or nullopt. With
// `cpuSeconds`, also the user and system CPU time the child used.
std::optional<int> waitFor(pid_t pid, Clock::duration timeout, double* cpuSeconds = nullptr);
// The user and system CPU time a running process has used so far (all its threads,
// those that ended included), from /proc; -1 when it cannot be read.
double cpuSecondsOf(pid_t pid);
// The same to the nanosecond (the scheduler's own count) for the threads it has now;
// -1 when it cannot be read.
double threadCpuSecondsOf(pid_t pid);
void killAndReap(pid_t pid);

}  // namespace kesu::bench
