// Writes camera log files like cameralogd's for the camlogcat comparison: FILES files of
// BYTES bytes each (whole lines), one process each, times rising in every file and
// interleaved across them.
// usage: generate_logs DIR FILES BYTES
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kesu/camera_log_files.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s DIR FILES BYTES\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int files = atoi(argv[2]);
    const unsigned long long bytes = strtoull(argv[3], nullptr, 10);
    // Eight entries, to match the random() % 8 below. Some tags hold a space, so a reader of these
    // files cannot split the fields on blanks alone.
    static const char* const kTags[] = {"CamPipeline", "QELNode",  "FrameSync", "My Tag",
                                        "_K_QNN run",  "Sensor3A", "Isp",       "EncoderSink"};
    static const char kText[] =
            "frame processed: exposure 16.6 ms gain 2.5 iso 400 awb 5200K focus 0.42 "
            "request 1234 stream 2 buffer 0x7f3a2b1c00 latency 33 ms queue depth 3 ok";
    for (int f = 0; f < files; ++f) {
        const std::string path = dir + "/" + kesu::cameraLogFileName(20000 + f);
        FILE* out = fopen(path.c_str(), "w");
        if (out == nullptr) {
            perror(path.c_str());
            return 1;
        }
        setvbuf(out, nullptr, _IOFBF, 1 << 22);
        // The seed depends only on the file's index, so the files differ from each other but a
        // rerun of the program repeats them.
        std::mt19937 random(static_cast<unsigned>(f + 1));
        const int pid = 20000 + f;
        long long micros = (15LL * 3600 + 2 * 60) * 1000000LL + f;  // 15:02 on the day
        unsigned long long written = 0;
        char line[512];
        while (written < bytes) {
            // A step of 0 to 399 microseconds: times never step back, but neighbouring lines can
            // share one.
            micros += random() % 400;
            const long long s = micros / 1000000;
            // The precision of 20 to 139 cuts kText, which is 144 bytes long, at varying lengths.
            // With five-digit ids the longest line stays under 200 bytes, so n is the number of
            // bytes really in the buffer.
            const int n =
                    snprintf(line, sizeof(line),
                             "2026-12-22 %02lld:%02lld:%02lld.%06lld %5d %5d %c %s: %.*s\n",
                             s / 3600 % 24, s / 60 % 60, s % 60, micros % 1000000, pid,
                             pid + static_cast<int>(random() % 8), "VDIIIIWE"[random() % 8],
                             kTags[random() % 8], static_cast<int>(20 + random() % 120), kText);
            // BYTES is an upper limit: the line that would cross it is dropped whole, leaving the
            // file short by less than one line.
            if (written + static_cast<unsigned long long>(n) > bytes) break;
            fwrite(line, 1, static_cast<size_t>(n), out);
            written += static_cast<unsigned long long>(n);
        }
        // The last buffered lines are written out here, so a full disk may first show at the
        // close.
        if (fclose(out) != 0) {
            perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
