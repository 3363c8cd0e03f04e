// bench_road: one road of the whole-process comparison, run as a process of its own.
//
//   bench_road [--times PATH] [--rate LINES_PER_S] ROAD THREADS LINES [FILE]
//   bench_road write THREADS MIB FOLDER
//
// ROAD is one of
//   liblog       __android_log_print after redirectLog(): the camera process's road
//   printcamlog  printCamLog after redirectLog()
//   floor        vsnprintf of the text, a std::mutex, one gettimeofday, a copy into warm memory
//   spdlog       spdlog's synchronous multi-threaded file sink (basic_file_sink_mt) into FILE,
//                with the camera log's fields
//   spdlog-async the same sink behind spdlog's asynchronous logger (one worker thread, a queue
//                of 8192 messages that blocks when full, so that nothing is dropped)
//   gate         printCamLog with gTEQCtrlLogLevel above its priority: dropped at the first check
//   empty        an empty out-of-line variadic call with printCamLog's arguments
//
// THREADS threads each log LINES lines "processing frame F with exposure Tms and gain G" with
// F the line's number (0 to LINES-1), T the thread's index and G (F % 100) / 10, so that a
// reader of the saved text can count every line. The threads start together; the program
// prints "wall_ns N" on standard output: the nanoseconds from their start to the end of the
// last one. Setup (redirectLog, the sink) and teardown (unRedirectLog, the final flush) stay
// outside that time. The same line also gives "start_ns S end_ns E", the steady clock's
// readings at the start and the end, so that runs of several processes at once can be put
// on one time line. Exit status 0 on success, 2 on bad arguments.
//
// --rate: the process logs LINES_PER_S lines a second, shared evenly between its threads;
// each thread wakes every 10 ms and logs the lines due by then. Timed calls are then timed from
// just before to just after each call, without the sleeps.
//
// write: the machine's page-cache write bandwidth for comparison: THREADS threads each write
// MIB MiB in 1 MiB writes to a file of their own in FOLDER (removed afterwards); prints the
// same line.
//
// --times PATH: every call is timed, and PATH gets the nanoseconds of each (host-order
// uint32, thread after thread). A thread reads the clock once per call, after it, and takes
// the time since its previous reading: so a call's time includes one clock read and the
// loop's step, which the `empty` road timed shows.
#include <sched.h>
#include <stdarg.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <time.h>
#include <unistd.h>

#include "camera_log_utils_aidl.h"
#include "empty_call.h"
#include "line_count.h"

extern int gTEQCtrlLogLevel;

namespace {

constexpr const char* kTag = kesu::bench::kBenchTag;  // in neither of the library's tag tables
#define BENCH_FORMAT "processing frame %d with exposure %dms and gain %.1f"
#define BENCH_FMT "processing frame {} with exposure {}ms and gain {:.1f}"

// The floor: what any logger into memory pays at least. The text is formatted as liblog
// formats it (vsnprintf into 1024 bytes), then under one lock the time of day is read and
// time and text are copied into a preallocated, touched buffer that wraps when full.
struct Floor {
    std::mutex lock;  // guards offset and the bytes of memory
    std::vector<char> memory = std::vector<char>(256 * 1024, '\0');
    size_t offset = 0;
} gFloor;

__attribute__((noinline, format(printf, 3, 4))) void floorLog(int priority, const char* tag,
                                                              const char* format, ...) {
    (void)priority;
    (void)tag;
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) return;
    const size_t length =
            static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
    std::lock_guard<std::mutex> guard(gFloor.lock);
    timeval now;
    gettimeofday(&now, nullptr);
    if (gFloor.offset + sizeof(now) + length > gFloor.memory.size()) gFloor.offset = 0;
    memcpy(gFloor.memory.data() + gFloor.offset, &now, sizeof(now));
    memcpy(gFloor.memory.data() + gFloor.offset + sizeof(now), text, length);
    gFloor.offset += sizeof(now) + length;
}

enum class Road { kLiblog, kPrintCamLog, kFloor, kSpdlog, kSpdlogAsync, kGate, kEmpty, kWrite };

bool parseRoad(const std::string& name, Road* road) {
    static const struct {
        const char* name;
        Road road;
    } kRoads[] = {{"liblog", Road::kLiblog},
                  {"printcamlog", Road::kPrintCamLog},
                  {"floor", Road::kFloor},
                  {"spdlog", Road::kSpdlog},
                  {"spdlog-async", Road::kSpdlogAsync},
                  {"gate", Road::kGate},
                  {"empty", Road::kEmpty},
                  {"write", Road::kWrite}};
    for (const auto& entry : kRoads) {
        if (name == entry.name) {
            *road = entry.road;
            return true;
        }
    }
    return false;
}

