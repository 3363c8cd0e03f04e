// bench_redirect: one camera process's start on the camera log. Loads the library (its
// load-time status query runs before main, as in a camera process), times redirectLog()
// into the running cameralogd, prints the nanoseconds, logs one line, and hands the
// buffer back with unRedirectLog() before it exits. Started by `bench_calls redirect`.
#include <chrono>
#include <cstdio>

#include <android/log.h>

#include "camera_log_utils_aidl.h"

int main() {
    const auto start = std::chrono::steady_clock::now();
    redirectLog();
    const auto took = std::chrono::steady_clock::now() - start;
    __android_log_print(ANDROID_LOG_INFO, "BenchRedirect", "redirected");
    printf("%lld\n", static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    fflush(stdout);
    unRedirectLog();
    return 0;
}
