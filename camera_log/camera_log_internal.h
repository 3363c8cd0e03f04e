// What the library's files share: the diagnostic tag, the level gate, the status's
// meaning, how a call's status is read, the service's name. Not part of the product's API.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <android/binder_auto_utils.h>

#include <android/binder_status.h>
#include "LogRedirect.h"

// The log level of the sibling camera3rd log library: nothing below it is written.
extern int gTEQCtrlLogLevel;

// What a thread keeps for its lines, in one thread-local reached once per message (each
// access to a shared object's thread-local is a call): its id, and its line scratch:
// " PPPPP TTTTT " of the ids it was formatted for, then the rest of the line being
// prepared. The ids are formatted again only when they change (a new thread, a forked
// child).
struct LogRedirect::ThreadScratch {
    pid_t tid = 0;  // 0 until asked
    pid_t idsPid = 0;
    pid_t idsTid = 0;
    size_t idsLength = 0;
    // A line is being prepared or recorded from the scratch: a message logged meanwhile on
    // this thread (by a signal handler) must leave the scratch alone.
    bool busy = false;
    static constexpr size_t kSize = 4096;
    char text[kSize] = {};
};

namespace camera_log {

constexpr const char* kDiagnosticTag = "QELCamLog";
constexpr const char* kControlProperty = "persist.vendor.log.ctrl";

// The level is read afresh at every use, so that a change takes effect at once.
inline int logLevel() {
    return __atomic_load_n(&gTEQCtrlLogLevel, __ATOMIC_RELAXED);
}

// A binder call succeeded only when it returned a status and that status is OK.
inline bool callSucceeded(const ndk::ScopedAStatus& status) {
    return status.get() != nullptr && AStatus_isOk(status.get());
}

// A property value matches a word only as a whole and case-sensitively.
inline bool propertyEquals(const char* value, const char* word) {
    return strcmp(value, word) == 0;
}

// A status that says the camera log is off by choice (0, or a negative value other than
// the "not available" -1), as opposed to on or not reachable.
inline bool statusIsOff(int32_t status) {
    return status == 0 || status < -1;
}

// The service answered a hand-back with "not saved yet" (ICameraLogSystem.aidl): it did not
// take the buffer, keeps its text while it lives, and takes the buffer when offered again.
inline bool notSavedYet(const ndk::ScopedAStatus& status) {
    return status.get() != nullptr &&
           AStatus_getExceptionCode(status.get()) == EX_SERVICE_SPECIFIC &&
           AStatus_getServiceSpecificError(status.get()) ==
                   LogRedirect::ICameraLogSystem::ERROR_NOT_SAVED_YET;
}

// A call whose request may never have reached the service, or whose answer was lost: no
// status came back, or the transport failed. Other failures are the service's own answers.
inline bool notDelivered(const ndk::ScopedAStatus& status) {
    return status.get() == nullptr ||
           AStatus_getExceptionCode(status.get()) == EX_TRANSACTION_FAILED;
}

// The name that lookups use: built once and never destroyed.
const char* serviceName();

// An error whose tag is mirrored to the main log before it is recorded.
bool isMirroredError(int priority, const char* tag);

// Forgets the process and thread ids cached for the lines (a forked child has its own).
void forgetCachedIds();

}  // namespace camera_log