bool parseCount(const char* text, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 1 || n > high) return false;
    *value = n;
    return true;
}

std::shared_ptr<spdlog::logger> gSpdlog;

// Lines per second per thread (0: flat out), and the common start of all threads' lines.
double gThreadRate = 0;
std::chrono::steady_clock::time_point gStart;

uint32_t nsSince(std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return ns > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ns);
}

// Paced threads wake on this tick, as a camera's pipeline logs a frame's lines together,
// and log every line due by then.
constexpr long long kTickNs = 10'000'000;

// Sleeps until the tick of line i of a thread at the set rate, if that is still to come.
void waitForLine(int i) {
    thread_local long long sleptFor = -1;
    const long long due = static_cast<long long>(i * 1e9 / gThreadRate) / kTickNs * kTickNs;
    if (due == sleptFor) return;
    sleptFor = due;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(gStart.time_since_epoch())
                            .count() +
                    due;
    const struct timespec at = {static_cast<time_t>(ns / 1'000'000'000),
                                static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Calls `call(i)` for i from 0 to lines-1; with `times`, stores each call's nanoseconds.
template <typename Call>
void timedLoop(int lines, uint32_t* times, Call call) {
    if (gThreadRate > 0) {
        for (int i = 0; i < lines; ++i) {
            waitForLine(i);
            const auto before = std::chrono::steady_clock::now();
            call(i);
            if (times != nullptr) times[i] = nsSince(before, std::chrono::steady_clock::now());
        }
        return;
    }
    if (times == nullptr) {
        for (int i = 0; i < lines; ++i)
            call(i);
        return;
    }
    auto previous = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
        call(i);
        const auto now = std::chrono::steady_clock::now();
        const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous).count();
        times[i] = ns > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ns);
        previous = now;
    }
}

// One thread's lines on the chosen road. Written out per road so that the loop carries no
// dispatch of its own.
void logLines(Road road, int thread, int lines, uint32_t* times) {
    switch (road) {
        case Road::kLiblog:
            timedLoop(lines, times, [thread](int i) {
                __android_log_print(ANDROID_LOG_INFO, kTag, BENCH_FORMAT, i, thread,
                                    (i % 100) / 10.0);
            });
            break;
        case Road::kPrintCamLog:
        case Road::kGate:
            timedLoop(lines, times, [thread](int i) {
                printCamLog(ANDROID_LOG_INFO, kTag, __FILE__, __LINE__, __func__, BENCH_FORMAT, i,
                            thread, (i % 100) / 10.0);
            });
            break;
        case Road::kFloor:
            timedLoop(lines, times, [thread](int i) {
                floorLog(ANDROID_LOG_INFO, kTag, BENCH_FORMAT, i, thread, (i % 100) / 10.0);
            });
            break;
        case Road::kSpdlog:
        case Road::kSpdlogAsync:
            timedLoop(lines, times,
                      [thread](int i) { gSpdlog->info(BENCH_FMT, i, thread, (i % 100) / 10.0); });
            break;
        case Road::kEmpty:
            timedLoop(lines, times, [thread](int i) {
                benchEmptyCall(ANDROID_LOG_INFO, kTag, __FILE__, __LINE__, __func__, BENCH_FORMAT,
                               i, thread, (i % 100) / 10.0);
            });
            break;
        case Road::kWrite:
            break;
    }
}

