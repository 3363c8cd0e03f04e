// A device folder of the fuzzing process's own, with the main log thrown away.
#pragma once

#include <stdlib.h>

// Makes the folder, points KESU_DEVICE_DIR at it and returns its path; aborts on failure.
inline const char* useOwnFuzzDevice() {
    static char dir[] = "/tmp/kesu-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    setenv("KESU_DEVICE_DIR", dir, 1);
    setenv("KESU_MAIN_LOG", "/dev/null", 1);
    return dir;
}
