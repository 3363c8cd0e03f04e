// camlogcat: reads the camera log files and the main log as one log, like logcat.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kesu/fd_io.h"
#include "options.h"
#include "run.h"

#ifndef CAMLOGCAT_VERSION
#define CAMLOGCAT_VERSION "0"
#endif

int main(int argc, char** argv) {
    // Followed files and standard input keep a descriptor each: allow as many as the hard
    // limit does.
    kesu::raiseDescriptorLimit();
    camlogcat::Options options;
    std::string error;
    if (!camlogcat::parseOptions(argc, argv, &options, &error, getenv("ANDROID_LOG_TAGS"))) {
        // One line that says what is wrong, and where the usage is.
        fprintf(stderr, "camlogcat: %s (camlogcat --help shows the usage)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        fputs(camlogcat::usageText(), stdout);
        return 0;
    }
    if (options.version) {
        printf("camlogcat %s\n", CAMLOGCAT_VERSION);
        return 0;
    }
    return camlogcat::runCamlogcat(options, STDOUT_FILENO, STDERR_FILENO);
}
