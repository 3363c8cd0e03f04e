// bench_history (bench/compare --history): how much history the folder limit keeps with
// compressed pieces, what the compression costs, and what reading it back costs.
//
// For each text (the comparison's bench message from 4 threads, and a mixed camera log of
// many tags and fields) and each zstd level (off first), cameralogd's own store (LogStore,
// the code the daemon runs, with its compressor thread) takes the text in saves of one buffer
// into a fresh folder until it has seen `--fill` times the limit, waiting after each save
// until the compressor has caught up (a camera logs far slower than the compressor runs).
// Then:
//   - history: the lines the folder keeps at its limit, and their ratio to plain;
//   - CPU of the compression: the process's CPU less that of the same run without
//     compression, per million lines saved (it includes reading a compressed piece's lines
//     for the removal record);
//   - reading: the built camlogcat over the kept folder (page cache warm: the second of two
//     runs), its CPU and wall time per million lines shown, plain against compressed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "log_store.h"

namespace {

// Settings of one invocation. parse() writes them once, and report() and runOne() then read them
// unchanged, so the runs of both texts share one limit, save size and fill. parse() also enforces
// how limit, buffer and fill relate.
struct Options {
    std::string binDir = ".";
    std::string dir;            // a temporary folder is made when empty
    uint64_t limit = 16 << 20;  // the folder limit (--max-bytes)
    uint64_t buffer = 1 << 20;  // bytes per save (--buffer-size)
    // A multiple of limit, not a byte count: with the defaults, 40 times 16777216 is 671088640
    // bytes of text per run, or about 640 saves.
    double fill = 40;           // text written, in limits
    std::vector<int> levels = {1, 3, 6};
    bool keep = false;
};

const char kUsage[] =
        "usage: bench_history [--bin DIR] [--dir DIR] [--limit BYTES] [--buffer BYTES]\n"
        "                     [--fill N] [--levels 1,3,6] [--keep]\n"
        "  --bin DIR      where camlogcat is (default .)\n"
        "  --dir DIR      work in DIR, which is kept (default: a fresh folder in /tmp,\n"
        "                 removed after)\n"
        "  --limit BYTES  the folder limit (default 16777216)\n"
        "  --buffer BYTES bytes per save (default 1048576)\n"
        "  --fill N       text written, in limits (default 40)\n"
        "  --levels LIST  zstd levels besides off (default 1,3,6)\n"
        "  --keep         keep the folders\n";

// RUSAGE_SELF sums user and system time over the threads of this process, so the store's
// compressor thread is included. Child processes are not, which keeps camlogcat's CPU out of it.
double cpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Monotonic, so a clock adjustment during a run cannot distort a duration. Only the difference of
// two readings has a meaning.
double wallSeconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A camera log line's head: "YYYY-MM-DD HH:MM:SS.uuuuuu   PID   TID P TAG: ".
void head(std::string* out, uint64_t micros, int pid, int tid, char priority, const char* tag) {
    // micros counts from midnight: the generators start at 3'600'000'000, which prints as
    // 01:00:00.000000. The date is fixed text and the hour wraps at 24, so a text longer than 23
    // hours would start again at 00 on the same day.
    const uint64_t seconds = micros / 1'000'000;
    char text[96];
    snprintf(text, sizeof text,
             "2027-01-04 %02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%06" PRIu64 " %5d %5d %c %s: ",
             (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60, micros % 1'000'000, pid, tid,
             priority, tag);
    *out += text;
}

// The comparison's line from 4 threads taking turns, 105 bytes or so.
class BenchText {
  public:
    void line(std::string* out) {
        const int thread = static_cast<int>(mCount % 4);
        const long frame = static_cast<long>(mCount / 4);
        head(out, mMicros, 4242, 4243 + thread, 'I', "BenchPipeline");
        char text[96];
        snprintf(text, sizeof text, "processing frame %ld with exposure %dms and gain %.1f\n",
                 frame, thread, static_cast<double>(frame % 100) / 10);
        *out += text;
        mMicros += 2;
        ++mCount;
    }

  private:
    uint64_t mMicros = 3'600'000'000ull;
    uint64_t mCount = 0;
};

// A camera process's mix: a frame every 33 ms brings a dozen lines of a few subsystems.
// Their numbers move as a camera's do: exposure and gains drift, buffers and descriptors
// come from small pools, times and scores vary; now and then a warning or an error.
class MixedText {
  public:
    // Each call adds one line, its kind drawn by percentage: the thresholds below are cumulative,
    // so the branches get 20, 18, 17, 13, 12, 12, 7 and 1 percent. The slot is drawn even for
    // kinds that do not print it. Adding, removing or moving a draw changes all the text that
    // follows, and with it the measured ratios.
    void line(std::string* out) {
        std::uniform_int_distribution<int> pick(0, 99);
        const int kind = pick(mRandom);
        char text[256];
        const uint32_t request = mFrame + 17;
        const int slot = static_cast<int>(mRandom() % 8);
        if (kind < 20) {
            head(out, mMicros, 1123, 1180, 'I', "CHIUSECASE");
            // The comparison adds 0 or 1: frame 14 has two output buffers, frame 15 has one.
            snprintf(text, sizeof text,
                     "[REQ] ProcessRequest: request id %u, frame number %u, output buffers %d, "
                     "input buffers 0\n",
                     request, mFrame, 1 + (mFrame % 7 == 0));
        } else if (kind < 38) {
            // Exposure and gains move only when a sensor line is written, and before it is
            // formatted. The line count follows from the exposure by integer division: 8'000'000
            // gives 1200.
            drift();
            head(out, mMicros, 1123, 1191, 'D', "CamX");
            snprintf(text, sizeof text,
                     "[ DEBUG][SENSOR ] camxsensornode.cpp:2114 ApplySensorUpdate() exposure %u "
                     "ns, analog gain %.3f, digital gain %.3f, line count %u\n",
                     mExposure, mAnalogGain, mDigitalGain, mExposure / 6666);
        } else if (kind < 55) {
            head(out, mMicros, 1123, 1203, 'I', "CameraHal");
            // The timestamp repeats the head's time with three random digits added, so its leading
            // digits can be predicted from the line's start while its end cannot.
            snprintf(text, sizeof text,
                     "processCaptureResult: frame %u, partial result %d of 3, timestamp %" PRIu64
                     "\n",
                     mFrame, 1 + pick(mRandom) % 3, mMicros * 1000 + mRandom() % 1000);
        } else if (kind < 68) {
            // One slot picks both values, so a descriptor always appears with the same handle: 61
            // with the first, 68 with the last. A compressor can find such pairs again.
            head(out, mMicros, 1123, 1204, 'V', "QCameraThread");
            snprintf(text, sizeof text, "dequeue buffer fd=%d handle=0x%08x size %u stride %u\n",
                     61 + slot, kHandles[slot], 4'147'200u, 1920u);
        } else if (kind < 80) {
            head(out, mMicros, 1123, 1188, 'D', "AF");
            // Repeating FOCUSED weights the draw: three lines in four show it.
            static const char* const kStates[] = {"SCANNING", "FOCUSED", "FOCUSED", "FOCUSED"};
            // A step of -2 to +2. The cast comes before the subtraction, so the difference is
            // signed. The position has no bounds.
            mFocus += static_cast<int>(mRandom() % 5) - 2;
            snprintf(text, sizeof text,
                     "focus position %d, sharpness %u, confidence %.2f, state %s\n", mFocus,
                     static_cast<unsigned>(30000 + mRandom() % 2000),
                     0.8 + static_cast<double>(mRandom() % 20) / 100.0, kStates[mRandom() % 4]);
        } else if (kind < 92) {
            head(out, mMicros, 1123, 1230, 'I', "_K_QNN");
            snprintf(text, sizeof text,
                     "inference %u done in %.2f ms, score %.4f, boxes %d, model scene_v3\n", mFrame,
                     6.0 + static_cast<double>(mRandom() % 300) / 100.0,
                     static_cast<double>(mRandom() % 10000) / 10000.0,
                     static_cast<int>(mRandom() % 4));
        } else if (kind < 99) {
            // converged is 0 on frames divisible by 5. The lux index takes its fraction from the
            // current exposure and stays from 250.00 to 289.99, so it repeats until drift() runs
            // again.
            head(out, mMicros, 1123, 1192, 'W', "CamX");
            snprintf(text, sizeof text,
                     "[ WARN][STATS ] camxaecengine.cpp:891 AEC converged=%d lux index %.2f "
                     "target 62\n",
                     mFrame % 5 != 0, 250.0 + static_cast<double>(mExposure % 4000) / 100.0);
        } else {
            head(out, mMicros, 1123, 1180, 'E', "CamX");
            snprintf(text, sizeof text,
                     "[ERROR][CORE   ] camxsession.cpp:3321 ProcessRequest() pipeline "
                     "RealtimePreview request %u timeout waiting for fence %d\n",
                     request, 100 + slot);
        }
        *out += text;
        // At least 1 microsecond, so times strictly increase; the mean step is about 2.5 ms, which
        // puts twelve lines at about 30 ms.
        mMicros += 1 + mRandom() % 5000;
        // The frame advances after twelve lines of whatever kinds were drawn, so a frame may lack
        // some kinds and repeat others.
        if (++mInFrame == 12) {
            mInFrame = 0;
            ++mFrame;
        }
    }

  private:
    static constexpr uint32_t kHandles[8] = {0xb4000071, 0xb40000a3, 0xb40000e5, 0xb4000127,
                                             0xb4000169, 0xb40001ab, 0xb40001ed, 0xb400022f};
    // Takes one random step for each value and clamps it. The exposure step is -10000 to +10000 in
    // unsigned arithmetic; the lower bound of 1'000'000 keeps the sum from wrapping below zero:
    // 1'000'000 + 0 - 10000 is 990'000, which is clamped back. Lowering that bound under 10000
    // would break this.
    void drift() {
        mExposure =
                std::clamp<uint32_t>(mExposure + static_cast<uint32_t>(mRandom() % 20001) - 10000,
                                     1'000'000, 33'000'000);
        // Steps of a thousandth, from -0.005 to +0.005; the digital gain below moves by at most
        // 0.001.
        mAnalogGain = std::clamp(mAnalogGain + static_cast<double>(mRandom() % 11) / 1000 - 0.005,
                                 1.0, 16.0);
        mDigitalGain = std::clamp(mDigitalGain + static_cast<double>(mRandom() % 3) / 1000 - 0.001,
                                  1.0, 2.0);
    }

    // The fixed seed gives each new object the same text, so runs at different levels compress
    // identical input. Some calls above draw several numbers in one argument list, whose
    // evaluation order C++ leaves open, so the text is repeatable within one build but may differ
    // between compilers.
    std::mt19937_64 mRandom{20270104};
    uint64_t mMicros = 3'600'000'000ull;
    uint32_t mFrame = 0;
    int mInFrame = 0;
    uint32_t mExposure = 8'000'000;
    double mAnalogGain = 2.0;
    double mDigitalGain = 1.0;
    int mFocus = 320;
};

// Result of one runOne() call. readBack() fills the read fields and the kept counts. The other
// figures count only when ok is true.
struct Run {
    uint64_t linesSaved = 0;
    double cpu = 0;          // of the whole run
    uint64_t keptLines = 0;  // what camlogcat shows of the folder
    uint64_t diskBytes = 0;  // the folder's pieces
    uint64_t keptPlain = 0;  // the text the kept lines are
    double readCpu = 0;      // camlogcat's, per run
    double readWall = 0;
    // Stays 0 when there is no decompressed copy to compare with, as at level 0; report() then
    // prints "-".
    double plainReadCpu = 0;  // camlogcat\'s over the same pieces decompressed
    double plainReadWall = 0;
    bool ok = false;
};

// Sums file sizes, not allocated blocks, over names that start with "cameralog-". A folder that
// cannot be opened counts as 0, and a file that vanishes between readdir and fstatat is skipped.
uint64_t folderBytes(const std::string& dir) {
    uint64_t total = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (strncmp(e->d_name, "cameralog-", 10) != 0) continue;
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, 0) == 0) total += static_cast<uint64_t>(st.st_size);
    }
    if (d != nullptr) closedir(d);
    return total;
}