// One writer of the page-cache bandwidth: `mib` MiB in 1 MiB writes to a file of its own.
bool writeFile(const std::string& path, long mib) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(1 << 20, 'x');
    for (size_t i = 99; i < block.size(); i += 100)
        block[i] = '\n';
    bool ok = true;
    for (long i = 0; ok && i < mib; ++i)
        ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    close(fd);
    unlink(path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const char* timesPath = nullptr;
    long rate = 0;
    bool badRate = false;
    while (argc >= 3 && (strcmp(argv[1], "--times") == 0 || strcmp(argv[1], "--rate") == 0)) {
        if (strcmp(argv[1], "--times") == 0) {
            timesPath = argv[2];
        } else if (!parseCount(argv[2], 100'000'000, &rate)) {
            badRate = true;
        }
        argv += 2;
        argc -= 2;
    }
    Road road;
    long threads = 0;
    long lines = 0;
    const bool withFile =
            argc >= 2 && (strcmp(argv[1], "spdlog") == 0 || strcmp(argv[1], "spdlog-async") == 0 ||
                          strcmp(argv[1], "write") == 0);
    if (badRate || argc < 4 || !parseRoad(argv[1], &road) || !parseCount(argv[2], 1024, &threads) ||
        !parseCount(argv[3], 1L << 30, &lines) || withFile != (argc == 5) || argc > 5) {
        fprintf(stderr,
                "usage: bench_road [--times PATH] [--rate LINES_PER_S] "
                "liblog|printcamlog|floor|gate|empty THREADS LINES\n"
                "       bench_road [--times PATH] [--rate LINES_PER_S] spdlog|spdlog-async "
                "THREADS LINES FILE\n"
                "       bench_road write THREADS MIB FOLDER\n");
        return 2;
    }
    gThreadRate = static_cast<double>(rate) / static_cast<double>(threads);

    switch (road) {
        case Road::kLiblog:
        case Road::kPrintCamLog:
        case Road::kGate:
            redirectLog();
            if (road == Road::kGate) gTEQCtrlLogLevel = ANDROID_LOG_FATAL;
            break;
        case Road::kSpdlog: {
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(argv[4], true);
            gSpdlog = std::make_shared<spdlog::logger>(kTag, sink);
            gSpdlog->set_level(spdlog::level::trace);
            // The camera log's fields: local time to the microsecond, pid, tid, letter, tag.
            gSpdlog->set_pattern("%Y-%m-%d %H:%M:%S.%f %5P %5t %L %n: %v");
            break;
        }
        case Road::kSpdlogAsync: {
            spdlog::init_thread_pool(8192, 1);
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(argv[4], true);
            gSpdlog = std::make_shared<spdlog::async_logger>(kTag, sink, spdlog::thread_pool(),
                                                             spdlog::async_overflow_policy::block);
            gSpdlog->set_level(spdlog::level::trace);
            gSpdlog->set_pattern("%Y-%m-%d %H:%M:%S.%f %5P %5t %L %n: %v");
            break;
        }
        case Road::kFloor:
        case Road::kEmpty:
        case Road::kWrite:
            break;
    }

    // Each thread's times, touched before the start so that storing them takes no fault.
    std::vector<std::vector<uint32_t>> times(timesPath != nullptr ? static_cast<size_t>(threads)
                                                                  : 0);
    for (auto& t : times)
        t.assign(static_cast<size_t>(lines), 0);

    // The threads announce themselves, then spin (yielding) until all are released at once.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::chrono::steady_clock::time_point> ends(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            ready.fetch_add(1, std::memory_order_relaxed);
            while (!go.load(std::memory_order_acquire))
                sched_yield();
            if (road == Road::kWrite) {
                if (!writeFile(std::string(argv[4]) + "/write-" + std::to_string(getpid()) + "-" +
                                       std::to_string(t),
                               lines)) {
                    failed.store(true);
                }
            } else {
                logLines(road, t, static_cast<int>(lines),
                         timesPath != nullptr ? times[static_cast<size_t>(t)].data() : nullptr);
            }
            ends[static_cast<size_t>(t)] = std::chrono::steady_clock::now();
        });
    }
    while (ready.load(std::memory_order_relaxed) < threads)
        sched_yield();
    const auto start = std::chrono::steady_clock::now();
    gStart = start;
    go.store(true, std::memory_order_release);
    for (auto& thread : running)
        thread.join();  // join orders each thread's write of ends[t] before the read below
    auto end = start;
    for (const auto& e : ends)
        if (e > end) end = e;

    if (road == Road::kLiblog || road == Road::kPrintCamLog || road == Road::kGate) {
        unRedirectLog();  // hands the last buffer back
    } else if (road == Road::kSpdlog || road == Road::kSpdlogAsync) {
        gSpdlog->flush();
        gSpdlog.reset();
        // The asynchronous logger's worker writes what is queued before it ends.
        if (road == Road::kSpdlogAsync) spdlog::shutdown();
    }
    if (failed.load()) {
        fprintf(stderr, "bench_road: cannot write into %s: %s\n", argv[4], strerror(errno));
        return 1;
    }
    if (timesPath != nullptr) {
        FILE* out = fopen(timesPath, "wb");
        bool written = out != nullptr;
        for (const auto& t : times) {
            if (written && fwrite(t.data(), sizeof(uint32_t), t.size(), out) != t.size())
                written = false;
        }
        if (out != nullptr && fclose(out) != 0) written = false;
        if (!written) {
            fprintf(stderr, "bench_road: cannot write %s\n", timesPath);
            return 1;
        }
    }
    auto ns = [](std::chrono::steady_clock::duration d) {
        return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    };
    printf("wall_ns %lld start_ns %lld end_ns %lld\n", ns(end - start),
           ns(start.time_since_epoch()), ns(end.time_since_epoch()));
    return 0;
}
