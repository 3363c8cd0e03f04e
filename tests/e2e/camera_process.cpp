// A camera process for the end-to-end tests: links the product and logs through liblog,
// as a camera process does. It reads one command a line from standard input and answers
// each with one line on standard output:
//   redirect | unredirect | setup          -> ok
//   refresh                                -> status N   (usingCamaeraLogStatusAsQelLog)
//   log LABEL COUNT                        -> ok          ("LABEL m<i>" on this thread)
//   threads N COUNT PACE_US LABEL          -> ok          ("LABEL t<k> m<i>" on N threads,
//                                                          PACE_US between messages)
//   forkduring N COUNT PACE_US LABEL CHILD -> ok PID     (as threads, and meanwhile a child
//                                                          forked without exec logs
//                                                          "LABEL-child m<i>" CHILD times,
//                                                          ends the redirection and exits)
//   forklog LABEL COUNT                    -> ok PID     (a child forked without exec logs
//                                                          "LABEL m<i>" COUNT times and ends
//                                                          by exit(0), waited for; any exit
//                                                          status)
//   spin N PACE_US LABEL                   -> ok          (N threads log "LABEL t<k> m<i>"
//                                                          from now until the process ends)
//   fds                                    -> fds N       (open descriptors)
//   exit                                   -> (returns from main: exit status 0)
//   _exit                                  -> (ends by _exit(0): no exit-time code runs)
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>

#include "camera_log_utils_aidl.h"
#include "fixtures/open_descriptors.h"

namespace {

constexpr const char* kTag = "E2E";

void logMessages(const std::string& label, int thread, int count, int paceMicros) {
    for (int i = 0; i < count; ++i) {
        if (thread < 0) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "%s m%d", label.c_str(), i);
        } else {
            __android_log_print(ANDROID_LOG_INFO, kTag, "%s t%d m%d", label.c_str(), thread, i);
        }
        if (paceMicros > 0) usleep(static_cast<useconds_t>(paceMicros));
    }
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string answer = "ok";
        if (command == "redirect") {
            redirectLog();
        } else if (command == "unredirect") {
            unRedirectLog();
        } else if (command == "setup") {
            qelSetupCameraLog();
        } else if (command == "refresh") {
            answer = "status " + std::to_string(usingCamaeraLogStatusAsQelLog());
        } else if (command == "log") {
            std::string label;
            int count = 0;
            words >> label >> count;
            logMessages(label, -1, count, 0);
        } else if (command == "threads") {
            int threads = 0;
            int count = 0;
            int pace = 0;
            std::string label;
            words >> threads >> count >> pace >> label;
            std::vector<std::thread> running;
            for (int t = 0; t < threads; ++t) {
                running.emplace_back(logMessages, label, t, count, pace);
            }
            for (auto& thread : running)
                thread.join();
        } else if (command == "forkduring") {
            int threads = 0;
            int count = 0;
            int pace = 0;
            int childCount = 0;
            std::string label;
            words >> threads >> count >> pace >> label >> childCount;
            std::vector<std::thread> running;
            for (int t = 0; t < threads; ++t) {
                running.emplace_back(logMessages, label, t, count, pace);
            }
            usleep(50'000);  // the threads are in the middle of their lines
            const pid_t child = fork();
            if (child == 0) {
                logMessages(label + "-child", -1, childCount, 0);
                unRedirectLog();
                _exit(0);
            }
            int status = -1;
            if (child > 0) waitpid(child, &status, 0);
            for (auto& thread : running)
                thread.join();
            answer = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0
                             ? "ok " + std::to_string(child)
                             : "child failed";
        } else if (command == "forklog") {
            std::string label;
            int count = 0;
            words >> label >> count;
            fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                logMessages(label, -1, count, 0);
                exit(0);
            }
            int status = -1;
            if (child > 0) waitpid(child, &status, 0);
            // Any exit status: a leak checker reports at exit what the child left of the
            // parent's on purpose (its connection).
            answer =
                    child > 0 && WIFEXITED(status) ? "ok " + std::to_string(child) : "child failed";
        } else if (command == "spin") {
            int threads = 0;
            int pace = 0;
            std::string label;
            words >> threads >> pace >> label;
            for (int t = 0; t < threads; ++t) {
                std::thread(logMessages, label, t, 1 << 30, pace).detach();
            }
        } else if (command == "_exit") {
            _exit(0);
        } else if (command == "fds") {
            answer = "fds " + std::to_string(kesu::test::openDescriptors());
        } else if (command == "exit") {
            return 0;
        } else {
            answer = "unknown command " + command;
        }
        printf("%s\n", answer.c_str());
        fflush(stdout);
    }
    return 0;
}
