// Calls the probe service from a process of its own, as a camera process calls the camera
// log service:
//   probe_client call [ms]   one lookup and one echo (or sleep of ms) call; prints
//                            "status S in T ms" with the elapsed time of both
//   probe_client rate SECS   echo calls on one binder, then lookup + call pairs, for SECS
//                            seconds each; prints the calls per second of both
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>

#include "probe_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kesu::test::probe;

binder_status_t echoCall(AIBinder* binder, int32_t value) {
    ndk::ScopedAParcel in;
    ndk::ScopedAParcel out;
    binder_status_t rc = AIBinder_prepareTransaction(binder, in.getR());
    if (rc != STATUS_OK) return rc;
    AParcel_writeInt32(in.get(), 1);
    AParcel_writeInt32(in.get(), value);
    AParcel_writeInt32(in.get(), 0);
    return AIBinder_transact(binder, kEcho, in.getR(), out.getR(), 0);
}

binder_status_t sleepCall(AIBinder* binder, int32_t ms) {
    ndk::ScopedAParcel in;
    ndk::ScopedAParcel out;
    binder_status_t rc = AIBinder_prepareTransaction(binder, in.getR());
    if (rc != STATUS_OK) return rc;
    AParcel_writeInt32(in.get(), ms);
    return AIBinder_transact(binder, kSleep, in.getR(), out.getR(), 0);
}

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

int call(int sleepMs) {
    const Clock::time_point start = Clock::now();
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
    binder_status_t status = STATUS_DEAD_OBJECT;
    if (binder.get() != nullptr) {
        status = sleepMs > 0 ? sleepCall(binder.get(), sleepMs) : echoCall(binder.get(), 7);
    }
    printf("status %d in %.0f ms\n", status, seconds(start) * 1000);
    return status == STATUS_OK ? 0 : 1;
}

int rate(double secs) {
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
    if (binder.get() == nullptr) {
        fprintf(stderr, "probe_client: no service\n");
        return 1;
    }
    long calls = 0;
    Clock::time_point start = Clock::now();
    while (seconds(start) < secs) {
        if (echoCall(binder.get(), static_cast<int32_t>(calls)) != STATUS_OK) return 1;
        ++calls;
    }
    printf("calls on one binder: %.0f/s\n", calls / seconds(start));
    calls = 0;
    start = Clock::now();
    while (seconds(start) < secs) {
        ndk::SpAIBinder found(AServiceManager_checkService(kInstance));
        if (found.get() == nullptr || echoCall(found.get(), 1) != STATUS_OK) return 1;
        ++calls;
    }
    printf("lookup and call: %.0f/s\n", calls / seconds(start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "call") == 0) return call(argc > 2 ? atoi(argv[2]) : 0);
    if (argc >= 2 && strcmp(argv[1], "rate") == 0) return rate(argc > 2 ? atof(argv[2]) : 2.0);
    fprintf(stderr, "usage: probe_client call [ms] | rate [seconds]\n");
    return 2;
}
