// libkesu.qel.cameralog.so: keeps a camera process's log output in the camera log, a
// shared memory buffer that the camera log service hands out and takes back when full.
// This file holds the start-up and the exported entry points; the threading model is
// described once, in LogRedirect.h.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <android/log.h>
#include <cutils/properties.h>

#include "LogRedirect.h"
#include "camera_line.h"
#include "camera_log_internal.h"
#include "camera_log_utils_aidl.h"
#include "local_time.h"
#include "service_backoff.h"

using namespace camera_log;

namespace {

constexpr const char* kDisableProperty = "vendor.kesu.qel.usecameralog";

std::string buildServiceName() {
    std::string name(LogRedirect::ICameraLogSystem::descriptor);
    name += "/";
    name += "default";
    return name;
}

// The name that lookups use: built once and never destroyed, so that a thread that logs

}  // namespace

namespace camera_log {

// Never destroyed, so that a thread that logs while the process exits never reads the
// exported string after its destructor ran.
const char* serviceName() {
    static const std::string* const name = new std::string(buildServiceName());
    return name->c_str();
}

}  // namespace camera_log

std::string SERVICE_NAME = buildServiceName();
LogRedirect* LogRedirect::mpInstance = nullptr;

namespace {

// Load-time start-up: builds the one instance and publishes it only once every field
// holds its first value. Runs after SERVICE_NAME is built (same unit, defined later).
struct StartUp {
    StartUp() {
        serviceName();
        // The first lines' local time, before any message can need it.
        refreshZoneOffset(time(nullptr));
        pthread_atfork(LogRedirect::prepareFork, LogRedirect::afterForkInParent,
                       LogRedirect::afterForkInChild);
        // Once per load: the library is never unloaded (-z nodelete), so the handler stays.
        atexit(LogRedirect::onProcessExit);
        auto* instance = new LogRedirect();

        char value[PROPERTY_VALUE_MAX] = {};
        property_get(kDisableProperty, value, "yes");
        if (propertyEquals(value, "no")) instance->mCameraLogDisabled = true;

        // One byte short of the buffer, so the path read is always NUL-terminated.
        char path[512] = {};
        if (readlink("/proc/self/exe", path, sizeof(path) - 1) >= 1) {
            instance->mIsCamera3rdProcess = strstr(path, "camera3rd") != nullptr;
        }

        instance->mCameraLogStatus.store(LogRedirect::getCameraLogProperty(),
                                         std::memory_order_relaxed);
        LogRedirect::mpInstance = instance;
    }
} gStartUp;

}  // namespace

// ---- Diagnostic log ----

void LogRedirect::printLogAndroid(int priority, const char*, const char* format, ...) {
    if (priority < logLevel() || format == nullptr) return;
    char buffer[2048];
    buffer[0] = '\0';
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) return;
    __android_log_message message = {sizeof(__android_log_message),
                                     LOG_ID_MAIN,
                                     priority,
                                     kDiagnosticTag,
                                     nullptr,
                                     0,
                                     buffer};
    __android_log_logd_logger(&message);
}

// ---- Public entry points ----

void LogRedirect::printLog(const __android_log_message* message) {
    const ErrnoRestorer errnoKept;
    LogRedirect* self = mpInstance;
    if (self != nullptr) self->recordMessage(message, true);
}

void redirectLog() {
    const ErrnoRestorer errnoKept;
    const InsideMark inside(callingThreadScratch().inside);
    LogRedirect* self = LogRedirect::mpInstance;
    // The service that answers the status query is the connection: two round trips in
    // all, the query and the buffer request.
    std::shared_ptr<LogRedirect::ICameraLogSystem> answered;
    self->mCameraLogStatus.store(LogRedirect::queryCameraLogStatus(&answered),
                                 std::memory_order_relaxed);
    if (self->mRedirected.load(std::memory_order_relaxed) || self->mCameraLogDisabled) return;

    const EntryLock lock(*self);
    if (self->mRedirected.load(std::memory_order_relaxed) || self->mCameraLogDisabled) return;
    LogRedirect::printLogAndroid(ANDROID_LOG_INFO, nullptr, "log redirect begin");
    self->adoptAnsweredConnectionLocked(std::move(answered));
    if (self->checkCameraLogSystemLocked(false) && self->getCameraLogBufferLocked()) {
        LogRedirect::printLogAndroid(ANDROID_LOG_INFO, nullptr, "log redirect succeeded");
        __android_log_set_logger(LogRedirect::printLog);
        self->mRedirected.store(true, std::memory_order_relaxed);
        return;
    }
    LogRedirect::printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                                 "log redirect failed, use default log");
    // No service to be had: the messages go to the main log through the record path,
    // whose re-checks bring the process onto the camera log once the service answers.
    if (self->mpCameraLogSystem == nullptr) {
        self->mCameraLogStatus.store(-1, std::memory_order_relaxed);
        __android_log_set_logger(LogRedirect::printLog);
        self->mRedirected.store(true, std::memory_order_relaxed);
    }
}

