// cameralog_bench: what one message costs on each road of the record path, with the
// process's one LogRedirect instance connected to the in-process fake camera log service
// (the state redirectLog leaves it in). One iteration is one message, so the time column
// reads as ns per message.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <android/log.h>
#include <benchmark/benchmark.h>

#include "LogRedirect.h"
#include "camera_line.h"
#include "camera_log_utils_aidl.h"
#include "fixtures/fake_camera_log_service.h"

extern int gTEQCtrlLogLevel;

namespace {

using kesu::test::FakeCameraLogService;

constexpr int32_t kLargeBuffer = 64 << 20;  // exchanges are rare (about 600 000 lines each)
constexpr int32_t kSmallBuffer = 64 << 10;  // exchanges are frequent (about 600 lines each)

// A typical camera tag (in neither prefix table) and a 60-byte text.
constexpr char kTag[] = "QELPipeline";
constexpr char kText[] = "frame 123456 request done, latency 33 ms, buffers 4, st: ok.";
static_assert(sizeof(kText) - 1 == 60, "the text is 60 bytes");
// The same 60 bytes, as a camera library would format them.
#define KESU_BENCH_FORMAT "frame %6d request done, latency %2d ms, buffers %d, st: ok."

std::string gMainLog;

LogRedirect& instance() {
    return *LogRedirect::mpInstance;
}

// The fake and what the record path has asked of it. Only the thread that connected
// touches these; the instance itself is guarded by mLock as usual.
struct Service {
    std::shared_ptr<FakeCameraLogService> fake;
    int32_t bufferSize = 0;
    int64_t buffersBefore = 0;  // buffers handed out by fakes already dropped
} gService;

// Hands the buffer back and drops the connection; returns the fake so that the caller
// can let it go outside mLock.
std::shared_ptr<FakeCameraLogService> disconnectLocked() {
    LogRedirect& self = instance();
    self.setCameraLogBufferFilledLocked();
    self.mpCameraLogSystem.reset();
    FakeCameraLogService::unregisterService();
    if (gService.fake != nullptr) {
        gService.buffersBefore += gService.fake->calls(FakeCameraLogService::kGetBuffer);
    }
    return std::move(gService.fake);
}

// Connects to a fresh fake and maps its first buffer, as redirectLog does.
void connectLocked() {
    LogRedirect& self = instance();
    gService.fake = FakeCameraLogService::registerService();
    gService.fake->setBufferSize(gService.bufferSize);
    if (!self.checkCameraLogSystemLocked(false) || !self.getCameraLogBufferLocked()) {
        fprintf(stderr, "cameralog_bench: cannot connect to the fake service\n");
        abort();
    }
}

// The fake keeps a copy of every buffer handed back to it (twice the buffer size). Once
// those copies reach this budget the bench swaps in a fresh fake, outside the timing.
constexpr int64_t kKeptCopiesBudget = int64_t{256} << 20;

bool fakeIsFull() {
    const int64_t perBuffer = 2 * int64_t{gService.bufferSize};
    const int64_t limit = perBuffer >= kKeptCopiesBudget ? 1 : kKeptCopiesBudget / perBuffer;
    return gService.fake->calls(FakeCameraLogService::kSetFilled) >= limit;
}

// Call with the timing paused.
void swapFake() {
    std::shared_ptr<FakeCameraLogService> old;
    {
        std::lock_guard<std::recursive_timed_mutex> lock(instance().mLock);
        old = disconnectLocked();
        connectLocked();
        gService.buffersBefore -= 1;  // the fresh fake's first buffer is no exchange
    }
    old.reset();  // frees the copies without holding up recording threads
}

void swapFakeIfFull(benchmark::State& state) {
    if (!fakeIsFull()) return;
    state.PauseTiming();
    swapFake();
    state.ResumeTiming();
}

// A benchmark's setup and teardown: the instance connected with buffers of `bufferSize`
// bytes, camera log on, every level recorded, the main log empty. At the end it reports
// the buffers handed out per message ("exchanges").
class Session {
  public:
    Session(benchmark::State& state, int32_t bufferSize) : mState(state) {
        if (truncate(gMainLog.c_str(), 0) != 0) perror("cameralog_bench: truncate main log");
        gTEQCtrlLogLevel = ANDROID_LOG_VERBOSE;
        LogRedirect& self = instance();
        std::lock_guard<std::recursive_timed_mutex> lock(self.mLock);
        disconnectLocked().reset();
        self.mCameraLogDisabled = false;
        self.mIsCamera3rdProcess = false;  // so the main-log tag table is consulted
        self.mCameraLogStatus.store(1);
        gService.bufferSize = bufferSize;
        connectLocked();
        gService.buffersBefore = -gService.fake->calls(FakeCameraLogService::kGetBuffer);
    }

