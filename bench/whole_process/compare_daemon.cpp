// The comparison's own cameralogd.
#include "compare_daemon.h"

#include <signal.h>
#include <unistd.h>

namespace kesu::bench {

bool startDaemon(const std::string& binDir, const std::string& errPath, long bufferSize,
                 Daemon* daemon) {
    // The folder limit far above what the runs save, since each run's files are removed
    // once counted.
    std::vector<std::string> args = {binDir + "/cameralogd", "--max-bytes", "1099511627776"};
    if (bufferSize > 0) args.insert(args.end(), {"--buffer-size", std::to_string(bufferSize)});
    daemon->pid = spawn(args, errPath, nullptr);
    for (auto deadline = Clock::now() + std::chrono::seconds(20);
         daemon->pid > 0 && Clock::now() < deadline;) {
        // spawn empties this file before the child starts, so a ready line from an earlier run
        // cannot match here.
        if (readFile(errPath).find("cameralogd: ready\n") != std::string::npos) return true;
        if (daemon->gone()) return false;
        usleep(10'000);
    }
    // The pid is tested first because a failed spawn leaves -1, and a kill sent to -1 goes to
    // every process this user may signal.
    if (daemon->pid > 0 && !daemon->gone()) killAndReap(daemon->pid);
    return false;
}

void stopDaemon(Daemon* daemon, bool endedBefore, std::vector<std::string>* failures) {
    if (!daemon->gone()) {
        kill(daemon->pid, SIGTERM);
        // An empty result here means it was still running after 20 seconds, which the next test
        // turns into a kill and a failure line.
        daemon->status = waitFor(daemon->pid, std::chrono::seconds(20));
    }
    if (!daemon->status) {
        killAndReap(daemon->pid);
        failures->push_back("cameralogd did not stop on SIGTERM");
    } else if (*daemon->status != 0 && !endedBefore) {
        // With `endedBefore` set, a nonzero status adds no line.
        failures->push_back("cameralogd ended with status " + std::to_string(*daemon->status));
    }
}

}  // namespace kesu::bench