void unRedirectLog() {
    const ErrnoRestorer errnoKept;
    const InsideMark inside(callingThreadScratch().inside);
    LogRedirect* self = LogRedirect::mpInstance;
    const EntryLock lock(*self);
    // Back to the default logger first, so that new messages go to the main log while the
    // buffer is handed back.
    __android_log_set_logger(__android_log_logd_logger);
    // A held buffer is offered over the connection, or over a new one when there is none
    // (or it is dead); one whose offer gets no answer is offered once more.
    bool released = self->mBufferAcquired ? false : self->setCameraLogBufferFilledLocked();
    for (int offer = 0; offer < 2 && self->mBufferAcquired; ++offer) {
        if (self->mpCameraLogSystem == nullptr) self->checkCameraLogSystemLocked(false);
        released = !self->mBufferAcquired || self->setCameraLogBufferFilledLocked();
    }
    // No service took it. Text that a living service holds (it handed the buffer out, or
    // said that it keeps it) is that service's to save, at the latest when it sees the
    // process end: a copy would stand twice. It stays held, closed, so that it is copied
    // should that service die before it saves it, and offered at the next exchange. Any
    // other is the library's: copied.
    if (self->mBufferAcquired) {
        if (self->mHeld.owner() == camera_log::HeldBuffer::Owner::kService) {
            LogRedirect::printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                                         "camera log buffer %d not taken back, left to the service",
                                         self->mCameraLogBuffer.bufferId);
            self->closeBufferLocked();
        } else {
            self->copyAndForgetHeldLocked();
        }
        released = false;
    }
    // No buffer follows: the parked mapping would only pin the service's memory.
    self->dropParkedLocked();
    if (released) {
        LogRedirect::printLogAndroid(ANDROID_LOG_INFO, nullptr,
                                     "release camera log buffer successfully");
    } else {
        LogRedirect::printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                                     "release camera log buffer failed");
    }
    self->mRedirected.store(false, std::memory_order_relaxed);
}

