#include "camera3rd/log_level.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <android/log.h>
#include <cutils/properties.h>

int gTEQCtrlLogLevel = ANDROID_LOG_VERBOSE;

namespace {

constexpr const char* kLevelProperty = "vendor.kesu.camera3rd.loglevel";

// The level that `text` names, or false when it names none.
bool parseLevel(const char* text, int* level) {
    if (text[0] != '\0' && text[1] == '\0') {
        static constexpr char kLetters[] = "VDIWEFS";
        const char upper = (text[0] >= 'a' && text[0] <= 'z') ? text[0] - 'a' + 'A' : text[0];
        for (int i = 0; kLetters[i] != '\0'; ++i) {
            if (kLetters[i] == upper) {
                *level = ANDROID_LOG_VERBOSE + i;
                return true;
            }
        }
    }
    // Digits with an optional sign; strtol alone would also take leading blanks.
    const char* digits = (text[0] == '-' || text[0] == '+') ? text + 1 : text;
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long number = strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || number < INT_MIN || number > INT_MAX) {
        return false;
    }
    *level = static_cast<int>(number);
    return true;
}

__attribute__((constructor)) void loadLevel() {
    const int savedErrno = errno;  // loading a library leaves errno alone
    char value[PROPERTY_VALUE_MAX];
    int level = 0;
    if (property_get(kLevelProperty, value, "") > 0 && parseLevel(value, &level)) {
        gTEQCtrlLogLevel = level;
    }
    errno = savedErrno;
}

}  // namespace