    ~Session() {
        std::lock_guard<std::recursive_timed_mutex> lock(instance().mLock);
        disconnectLocked().reset();
        const double perMessage = static_cast<double>(gService.buffersBefore) /
                                  static_cast<double>(mState.iterations() * mState.threads());
        mState.counters["exchanges"] = perMessage;
        __android_log_set_logger(nullptr);
        gTEQCtrlLogLevel = ANDROID_LOG_VERBOSE;
    }

    // Call in the loop of the connecting thread: every 1024 messages, see to the fake.
    void tick() {
        if ((++mCount & 1023) == 0) swapFakeIfFull(mState);
    }

  private:
    benchmark::State& mState;
    uint64_t mCount = 0;
};

void recordOne(int priority, const char* tag) {
    __android_log_message message = {};
    message.struct_size = sizeof(message);
    message.buffer_id = LOG_ID_MAIN;
    message.priority = priority;
    message.tag = tag;
    message.message = kText;
    instance().printLogCamera(&message);
}

// ---- The record path ----

// One thread, a recorded message, straight into printLogCamera.
void BM_Record(benchmark::State& state) {
    Session session(state, static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        recordOne(ANDROID_LOG_INFO, kTag);
        session.tick();
    }
}
BENCHMARK(BM_Record)->ArgName("buffer")->Arg(kLargeBuffer)->Arg(kSmallBuffer);

// The camera process's road: __android_log_print formats the text, liblog calls the
// installed logger LogRedirect::printLog, which records it.
void BM_LiblogPrint(benchmark::State& state) {
    Session session(state, static_cast<int32_t>(state.range(0)));
    __android_log_set_logger(LogRedirect::printLog);
    int frame = 123456;
    for (auto _ : state) {
        __android_log_print(ANDROID_LOG_INFO, kTag, KESU_BENCH_FORMAT, frame, 33, 4);
        session.tick();
    }
}
BENCHMARK(BM_LiblogPrint)->ArgName("buffer")->Arg(kLargeBuffer)->Arg(kSmallBuffer);

// The exported varargs form: "file:line function() " and the formatted text.
void BM_PrintCamLog(benchmark::State& state) {
    Session session(state, static_cast<int32_t>(state.range(0)));
    int frame = 123456;
    for (auto _ : state) {
        printCamLog(ANDROID_LOG_INFO, kTag, __FILE__, __LINE__, __func__, KESU_BENCH_FORMAT, frame,
                    33, 4);
        session.tick();
    }
}
BENCHMARK(BM_PrintCamLog)->ArgName("buffer")->Arg(kLargeBuffer)->Arg(kSmallBuffer);

// ---- The filters ----

// Dropped at the first filter: the level is above the message's priority.
void BM_DroppedBelowLevel(benchmark::State& state) {
    Session session(state, kLargeBuffer);
    gTEQCtrlLogLevel = ANDROID_LOG_WARN;
    for (auto _ : state)
        recordOne(ANDROID_LOG_INFO, kTag);
}
BENCHMARK(BM_DroppedBelowLevel);

// The same drop on the camera process's road: liblog still formats the text first.
void BM_LiblogDroppedBelowLevel(benchmark::State& state) {
    Session session(state, kLargeBuffer);
    __android_log_set_logger(LogRedirect::printLog);
    gTEQCtrlLogLevel = ANDROID_LOG_WARN;
    int frame = 123456;
    for (auto _ : state) {
        __android_log_print(ANDROID_LOG_INFO, kTag, KESU_BENCH_FORMAT, frame, 33, 4);
    }
}
BENCHMARK(BM_LiblogDroppedBelowLevel);

// A main-log tag: passed on unchanged to the main log (a file here), never recorded.
void BM_MainLogTag(benchmark::State& state) {
    Session session(state, kLargeBuffer);
    for (auto _ : state)
        recordOne(ANDROID_LOG_INFO, "sensor");
}
BENCHMARK(BM_MainLogTag);

// ---- Contention ----

// Several threads recording at once; they serialize on mLock. With real time and threads
// the time column is the wall time divided by the messages of all threads together, so
// it reads as the throughput that is left.
void BM_RecordContended(benchmark::State& state) {
    std::unique_ptr<Session> session;
    if (state.thread_index() == 0) {
        session = std::make_unique<Session>(state, static_cast<int32_t>(state.range(0)));
    }
    for (auto _ : state) {
        recordOne(ANDROID_LOG_INFO, kTag);
        if (session != nullptr) session->tick();
    }
}
BENCHMARK(BM_RecordContended)
        ->ArgName("buffer")
        ->Arg(kLargeBuffer)
        ->Arg(kSmallBuffer)
        ->Threads(1)
        ->Threads(2)
        ->Threads(4)
        ->Threads(8)
        ->UseRealTime();

// ---- The line formatter ----

camera_line::Fields lineFields(const std::string& text) {
    camera_line::Fields f{};
    f.year = 2024;
    f.month = 5;
    f.day = 17;
    f.hour = 13;
    f.minute = 7;
    f.second = 42;
    f.microsecond = 123456;
    f.pid = 4321;
    f.tid = 4388;
    f.priorityLetter = 'I';
    f.tag = kTag;
    f.tagLength = strlen(kTag);
    f.text = text.c_str();
    f.textLength = text.size();
    return f;
}

// A text of `length` bytes without line breaks (the common case for both formatters).
std::string textOf(int64_t length) {
    std::string text;
    while (text.size() < static_cast<size_t>(length))
        text += kText;
    text.resize(static_cast<size_t>(length));
    return text;
}

void BM_FormatLine(benchmark::State& state) {
    const std::string text = textOf(state.range(0));
    const camera_line::Fields f = lineFields(text);
    char out[1024];
    for (auto _ : state) {
        benchmark::DoNotOptimize(f);
        uint64_t n = camera_line::formatLine(out, sizeof(out), f);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FormatLine)->ArgName("text")->Arg(60)->Arg(400);

// The reference: snprintf with the line's format, then line breaks blanked.
void BM_SnprintfLine(benchmark::State& state) {
    const std::string text = textOf(state.range(0));
    const camera_line::Fields f = lineFields(text);
    char out[1024];
    for (auto _ : state) {
        benchmark::DoNotOptimize(f);
        int n = snprintf(out, sizeof(out), "%4d-%02d-%02d %02d:%02d:%02d.%06d %5d %5d %c %s: %s\n",
                         f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond, f.pid,
                         f.tid, f.priorityLetter, f.tag, f.text);
        for (int i = 0; i + 1 < n; ++i) {
            if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
        }
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SnprintfLine)->ArgName("text")->Arg(60)->Arg(400);

// ---- Parts of the record path, to see where its time goes ----

// The two id system calls that recordMessage and recordLocked make for every message.
void BM_Cost_GetpidGettid(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(getpid());
        benchmark::DoNotOptimize(gettid());
    }
}
BENCHMARK(BM_Cost_GetpidGettid);

// The two clock reads: the lock's deadline and the line's time.
void BM_Cost_Clocks(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
        struct timeval now {};
        benchmark::DoNotOptimize(gettimeofday(&now, nullptr));
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_Cost_Clocks);

// tryLockCameraLog's uncontended lock with a deadline, and the unlock.
void BM_Cost_TimedLock(benchmark::State& state) {
    std::recursive_timed_mutex lock;
    for (auto _ : state) {
        bool locked =
                lock.try_lock_until(std::chrono::steady_clock::now() + std::chrono::seconds(3));
        benchmark::DoNotOptimize(locked);
        if (locked) lock.unlock();
    }
}
BENCHMARK(BM_Cost_TimedLock);

// Lines written into fresh shared memory, as into a new buffer: the kernel supplies and
// zero-fills each page at its first write (about 35 lines of this size to a page).
void BM_Cost_FreshSharedPages(benchmark::State& state) {
    constexpr size_t kSize = size_t{kLargeBuffer};
    constexpr size_t kLine = 115;  // a line of kTag and kText
    char line[kLine];
    memset(line, 'x', sizeof(line));
    const int fd = memfd_create("cameralog-bench", MFD_CLOEXEC);
    char* data = nullptr;
    size_t offset = kSize;
    for (auto _ : state) {
        if (offset + kLine > kSize) {
            state.PauseTiming();
            if (data != nullptr) munmap(data, kSize);
            void* mapped = MAP_FAILED;
            // Emptied and regrown, so that every page is fresh again.
            if (ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(kSize)) == 0) {
                mapped = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            }
            if (mapped == MAP_FAILED) {
                state.SkipWithError("cannot map shared memory");
                break;
            }
            data = static_cast<char*>(mapped);
            offset = 0;
            state.ResumeTiming();
        }
        memcpy(data + offset, line, kLine);
        offset += kLine;
        benchmark::ClobberMemory();
    }
    if (data != nullptr) munmap(data, kSize);
    if (fd >= 0) close(fd);
}
BENCHMARK(BM_Cost_FreshSharedPages);

// One exchange with the fake: a full buffer handed back, a fresh one mapped. Per message
// it costs this divided by the lines a buffer holds (about 570 in 64 KiB). The fake's
// part grows with the buffer: it copies every byte it is handed back.
void BM_Cost_Exchange(benchmark::State& state) {
    const int32_t size = static_cast<int32_t>(state.range(0));
    Session session(state, size);
    LogRedirect& self = instance();
    for (auto _ : state) {
        state.PauseTiming();
        if (fakeIsFull()) swapFake();
        {
            std::lock_guard<std::recursive_timed_mutex> lock(self.mLock);
            memset(self.mpData, 'x', static_cast<size_t>(size - 1));
            self.mOffset.store(size - 1);
        }
        state.ResumeTiming();
        std::lock_guard<std::recursive_timed_mutex> lock(self.mLock);
        self.setCameraLogBufferFilledLocked();
        self.getCameraLogBufferLocked();
    }
}
BENCHMARK(BM_Cost_Exchange)->ArgName("buffer")->Arg(kSmallBuffer)->Arg(kLargeBuffer);

}  // namespace

int main(int argc, char** argv) {
    // A device and a main log of this run's own, before anything logs.
    char dir[] = "/tmp/kesu-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("cameralog_bench: mkdtemp");
        return 1;
    }
    gMainLog = std::string(dir) + "/main.log";
    setenv("KESU_DEVICE_DIR", dir, 1);
    setenv("KESU_MAIN_LOG", gMainLog.c_str(), 1);
    FILE* log = fopen(gMainLog.c_str(), "w");
    if (log != nullptr) fclose(log);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::string command = std::string("rm -rf '") + dir + "'";
    if (system(command.c_str()) != 0)
        fprintf(stderr, "cameralog_bench: could not remove %s\n", dir);
    return 0;
}