void LogRedirect::onProcessExit() {
    LogRedirect* self = mpInstance;
    if (self == nullptr) return;
    // The exiting thread holds mLock further up its stack (exit from a callee or a
    // handler): the state may be half changed, and is left alone.
    const int32_t owner = self->mLockOwnerTid.load(std::memory_order_relaxed);
    if (owner >= 1 && owner == currentThreadId()) return;
    LogRedirect::ThreadScratch& scratch = callingThreadScratch();
    if (scratch.locking != 0) return;
    // The record path's timed road: other threads may still log, or hold the lock in a
    // call to a frozen service. Marked as an entry point's hold of the lock, so that a
    // handler's message meanwhile never waits for it.
    const InsideMark inside(scratch.inside);
    const InsideMark locking(scratch.locking);
    if (!self->tryLockCameraLog()) return;
    self->noteLockTakenLocked();
    const int32_t previousOwner = self->mLockOwnerTid.load(std::memory_order_relaxed);
    self->mLockOwnerTid.store(currentThreadId(), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    self->mProcessEnding = true;
    if (self->mHeld.owner() == camera_log::HeldBuffer::Owner::kLibrary) {
        self->copyAndForgetHeldLocked();
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    self->mLockOwnerTid.store(previousOwner, std::memory_order_relaxed);
    self->mLock.unlock();
}

void LogRedirect::resetForTesting() NO_THREAD_SAFETY_ANALYSIS {
    camera_log::serviceBackoff().reset();
    camera_log::ScopedLock<camera_log::RecursiveTimedMutex> lock(mLock);
    forgetBufferLocked(true);
    for (FileKey& written : mWrittenFiles)
        written = FileKey();
    mNextWrittenFile = 0;
    mpCameraLogSystem.reset();
    mBufferRequestFailing = false;
    mProcessEnding = false;
    mCachedSecond = 0;
    mDateLength = 0;
    mZoneStaleSecond = -1;
    mLockOwnerTid.store(0, std::memory_order_relaxed);
    mRedirected.store(false, std::memory_order_relaxed);
    mCameraLogStatus.store(-1, std::memory_order_relaxed);
    mFrameCount.store(0, std::memory_order_relaxed);
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
    mDumpedTakings = UINT32_MAX;
    mDumpedMapping = UINT32_MAX;
    mDumpedOffset = -1;
}

int usingCamaeraLogStatusAsQelLog() {
    const ErrnoRestorer errnoKept;
    const InsideMark inside(callingThreadScratch().inside);
    const int status = LogRedirect::getCameraLogProperty();
    LogRedirect::mpInstance->mCameraLogStatus.store(status, std::memory_order_relaxed);
    return status;
}

void qelSetupCameraLog() {
    const ErrnoRestorer errnoKept;
    const InsideMark inside(callingThreadScratch().inside);
    LogRedirect* self = LogRedirect::mpInstance;
    const EntryLock lock(*self);
    self->checkCameraLogSystemLocked(true);
}

namespace {

// Appends `length` bytes at `out`; returns the end.
char* append(char* out, const char* text, size_t length) {
    memcpy(out, text, length);
    return out + length;
}

// Builds printCamLog's message ("file:line function() text") and records it: the part past
// the level and status checks, out of line, so that a call the gate drops sets up no line
// buffer.
__attribute__((noinline)) void recordCamLogMessage(LogRedirect* self, int priority, const char* tag,
                                                   const char* file, int line, const char* function,
                                                   const char* format, va_list args) {
    // "%s:%d %s() " by copies: the same bytes without a format parser.
    char buffer[2048];
    const char* name = file != nullptr ? file : "";
    const char* slash = strrchr(name, '/');
    if (slash != nullptr) name = slash + 1;
    const char* functionName = function != nullptr ? function : "";
    char number[12];
    const size_t numberLength = static_cast<size_t>(camera_line::putDecimal(number, line) - number);
    const size_t nameLength = strlen(name);
    const size_t functionLength = strlen(functionName);
    const size_t n = nameLength + 1 + numberLength + 1 + functionLength + 3;
    if (n > 2046) return;
    char* p = append(buffer, name, nameLength);
    *p++ = ':';
    p = append(p, number, numberLength);
    *p++ = ' ';
    p = append(p, functionName, functionLength);
    p = append(p, "() ", 3);
    *p = '\0';
    if (format != nullptr) {
        const int m = vsnprintf(p, sizeof(buffer) - n, format, args);
        if (m < 0) return;
    }
    __android_log_message message = {
            sizeof(__android_log_message), LOG_ID_MAIN, priority, tag, nullptr, 0, buffer};
    self->printLogCamera(&message);
}

}  // namespace

#if defined(__x86_64__) || defined(__aarch64__)
#define KESU_PRINTCAMLOG_ENTRY 1
#endif

namespace {

// printCamLog past its level check, its variadic arguments in `args` (as vprintf to
// printf): the status check, then the message.
__attribute__((always_inline)) inline void vprintCamLogPastLevel(int priority, const char* tag,
                                                                 const char* file, int line,
                                                                 const char* function,
                                                                 const char* format, va_list args) {
    LogRedirect* self = LogRedirect::mpInstance;
    if (statusIsOff(self->mCameraLogStatus.load(std::memory_order_relaxed))) return;
    recordCamLogMessage(self, priority, tag, file, line, function, format, args);
}

#ifdef KESU_PRINTCAMLOG_ENTRY
// printCamLog past its level check, variadic: what the assembly entry below jumps to, by
// this name, once the level let the message through.
__attribute__((used, noinline)) void printCamLogPastLevel(int priority, const char* tag,
                                                          const char* file, int line,
                                                          const char* function, const char* format,
                                                          ...) __asm__("kesu_printCamLogPastLevel");

void printCamLogPastLevel(int priority, const char* tag, const char* file, int line,
                          const char* function, const char* format, ...) {
    const ErrnoRestorer errnoKept;
    va_list args;
    va_start(args, format);
    vprintCamLogPastLevel(priority, tag, file, line, function, format, args);
    va_end(args);
}
#endif

}  // namespace

#ifdef KESU_PRINTCAMLOG_ENTRY
// printCamLog's C++ name, spelt out for the assembly below: "printCamLog" of (int, const
// char*, const char*, int, const char*, const char*, ...), the second to sixth parameters
// as substitutions of the first const char*. The name encodes the parameter list and
// nothing else, so the header's declaration must keep exactly this type.
#define KESU_PRINTCAMLOG_SYMBOL "_Z11printCamLogiPKcS0_iS0_S0_z"
// A declaration of another parameter list fails to compile here: no function pointer
// converts to another's type.
[[maybe_unused]] constexpr void (*kPrintCamLogDeclared)(int, const char*, const char*, int,
                                                        const char*, const char*,
                                                        ...) = &::printCamLog;

// printCamLog's entry, in assembly under its C++ name. A variadic function stores the
// caller's vector argument registers before its first statement (a "%.1f" argument makes
// the caller pass one), which doubles the cost of a call that the level drops. This entry
// compares the priority with gTEQCtrlLogLevel first and returns, or jumps to the body with
// every argument register and the stack as the caller left them. It uses only scratch
// registers that carry no argument.
#if defined(__x86_64__)
__asm__(".pushsection .text\n"
        ".globl " KESU_PRINTCAMLOG_SYMBOL
        "\n"
        ".type " KESU_PRINTCAMLOG_SYMBOL
        ", @function\n"
        ".p2align 4\n" KESU_PRINTCAMLOG_SYMBOL
        ":\n"
        ".cfi_startproc\n"
#if defined(__CET__)
        "endbr64\n"
#endif
        "movq gTEQCtrlLogLevel@GOTPCREL(%rip), %r11\n"
        "cmpl (%r11), %edi\n"
        "jl 1f\n"
        "jmp kesu_printCamLogPastLevel\n"
        "1:\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size " KESU_PRINTCAMLOG_SYMBOL ", .-" KESU_PRINTCAMLOG_SYMBOL
        "\n"
        ".popsection\n");
#else
__asm__(".pushsection .text\n"
        ".globl " KESU_PRINTCAMLOG_SYMBOL
        "\n"
        ".type " KESU_PRINTCAMLOG_SYMBOL
        ", %function\n"
        ".p2align 4\n" KESU_PRINTCAMLOG_SYMBOL
        ":\n"
        ".cfi_startproc\n"
#if defined(__ARM_FEATURE_BTI_DEFAULT)
        "hint #34\n"  // bti c: calls through the PLT land here
#endif
        "adrp x16, :got:gTEQCtrlLogLevel\n"
        "ldr x16, [x16, #:got_lo12:gTEQCtrlLogLevel]\n"
        "ldr w16, [x16]\n"
        "cmp w0, w16\n"
        "b.lt 1f\n"
        "b kesu_printCamLogPastLevel\n"
        "1:\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size " KESU_PRINTCAMLOG_SYMBOL ", .-" KESU_PRINTCAMLOG_SYMBOL
        "\n"
        ".popsection\n");
#endif
#else
void printCamLog(int priority, const char* tag, const char* file, int line, const char* function,
                 const char* format, ...) {
    if (priority < logLevel()) return;
    const ErrnoRestorer errnoKept;
    va_list args;
    va_start(args, format);
    vprintCamLogPastLevel(priority, tag, file, line, function, format, args);
    va_end(args);
}
#endif

extern "C" void printCamLogMessage(const __android_log_message* message) {
    const ErrnoRestorer errnoKept;
    LogRedirect::mpInstance->printLogCamera(message);
}

extern "C" int getCameraLogProperty() {
    const ErrnoRestorer errnoKept;
    const InsideMark inside(callingThreadScratch().inside);
    return LogRedirect::getCameraLogProperty();
}
