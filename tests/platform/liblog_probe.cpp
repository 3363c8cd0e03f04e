// kesu_liblog_probe COUNT: logs COUNT messages of three lines each at INFO with the tag
// "probe", each line "p<pid> m<n> l<line> " and a fixed pad of 'x', through the default
// logger. Tests run several at once to see that their lines never interleave.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <android/log.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int count = atoi(argv[1]);
    const std::string pad(150, 'x');
    const int pid = static_cast<int>(getpid());
    for (int n = 0; n < count; ++n) {
        __android_log_print(ANDROID_LOG_INFO, "probe",
                            "p%d m%d l0 %s\np%d m%d l1 %s\np%d m%d l2 %s", pid, n, pad.c_str(), pid,
                            n, pad.c_str(), pid, n, pad.c_str());
    }
    return 0;
}
