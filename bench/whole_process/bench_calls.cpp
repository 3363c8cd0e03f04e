// bench_calls: what one call to cameralogd costs, next to what the machine allows.
//
//   bench_calls status|handback|pingpong|write|redirect COUNT GAP_US [BUFFER_BYTES]
//
//   status    getCameraLogStatus on a binder found once, as the record path's re-check
//   handback  getCameraLogBuffer, the buffer filled with whole lines, then at once
//             setCameraLogBufferFilled: prints the hand-back and the request separately,
//             and the steps of the exchange on the caller's side: the mapping of the
//             fresh buffer with its pages populated (even calls) or without (odd calls)
//             and then the first touch of each page, its parking (PROT_NONE) and reuse
//             (PROT_READ | PROT_WRITE again), and the removal of the mapping
//   redirect  a fresh process (bench_redirect) that loads the library and times its
//             redirectLog() into the running cameralogd
//   pingpong  4 bytes there and back over a Unix socket pair to a child process
//   write     write() of a BUFFER_BYTES buffer of lines (a memory file filled by this
//             process) into a file, by a child process
//
// Each of COUNT calls (a hand-back: each request) follows a sleep of GAP_US microseconds,
// so that the other side is asleep when it comes, as cameralogd is between the record path's calls.
// The child of pingpong and write may run on any processor of the machine (this process may be
// pinned), as the service's threads do. Prints one line per kind of call:
//   NAME p50_ns N p99_ns N count N
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>
#include <android/binder_manager.h>

namespace {

using aidl::vendor::kesu::hardware::camera::cameralog::CameraLogBuffer;
using aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem;
using Clock = std::chrono::steady_clock;

long long nsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

void pause(long gapUs) {
    if (gapUs <= 0) return;
    const timespec gap{gapUs / 1'000'000, (gapUs % 1'000'000) * 1000};
    nanosleep(&gap, nullptr);
}

void print(const char* name, std::vector<long long> ns) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) { return ns[static_cast<size_t>(q * (ns.size() - 1))]; };
    printf("%s p50_ns %lld p99_ns %lld count %zu\n", name, at(0.5), at(0.99), ns.size());
}

// Lets a child run on every processor, whatever this process is pinned to.
void unpin() {
    cpu_set_t all;
    CPU_ZERO(&all);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < online && c < CPU_SETSIZE; ++c)
        CPU_SET(static_cast<int>(c), &all);
    sched_setaffinity(0, sizeof(all), &all);
}

// Whole camera-log-like lines up to the last line feed that fits; zeros after it.
void fillLines(char* text, size_t size, long round) {
    size_t at = 0;
    char line[160];
    for (long i = 0;; ++i) {
        const int n = snprintf(line, sizeof(line),
                               "2026-12-24 23:00:00.%06ld %5d %5d I BenchCalls: processing frame "
                               "%ld with exposure %ldms\n",
                               i % 1'000'000, getpid(), getpid(), i, round);
        if (n <= 0 || at + static_cast<size_t>(n) >= size) break;
        memcpy(text + at, line, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
    }
    memset(text + at, 0, size - at);
}

// A child process on any processor, joined to this one by a socket pair: it runs
// `serve` on its end and exits; returns its pid (or -1) and this end in *end.
template <typename Serve>
pid_t startPeer(int* end, Serve serve) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        unpin();
        close(pair[0]);
        serve(pair[1]);
        _exit(0);
    }
    close(pair[1]);
    if (child < 0) {
        close(pair[0]);
        return -1;
    }
    *end = pair[0];
    return child;
}

std::shared_ptr<ICameraLogSystem> findService() {
    const std::string name = std::string(ICameraLogSystem::descriptor) + "/default";
    ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
    return binder.get() != nullptr ? ICameraLogSystem::fromBinder(binder) : nullptr;
}

int status(long count, long gapUs) {
    auto service = findService();
    if (service == nullptr) return 1;
    std::vector<long long> ns;
    for (long i = 0; i < count; ++i) {
        pause(gapUs);
        int32_t value = 0;
        const auto start = Clock::now();
        if (!service->getCameraLogStatus(&value).isOk()) return 1;
        ns.push_back(nsSince(start));
    }
    print("status", ns);
    return 0;
}

int handBack(long count, long gapUs) {
    auto service = findService();
    if (service == nullptr) return 1;
    std::vector<long long> back, request, populated, lazy, touches, parked, unparked, unmapped;
    const long page = sysconf(_SC_PAGESIZE);
    for (long i = 0; i < count; ++i) {
        pause(gapUs);
        CameraLogBuffer buffer;
        auto start = Clock::now();
        if (!service->getCameraLogBuffer(&buffer).isOk() || buffer.fds.empty() ||
            buffer.size <= 0) {
            return 1;
        }
        request.push_back(nsSince(start));
        const size_t size = static_cast<size_t>(buffer.size);
        const bool populate = i % 2 == 0;
        start = Clock::now();
        void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_SHARED | (populate ? MAP_POPULATE : 0), buffer.fds[0].get(), 0);
        if (map == MAP_FAILED) return 1;
        (populate ? populated : lazy).push_back(nsSince(start));
        if (!populate) {
            // The first write to each page, as the lines after a fresh buffer make them.
            auto* bytes = static_cast<volatile char*>(map);
            start = Clock::now();
            for (size_t at = 0; at < size; at += static_cast<size_t>(page))
                bytes[at] = '\0';
            touches.push_back(nsSince(start));
        }
        fillLines(static_cast<char*>(map), size, i);
        // The library parks a mapping at its hand-back and makes it writable again when the
        // same memory file comes back.
        start = Clock::now();
        if (mprotect(map, size, PROT_NONE) != 0) return 1;
        parked.push_back(nsSince(start));
        start = Clock::now();
        if (mprotect(map, size, PROT_READ | PROT_WRITE) != 0) return 1;
        unparked.push_back(nsSince(start));
        start = Clock::now();
        munmap(map, size);
        unmapped.push_back(nsSince(start));
        // Handed back as soon as it is full, as the library does; the service's early
        // flushes may have saved part of it meanwhile, as they do for the library.
        start = Clock::now();
        if (!service->setCameraLogBufferFilled(buffer).isOk()) return 1;
        back.push_back(nsSince(start));
    }
    print("handback", back);
    print("request", request);
    print("map_populate", populated);
    print("map_lazy", lazy);
    print("first_touches", touches);
    print("park", parked);
    print("unpark", unparked);
    print("unmap", unmapped);
    return 0;
}

