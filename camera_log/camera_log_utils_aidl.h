// libkesu.qel.cameralog.so: keep this process's log output in the camera log.
//
// After redirectLog(), every message that any thread writes through liblog becomes one
// line in a shared buffer of the camera log service, except tags that stay in the main
// log; unRedirectLog() ends that and hands the buffer back. printCamLog and
// printCamLogMessage write single messages into the camera log, redirected or not.
// From C, only the two functions with C names are declared.
#pragma once

#include <android/log.h>

#ifdef __cplusplus
// Sends the process's liblog output into the camera log (unless the camera log is
// disabled for this process, or no service or buffer can be had).
void redirectLog();
// Restores liblog's default logger and hands the current buffer back.
void unRedirectLog();
// Queries the camera log status (1 or more: on), remembers it and returns it.
int usingCamaeraLogStatusAsQelLog();
// Connects to the camera log service, or tests the connection there is.
void qelSetupCameraLog();
// Writes "file:line function() text" into the camera log, file cut after its last '/'.
void printCamLog(int priority, const char* tag, const char* file, int line, const char* function,
                 const char* format, ...) __attribute__((__format__(printf, 6, 7)));

extern "C" {
#endif

// Writes one liblog message record into the camera log.
void printCamLogMessage(const struct __android_log_message* message);
// Queries the camera log status without remembering it.
int getCameraLogProperty(void);

#ifdef __cplusplus
}
#endif
