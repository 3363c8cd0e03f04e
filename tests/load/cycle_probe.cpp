// Loads and unloads the product again and again as a camera process may: dlopen,
// redirectLog, unRedirectLog, dlclose. Links none of the product's libraries but liblog
// (which is never unloaded either), so that each dlclose is the process's last reference.
// Prints "first=N last=M": the open descriptors after the first cycle and after the last.
//
//   cycle_probe PRODUCT CYCLES [THREADS]
// With THREADS, that many threads log numbered lines ("U t<k> m<i>", tag E2E) through
// liblog every 100 us from before the first cycle to after the last, and the probe then
// prints "pid=P counts=C0,C1,...": the lines each thread logged.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>

#include "fixtures/open_descriptors.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: cycle_probe PRODUCT CYCLES [THREADS]\n");
        return 2;
    }
    const int cycles = atoi(argv[2]);
    const int threads = argc == 4 ? atoi(argv[3]) : 0;
    std::atomic<bool> stop{false};
    std::vector<int> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
        loggers.emplace_back([&stop, &counts, t] {
            int i = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                __android_log_print(ANDROID_LOG_INFO, "E2E", "U t%d m%d", t, i++);
                usleep(100);
            }
            counts[static_cast<size_t>(t)] = i;
        });
    }
    int first = -1;
    for (int i = 0; i < cycles; ++i) {
        void* product = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (product == nullptr) {
            fprintf(stderr, "%s\n", dlerror());
            return 1;
        }
        auto redirect = reinterpret_cast<void (*)()>(dlsym(product, "_Z11redirectLogv"));
        auto unredirect = reinterpret_cast<void (*)()>(dlsym(product, "_Z13unRedirectLogv"));
        if (redirect == nullptr || unredirect == nullptr) return 1;
        redirect();
        if (threads > 0) usleep(1000);  // lines of every thread reach the camera log
        unredirect();
        dlclose(product);
        if (i == 0) first = kesu::test::openDescriptors();
    }
    stop.store(true);
    for (std::thread& logger : loggers)
        logger.join();
    printf("first=%d last=%d\n", first, kesu::test::openDescriptors());
    if (threads > 0) {
        std::string list;
        for (int count : counts)
            list += (list.empty() ? "" : ",") + std::to_string(count);
        printf("pid=%d counts=%s\n", static_cast<int>(getpid()), list.c_str());
    }
    return 0;
}