// camlogcat over `dir`: the lines and bytes it shows, its CPU and wall time.
bool readBack(const std::string& binDir, const std::string& dir, Run* run) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    // Taken before the fork, so the wall time includes starting the program as well as this
    // process's reading and counting.
    const double start = wallSeconds();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        const std::string camlogcat = binDir + "/camlogcat";
        execl(camlogcat.c_str(), "camlogcat", "--dir", dir.c_str(), "--no-main-log",
              static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit skips the stdio flush, which would print the table
        // text inherited from the parent's buffer a second time; status 127 makes the final check
        // fail.
        _exit(127);
    }
    // The parent must give up its write end, or the read below would never see the end of the
    // output.
    close(pipeFds[1]);
    uint64_t lines = 0;
    uint64_t bytes = 0;
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const ssize_t n = read(pipeFds[0], chunk.data(), chunk.size());
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
        // Counts newlines: p moves past each hit, and at the end memchr gets length 0 and returns
        // null. A line split between two chunks is counted once, in the chunk that holds its
        // newline.
        for (const char *p = chunk.data(), *end = chunk.data() + n;
             (p = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)))) !=
             nullptr;
             ++p) {
            ++lines;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    struct rusage usage {};
    // Must follow the drained pipe: waiting earlier would block for ever once the child filled it.
    // wait4 returns the usage of this child alone, so two reads in a row do not add up.
    if (wait4(child, &status, 0, &usage) != child) return false;
    run->readWall = wallSeconds() - start;
    run->readCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run->keptLines = lines;
    run->keptPlain = bytes;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The pieces of `dir` in `to`, the compressed ones decompressed.
bool plainCopy(const std::string& dir, const std::string& to) {
    // The target must not exist yet, so no older pieces can mix with the copy.
    if (mkdir(to.c_str(), 0700) != 0) return false;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool ok = true;
    std::vector<char> out(ZSTD_DStreamOutSize());
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("cameralog-", 0) != 0) continue;
        const bool compressed = name.size() > 4 && name.compare(name.size() - 4, 4, ".zst") == 0;
        FILE* in = fopen((dir + "/" + name).c_str(), "rb");
        // The copy loses ".zst", so that camlogcat reads it as a plain piece.
        if (compressed) name.resize(name.size() - 4);
        FILE* plain = fopen((to + "/" + name).c_str(), "wb");
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        std::vector<char> input(1 << 17);
        size_t n;
        while (in != nullptr && plain != nullptr &&
               (n = fread(input.data(), 1, input.size(), in)) > 0) {
            if (!compressed) {
                // The write stands left of "&& ok", so copying goes on after an earlier failure
                // while the failure is still remembered.
                ok = fwrite(input.data(), 1, n, plain) == n && ok;
                continue;
            }
            ZSTD_inBuffer from = {input.data(), n, 0};
            // One input chunk can expand to many output buffers. A full output buffer may mean the
            // decoder still holds data even though the input is used up, so the loop ends only
            // when the input is consumed and the last output was not full.
            for (;;) {
                ZSTD_outBuffer into = {out.data(), out.size(), 0};
                const size_t left = ZSTD_decompressStream(dctx, &into, &from);
                if (ZSTD_isError(left)) {
                    ok = false;
                    break;
                }
                ok = fwrite(out.data(), 1, into.pos, plain) == into.pos && ok;
                if (from.pos == from.size && into.pos < into.size) break;
            }
        }
        ZSTD_freeDCtx(dctx);
        ok = in != nullptr && plain != nullptr && ok;
        if (in != nullptr) fclose(in);
        if (plain != nullptr) fclose(plain);
    }
    closedir(d);
    return ok;
}

