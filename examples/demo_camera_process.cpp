// A camera process in miniature: it redirects its log into the camera log, logs from
// several threads with tags that take each road, writes one message straight into the
// camera log, and ends the redirection.
//
//   tag "DemoPipeline"  camera log only
//   tag "sensorHub"     main log only (this is not a camera3rd process)
//   tag "EDEN" errors   main log and camera log
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>

#include "camera_log_utils_aidl.h"

namespace {

const char kUsage[] =
        "usage: demo_camera_process [--help]\n"
        "A camera process in miniature: redirects its log into the camera log, logs from three\n"
        "threads with tags that take each road (DemoPipeline: camera log; sensorHub: main log;\n"
        "EDEN errors: both), writes one line with printCamLog, ends the redirection and logs\n"
        "once more to the main log.\n"
        "\n"
        "It needs a running cameralogd with the same KESU_DEVICE_DIR; without one its lines go\n"
        "to the main log. The main log is stderr, or the file KESU_MAIN_LOG names.\n"
        "scripts/demo.sh runs it against a cameralogd of its own.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
            fputs(kUsage, stdout);
            return 0;
        }
        fprintf(stderr, "demo_camera_process: unknown argument %s\n%s", argv[1], kUsage);
        return 2;
    }
    const int status = usingCamaeraLogStatusAsQelLog();
    printf("demo camera process %d: camera log status %d (1 or more: on)\n", getpid(), status);
    fflush(stdout);

    redirectLog();

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t] {
            for (int frame = 0; frame < 3; ++frame) {
                __android_log_print(ANDROID_LOG_INFO, "DemoPipeline", "worker %d: frame %d done", t,
                                    frame);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    __android_log_print(ANDROID_LOG_INFO, "sensorHub", "gyro calibrated (stays in the main log)");
    __android_log_print(ANDROID_LOG_ERROR, "EDEN", "npu timeout (an error mirrored to both)");
    __android_log_print(ANDROID_LOG_WARN, "EDEN", "npu slow (a warning: camera log only)");
    printCamLog(ANDROID_LOG_DEBUG, "DemoPipeline", __FILE__, __LINE__, __func__,
                "written with printCamLog, %d bytes of text", 42);

    unRedirectLog();
    __android_log_print(ANDROID_LOG_INFO, "DemoPipeline", "after unRedirectLog: main log again");
    return 0;
}