// Each call is a process of its own, started after the gap: redirectLog is what a camera
// process does once, at its start.
int redirect(long count, long gapUs, const char* self) {
    std::string program = self;
    const size_t slash = program.rfind('/');
    program = (slash == std::string::npos ? std::string() : program.substr(0, slash + 1)) +
              "bench_redirect";
    std::vector<long long> ns;
    for (long i = 0; i < count; ++i) {
        pause(gapUs);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char text[64] = {};
        const ssize_t got = child > 0 ? read(out[0], text, sizeof(text) - 1) : -1;
        close(out[0]);
        int status = 0;
        if (child > 0) waitpid(child, &status, 0);
        if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        ns.push_back(atoll(text));
    }
    print("redirect", ns);
    return 0;
}

int pingPong(long count, long gapUs) {
    int peer = -1;
    const pid_t child = startPeer(&peer, [](int fd) {
        uint32_t word = 0;
        while (read(fd, &word, sizeof(word)) == sizeof(word)) {
            if (write(fd, &word, sizeof(word)) != sizeof(word)) break;
        }
    });
    if (child < 0) return 1;
    std::vector<long long> ns;
    for (long i = 0; i < count; ++i) {
        pause(gapUs);
        uint32_t word = static_cast<uint32_t>(i);
        const auto start = Clock::now();
        if (write(peer, &word, sizeof(word)) != sizeof(word) ||
            read(peer, &word, sizeof(word)) != sizeof(word)) {
            break;
        }
        ns.push_back(nsSince(start));
    }
    close(peer);
    waitpid(child, nullptr, 0);
    print("pingpong", ns);
    return ns.size() == static_cast<size_t>(count) ? 0 : 1;
}

// The parent fills the memory file, the child writes it and says how long that took.
int writeBuffer(long count, long gapUs, size_t size) {
    const int memory = memfd_create("bench-calls", MFD_CLOEXEC);
    if (memory < 0 || ftruncate(memory, static_cast<off_t>(size)) != 0) return 1;
    auto* text = static_cast<char*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memory, 0));
    if (text == MAP_FAILED) return 1;
    char path[] = "/tmp/kesu-bench-calls-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) return 1;
    unlink(path);
    int peer = -1;
    const pid_t child = startPeer(&peer, [&](int fd) {
        uint32_t go = 0;
        while (read(fd, &go, sizeof(go)) == sizeof(go)) {
            const size_t length = strnlen(text, size);
            const auto start = Clock::now();
            const bool whole = write(file, text, length) == static_cast<ssize_t>(length);
            const long long ns = whole ? nsSince(start) : -1;
            if (lseek(file, 0, SEEK_END) > (64 << 20)) {
                if (ftruncate(file, 0) != 0 || lseek(file, 0, SEEK_SET) != 0) break;
            }
            if (write(fd, &ns, sizeof(ns)) != sizeof(ns)) break;
        }
    });
    if (child < 0) return 1;
    std::vector<long long> ns;
    for (long i = 0; i < count; ++i) {
        fillLines(text, size, i);
        pause(gapUs);
        uint32_t go = 1;
        long long took = -1;
        if (write(peer, &go, sizeof(go)) != sizeof(go) ||
            read(peer, &took, sizeof(took)) != sizeof(took) || took < 0) {
            break;
        }
        ns.push_back(took);
    }
    close(peer);
    waitpid(child, nullptr, 0);
    print("write", ns);
    return ns.size() == static_cast<size_t>(count) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const long count = argc >= 4 ? atol(argv[2]) : 0;
    const long gapUs = argc >= 4 ? atol(argv[3]) : -1;
    const long bytes = argc >= 5 ? atol(argv[4]) : 1024 * 1024;  // cameralogd's default
    if (argc < 4 || argc > 5 || count < 1 || count > 1'000'000 || gapUs < 0 || gapUs > 1'000'000 ||
        bytes < 4096 || bytes > (1L << 30)) {
        fprintf(stderr,
                "usage: bench_calls status|handback|pingpong|write|redirect COUNT GAP_US "
                "[BYTES]\n");
        return 2;
    }
    const std::string what = argv[1];
    if (what == "status") return status(count, gapUs);
    if (what == "handback") return handBack(count, gapUs);
    if (what == "pingpong") return pingPong(count, gapUs);
    if (what == "redirect") return redirect(count, gapUs, argv[0]);
    if (what == "write") return writeBuffer(count, gapUs, static_cast<size_t>(bytes));
    fprintf(stderr, "bench_calls: unknown call %s\n", what.c_str());
    return 2;
}
