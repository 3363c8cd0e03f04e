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
//   forged PID COUNT                       -> ok | refused E (a buffer asked of the service
//                                                          directly, filled with COUNT lines
//                                                          "forged m<i>" whose pid field is
//                                                          PID, and handed back)
//   cutoff                                 -> ok          (a buffer asked of the service
//                                                          directly, holding "cutoff m0" and
//                                                          the start of "cutoff m1" without
//                                                          its line feed, kept to the exit)
//   exit                                   -> (returns from main: exit status 0)
//   _exit                                  -> (ends by _exit(0): no exit-time code runs)
#include <dirent.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <android/binder_manager.h>
#include <android/log.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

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

using ::aidl::vendor::kesu::hardware::camera::cameralog::CameraLogBuffer;
using ::aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem;

std::shared_ptr<ICameraLogSystem> service() {
    const std::string name = std::string(ICameraLogSystem::descriptor) + "/default";
    return ICameraLogSystem::fromBinder(
            ndk::SpAIBinder(AServiceManager_checkService(name.c_str())));
}

// A camera log line as the library writes it, with `pid` in its pid field.
std::string cameraLine(int pid, const std::string& text) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char line[256];
    snprintf(line, sizeof(line), "%04d-%02d-%02d %02d:%02d:%02d.%06ld %5d %5d I %s: %s\n",
             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec, now.tv_nsec / 1000, pid, static_cast<int>(syscall(SYS_gettid)), kTag,
             text.c_str());
    return line;
}

// A buffer asked of the service directly, with `text` written into it; kept mapped.
struct RawBuffer {
    CameraLogBuffer record;
    bool ok = false;
};
RawBuffer rawBuffer(const std::string& text) {
    RawBuffer raw;
    std::shared_ptr<ICameraLogSystem> camera = service();
    if (camera == nullptr || !camera->getCameraLogBuffer(&raw.record).isOk() ||
        raw.record.fds.empty() || text.size() > static_cast<size_t>(raw.record.size)) {
        return raw;
    }
    void* map = mmap(nullptr, static_cast<size_t>(raw.record.size), PROT_READ | PROT_WRITE,
                     MAP_SHARED, raw.record.fds[0].get(), 0);
    if (map == MAP_FAILED) return raw;
    memcpy(map, text.data(), text.size());
    raw.ok = true;
    return raw;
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
        } else if (command == "forged") {
            int pid = 0;
            int count = 0;
            words >> pid >> count;
            std::string text;
            for (int i = 0; i < count; ++i)
                text += cameraLine(pid, "forged m" + std::to_string(i));
            RawBuffer raw = rawBuffer(text);
            const ndk::ScopedAStatus status =
                    raw.ok ? service()->setCameraLogBufferFilled(raw.record)
                           : ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
            answer = status.isOk() ? "ok" : "refused " + std::to_string(status.getExceptionCode());
        } else if (command == "cutoff") {
            static RawBuffer held;  // kept to the exit
            std::string text =
                    cameraLine(getpid(), "cutoff m0") + cameraLine(getpid(), "cutoff m1");
            text.resize(text.size() - 4);
            held = rawBuffer(text);
            answer = held.ok ? "ok" : "no buffer";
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
