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
//   storm N SECONDS RATE BURST PAUSE_US LABEL
//                                          -> ok C0 .. CN-1 H (N threads log "LABEL t<k>
//                                                          m<i>" in bursts of BURST with
//                                                          PAUSE_US between, and every 8th
//                                                          message under a main-log tag, for
//                                                          SECONDS; meanwhile SIGUSR1 goes to
//                                                          them in turn RATE times a second,
//                                                          and its handler logs "LABEL-h
//                                                          m<j>"; Ck and H are the counts)
//   errno CALL [COUNT]                     -> errno N     (errno after CALL, with errno 84
//                                                          (EILSEQ) before it: redirect,
//                                                          unredirect, setup, refresh,
//                                                          property, camlog, camlogmsg, or
//                                                          log (through the installed logger,
//                                                          COUNT messages, the first errno
//                                                          that is not 84), mainlog (the
//                                                          same under a main-log tag); and
//                                                          stalled: log COUNT messages on
//                                                          another thread meanwhile, one of
//                                                          them a re-check into a frozen
//                                                          service, and one here 0.5 s later)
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
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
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

// The storm: the handler's label and its message numbers.
char gStormLabel[64];
std::atomic<int> gHandlerMessages{0};

void logFromHandler(int) {
    const int savedErrno = errno;
    const int i = gHandlerMessages.fetch_add(1, std::memory_order_relaxed);
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s-h m%d", gStormLabel, i);
    errno = savedErrno;
}

void timespecAdd(timespec& t, long nanos) {
    t.tv_nsec += nanos;
    while (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
}

std::string storm(int threads, int seconds, int rate, int burst, int pauseMicros,
                  const std::string& label) {
    snprintf(gStormLabel, sizeof gStormLabel, "%s", label.c_str());
    gHandlerMessages.store(0);
    struct sigaction action {};
    action.sa_handler = logFromHandler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);

    std::atomic<bool> stop{false};
    std::vector<int> counts(static_cast<size_t>(threads), 0);
    // Each thread's burst in progress, so that the signals land while it logs.
    std::unique_ptr<std::atomic<bool>[]> inBurst(new std::atomic<bool>[threads]);
    for (int t = 0; t < threads; ++t)
        inBurst[t].store(false);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            int i = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                inBurst[t].store(true, std::memory_order_relaxed);
                for (int b = 0; b < burst; ++b, ++i) {
                    if (i % 8 == 7) {
                        __android_log_print(ANDROID_LOG_INFO, "sensorStorm", "%s t%d x%d",
                                            label.c_str(), t, i);
                    }
                    __android_log_print(ANDROID_LOG_INFO, kTag, "%s t%d m%d", label.c_str(), t, i);
                }
                inBurst[t].store(false, std::memory_order_relaxed);
                if (pauseMicros > 0) usleep(static_cast<useconds_t>(pauseMicros));
            }
            counts[static_cast<size_t>(t)] = i;
        });
    }
    // Signals at an even pace, each to a thread in the middle of a burst (the next in turn
    // that is, waiting up to a pause for one), until the time is up; the threads stop only
    // after the last signal.
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    timespec end = next;
    end.tv_sec += seconds;
    const long interval = 1'000'000'000L / (rate > 0 ? rate : 1);
    size_t turn = 0;
    for (;;) {
        timespecAdd(next, interval);
        if (next.tv_sec > end.tv_sec || (next.tv_sec == end.tv_sec && next.tv_nsec >= end.tv_nsec))
            break;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        if (rate <= 0) continue;
        timespec waitEnd = next;
        timespecAdd(waitEnd, 1000L * (pauseMicros + 100));
        size_t target = turn;
        for (bool found = false; !found;) {
            for (size_t k = 0; k < running.size() && !found; ++k) {
                target = (turn + k) % running.size();
                found = inBurst[target].load(std::memory_order_relaxed);
            }
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > waitEnd.tv_sec ||
                (now.tv_sec == waitEnd.tv_sec && now.tv_nsec >= waitEnd.tv_nsec))
                break;
        }
        pthread_kill(running[target].native_handle(), SIGUSR1);
        turn = target + 1;
    }
    stop.store(true);
    for (auto& thread : running)
        thread.join();
    signal(SIGUSR1, SIG_DFL);
    std::string answer = "ok";
    for (int count : counts)
        answer += " " + std::to_string(count);
    return answer + " " + std::to_string(gHandlerMessages.load());
}

constexpr int kCallerErrno = EILSEQ;

// errno after `count` messages through liblog, each with errno set before: the first value
// that differs, or the caller's.
int errnoAfterMessages(const char* tag, int count) {
    for (int i = 0; i < count; ++i) {
        errno = kCallerErrno;
        __android_log_print(ANDROID_LOG_INFO, tag, "errno m%d", i);
        if (errno != kCallerErrno) return errno;
    }
    return kCallerErrno;
}

int errnoAfter(const std::string& call, int count) {
    if (call == "log") return errnoAfterMessages(kTag, count);
    if (call == "mainlog") return errnoAfterMessages("sensorErrno", count);
    if (call == "stalled") {
        std::thread holder(errnoAfterMessages, kTag, count);
        usleep(500'000);
        const int seen = errnoAfterMessages(kTag, 1);
        holder.join();
        return seen;
    }
    errno = kCallerErrno;
    if (call == "redirect") {
        redirectLog();
    } else if (call == "unredirect") {
        unRedirectLog();
    } else if (call == "setup") {
        qelSetupCameraLog();
    } else if (call == "refresh") {
        usingCamaeraLogStatusAsQelLog();
    } else if (call == "property") {
        getCameraLogProperty();
    } else if (call == "camlog") {
        printCamLog(ANDROID_LOG_INFO, kTag, __FILE__, __LINE__, __func__, "errno %s", "camlog");
    } else if (call == "camlogmsg") {
        const __android_log_message message = {sizeof(message), LOG_ID_MAIN, ANDROID_LOG_INFO, kTag,
                                               nullptr,         0,           "errno camlogmsg"};
        printCamLogMessage(&message);
    } else {
        return -1;
    }
    return errno;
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
        } else if (command == "storm") {
            int threads = 0, seconds = 0, rate = 0, burst = 0, pause = 0;
            std::string label;
            words >> threads >> seconds >> rate >> burst >> pause >> label;
            answer = threads > 0 && burst > 0 ? storm(threads, seconds, rate, burst, pause, label)
                                              : "bad storm";
        } else if (command == "errno") {
            std::string call;
            int count = 1;
            words >> call >> count;
            answer = "errno " + std::to_string(errnoAfter(call, count));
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