template <class Text>
Run runOne(const Options& options, const std::string& dir, int level) {
    Run run;
    // Each run needs a new folder: pieces from an earlier run would count towards the limit and
    // the kept lines. So a level listed twice, or a second run in the same --dir, fails here.
    if (mkdir(dir.c_str(), 0700) != 0) {
        fprintf(stderr, "bench_history: %s: %s\n", dir.c_str(), strerror(errno));
        return run;
    }
    Text text;
    std::string save;
    save.reserve(options.buffer + 512);
    // Text generation and saving are counted too. They cost about the same at each level, so they
    // largely cancel when report() subtracts the uncompressed run.
    const double cpuStart = cpuSeconds();
    {
        // The inner block destroys the store before the CPU is read and before the folder is
        // measured and read back.
        cameralogd::LogStore store;
        store.setCompression(level);
        std::string error;
        if (!store.open(dir, options.limit, &error)) {
            fprintf(stderr, "bench_history: %s\n", error.c_str());
            return run;
        }
        const uint64_t total =
                static_cast<uint64_t>(options.fill * static_cast<double>(options.limit));
        for (uint64_t written = 0; written < total;) {
            save.clear();
            uint64_t lines = 0;
            // Stops 256 bytes short because lines of both texts are shorter than that: the last
            // line still fits, and a save never exceeds the buffer size. The subtraction is
            // unsigned and relies on parse() demanding more than 4096 bytes.
            while (save.size() < options.buffer - 256) {
                text.line(&save);
                ++lines;
            }
            if (!store.append(4242, save)) {
                fprintf(stderr, "bench_history: a save failed\n");
                return run;
            }
            written += save.size();
            run.linesSaved += lines;
            // Keeps the compressor from falling behind, so the kept history does not depend on how
            // fast this loop produces text.
            store.settleCompression();
        }
        store.settle();
        store.settleCompression();
    }
    run.cpu = cpuSeconds() - cpuStart;
    run.diskBytes = folderBytes(dir);
    // The second read is the one counted: the folder is in the page cache then.
    run.ok = readBack(options.binDir, dir, &run) && readBack(options.binDir, dir, &run);
    if (run.ok && level > 0) {
        // The same pieces decompressed into plain ones, read the same way.
        const std::string plainDir = dir + "-plain";
        // A separate Run, since readBack() overwrites the kept counts and times of the one it is
        // given. The times are taken over only if both copies show the same number of lines; a
        // failure here leaves the "-" and does not fail the run.
        Run plain;
        if (plainCopy(dir, plainDir) && readBack(options.binDir, plainDir, &plain) &&
            readBack(options.binDir, plainDir, &plain) && plain.keptLines == run.keptLines) {
            run.plainReadCpu = plain.readCpu;
            run.plainReadWall = plain.readWall;
        }
    }
    return run;
}

