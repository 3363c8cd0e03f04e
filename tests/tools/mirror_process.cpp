// A camera process that logs COUNT numbered errors with a mirrored tag (written to the main
// log and to the camera log) and as many plain lines, between redirectLog and
// unRedirectLog. usage: camlogcat_mirror_process COUNT
#include <cstdlib>

#include "camera_log_utils_aidl.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 0;
    redirectLog();
    for (int i = 0; i < count; ++i) {
        __android_log_print(ANDROID_LOG_ERROR, "_K_QNN probe", "mirrored m%d", i);
        __android_log_print(ANDROID_LOG_INFO, "Probe", "plain m%d", i);
    }
    unRedirectLog();
    return 0;
}
