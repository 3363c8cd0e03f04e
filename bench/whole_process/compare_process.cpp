// Files and child processes of the comparison.
#include "compare_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace kesu::bench {

namespace {

// The regular files below a folder, by path.
void collectFiles(const std::string& dirPath, std::vector<std::string>* files) {
    DIR* dir = opendir(dirPath.c_str());
    // A folder that cannot be opened adds no files and reports no error.
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dirPath + "/" + name;
        struct stat info;
        // lstat does not follow symbolic links, so a link is neither listed nor entered, and a
        // link to a parent folder cannot make the recursion endless.
        if (lstat(path.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode)) files->push_back(path);
        if (S_ISDIR(info.st_mode)) collectFiles(path, files);
    }
    closedir(dir);
}

}  // namespace

// Gives an empty string when the file cannot be opened, which lets callers poll a file that may
// not exist yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Removes a folder of our own and everything in it.
void removeTree(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir != nullptr) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat info;
            // A symbolic link to a folder is not a folder to lstat, so the link itself is unlinked
            // and what it points to stays.
            if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                removeTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    // rmdir takes only an empty folder, so this has to come after the loop; if something could not
    // be removed, the folder stays.
    rmdir(path.c_str());
}

std::vector<std::string> filesIn(const std::string& dirPath) {
    std::vector<std::string> files;
    collectFiles(dirPath, &files);
    // readdir gives entries in no set order; sorting makes the result the same from call to call.
    std::sort(files.begin(), files.end());
    return files;
}

// A child that gets SIGKILL when this program dies, with standard error in a file and,
// when `out` is given, standard output in a pipe.
// `cpus`, when given, is the child's processor set.
pid_t spawn(const std::vector<std::string>& args, const std::string& errPath, int* out,
            const cpu_set_t* cpus) {
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes on
    // descriptor 1 does not carry the flag and stays open.
    if (out != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Built before the fork, so the child allocates no memory between fork and exec. The pointers
    // refer to the strings in `args`, which outlive the call to execv.
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = err >= 0 ? fork() : -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid shows that case.
        if (getppid() != parent) _exit(127);
        if (cpus != nullptr && sched_setaffinity(0, sizeof(*cpus), cpus) != 0) _exit(127);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(err, 2) < 0) _exit(127);
        // Without a pipe, standard output goes to the same file as standard error.
        if (out != nullptr ? dup2(pipeFds[1], 1) < 0 : dup2(err, 1) < 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (err >= 0) close(err);
    if (out != nullptr) {
        // The parent has to drop its write end, or a reader of the pipe would never see end of
        // file after the child exits.
        close(pipeFds[1]);
        if (pid > 0) {
            *out = pipeFds[0];
        } else {
            close(pipeFds[0]);
        }
    }
    return pid;
}

// Waits for `pid` at most `timeout`; its exit status, 128 + signal, or nullopt.
std::optional<int> waitFor(pid_t pid, Clock::duration timeout, double* cpuSeconds) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        rusage usage{};
        // Returns 0 at once while the child still runs, so the loop can watch the deadline. It
        // also gives the CPU time of this one child.
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            if (cpuSeconds != nullptr) {
                *cpuSeconds =
                        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            }
            // A child ended by SIGKILL, signal 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Any error but an interrupted call, such as a pid that is not our child, ends the wait
        // early.
        if (done < 0 && errno != EINTR) return std::nullopt;
        // On a timeout the child is still running and not reaped; the caller has to deal with it,
        // as with killAndReap.
        if (Clock::now() >= deadline) return std::nullopt;
        usleep(2000);
    }
}

double cpuSecondsOf(pid_t pid) {
    // Fields 14 and 15 of /proc/PID/stat, counted after the command's closing parenthesis.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces and parentheses, so the last one is searched for.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping the parenthesis and the space after it makes the first word read field 3, which is
    // why the loop counts from 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    // Text that ends before field 15 leaves the stream failed.
    if (!fields) return -1;
    // The kernel counts these in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double threadCpuSecondsOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    unsigned long long ns = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // The first field of schedstat: nanoseconds spent on a processor.
        std::istringstream stat(readFile(tasks + "/" + entry->d_name + "/schedstat"));
        unsigned long long onCpu = 0;
        // A thread that ended after it was listed has no readable file, so nothing is added for
        // it.
        if (stat >> onCpu) ns += onCpu;
    }
    closedir(dir);
    return static_cast<double>(ns) / 1e9;
}

void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so the wait is normally short; it collects the exit status so that
    // no zombie is left.
    waitFor(pid, std::chrono::seconds(5));
}

}  // namespace kesu::bench