// Reads "1,3,6" number by number: strtol stops at the comma and p moves past it. A trailing comma
// is accepted; an empty list, "1;3" or a level outside 1 to kMaxCompressLevel is refused. On
// refusal out may hold part of the list.
bool parseList(const char* text, std::vector<int>* out) {
    out->clear();
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        const long value = strtol(p, &end, 10);
        if (end == p || value < 1 || value > cameralogd::kMaxCompressLevel) return false;
        out->push_back(static_cast<int>(value));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') return false;
    }
    return !out->empty();
}

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--keep") {
            options->keep = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (name == "--bin") {
            options->binDir = value;
        } else if (name == "--dir") {
            options->dir = value;
        } else if (name == "--limit") {
            options->limit = strtoull(value, nullptr, 10);
        } else if (name == "--buffer") {
            options->buffer = strtoull(value, nullptr, 10);
        } else if (name == "--fill") {
            options->fill = strtod(value, nullptr);
        } else if (name == "--levels") {
            if (!parseList(value, &options->levels)) return false;
        } else {
            return false;
        }
    }
    // Also catches bad numbers: strtoull turns "abc" into 0 and "16M" into 16, and both fail here
    // as a limit or a buffer.
    return options->limit > options->buffer && options->buffer > 4096 && options->fill > 1;
}

template <class Text>
bool report(const Options& options, const char* name, const std::string& root) {
    printf("\n### %s\n\n", name);
    printf("| zstd level | lines kept | history vs plain | on disk | text kept | ratio | "
           "compression CPU-s per 1M lines | camlogcat CPU-s per 1M lines | camlogcat wall s "
           "per 1M lines | the same text plain: camlogcat CPU-s, wall s per 1M lines |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|\n");
    // The uncompressed run comes first because each row divides by its kept lines and subtracts
    // its CPU. Without it there is no table to fill.
    const Run plain = runOne<Text>(options, root + "/" + name + "-off", 0);
    if (!plain.ok) return false;
    const auto row = [&](const char* level, const Run& run) {
        // Compression is charged to lines saved, reading to lines kept. If a run used 12.5 CPU
        // seconds against 9.5 without compression for 5 million saved lines, it shows 3.0 * 0.2 =
        // 0.600.
        const double perMillion = 1e6 / static_cast<double>(run.linesSaved);
        const double readPerMillion = 1e6 / static_cast<double>(run.keptLines);
        char cpu[32] = "-";
        // The address tells the baseline from the other runs, as it would otherwise show a
        // meaningless 0.000 against itself.
        if (&run != &plain) snprintf(cpu, sizeof cpu, "%.3f", (run.cpu - plain.cpu) * perMillion);
        char same[48] = "-";
        if (run.plainReadWall > 0) {
            snprintf(same, sizeof same, "%.3f, %.3f", run.plainReadCpu * readPerMillion,
                     run.plainReadWall * readPerMillion);
        }
        printf("| %s | %" PRIu64
               " | %.2fx | %.1f MiB | %.1f MiB | %.2f | %s | %.3f | %.3f | %s |\n",
               level, run.keptLines,
               static_cast<double>(run.keptLines) / static_cast<double>(plain.keptLines),
               static_cast<double>(run.diskBytes) / (1 << 20),
               static_cast<double>(run.keptPlain) / (1 << 20),
               static_cast<double>(run.keptPlain) / static_cast<double>(run.diskBytes), cpu,
               run.readCpu * readPerMillion, run.readWall * readPerMillion, same);
        fflush(stdout);
    };
    row("off", plain);
    bool ok = true;
    for (int level : options.levels) {
        const Run run =
                runOne<Text>(options, root + "/" + name + "-" + std::to_string(level), level);
        if (!run.ok) {
            // A failed level gets its own row and the remaining levels still run; the result turns
            // false for the exit status.
            printf("| %d | run failed | | | | | | | | |\n", level);
            ok = false;
            continue;
        }
        row(std::to_string(level).c_str(), run);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (!cameralogd::compressionBuiltIn()) {
        fprintf(stderr, "bench_history: built without libzstd\n");
        return 1;
    }
    std::string root = options.dir;
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name into it.
    char temp[] = "/tmp/kesu-history-XXXXXX";
    if (root.empty()) {
        if (mkdtemp(temp) == nullptr) {
            perror("bench_history: mkdtemp");
            return 1;
        }
        root = temp;
    } else if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "bench_history: %s: %s\n", root.c_str(), strerror(errno));
        return 1;
    }
    printf("## History at the folder limit\n\n"
           "Folder limit %" PRIu64 " bytes (pieces of an eighth), saves of %" PRIu64
           " bytes, %.0f limits of text written into cameralogd's store; the compressor caught "
           "up after each save. Compression CPU: the run's CPU less that of the run without "
           "compression. camlogcat: the built program over the kept folder, page cache warm.\n",
           options.limit, options.buffer, options.fill);
    bool ok = report<BenchText>(options, "bench", root);
    // report() stands left of "&& ok", so the mixed text is measured even when the first table
    // failed.
    ok = report<MixedText>(options, "mixed", root) && ok;
    if (options.keep || !options.dir.empty()) {
        printf("\nfolders kept in %s\n", root.c_str());
    } else {
        // Reached only for the folder mkdtemp made, never for one given with --dir, so the quoted
        // path contains no quote of its own. A failed removal is reported but does not change the
        // exit status.
        const std::string remove = "rm -rf '" + root + "'";
        if (system(remove.c_str()) != 0)
            fprintf(stderr, "bench_history: cannot remove %s\n", root.c_str());
    }
    return ok ? 0 : 1;
}
