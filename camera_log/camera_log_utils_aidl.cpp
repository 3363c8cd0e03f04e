// libkesu.qel.cameralog.so: keeps a camera process's log output in the camera log, a
// shared memory buffer that the camera log service hands out and takes back when full.
// The threading model is described once, in LogRedirect.h.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/log.h>
#include <cutils/properties.h>

#include "LogRedirect.h"
#include "camera_line.h"
#include "camera_log_utils_aidl.h"

// The log level of the sibling camera3rd log library: nothing below it is written.
extern int gTEQCtrlLogLevel;

namespace {

constexpr const char* kDiagnosticTag = "QELCamLog";
constexpr const char* kDisableProperty = "vendor.kesu.qel.usecameralog";
constexpr const char* kControlProperty = "persist.vendor.log.ctrl";
constexpr std::chrono::nanoseconds kFirstWait{3'000'000'000};
constexpr std::chrono::nanoseconds kSecondWait{60'000'000'000};
constexpr int32_t kRecheckInterval = 1000;

struct TagPrefix {
    const char* text;
    size_t length;
};

// Tags that stay in the main log outside a camera3rd process.
constexpr TagPrefix MAIN_LOG_TAG_PREFIXES[] = {
        {"kcf", 3},
        {"Mtk", 3},
        {"mtk", 3},
        {"CamX", 4},
        {"CAMX", 4},
        {"CHI", 3},
        {"sensor", 6},
        {"ams-tof", 7},
        {"MiniSurfaceFlinger", 18},
        {"libdisplayconfigqti", 19},
        {"vendor.qti", 10},
        {"ChiX", 4},
};

// Tags whose errors go to the main log as well as into the camera log.
constexpr TagPrefix MIRRORED_ERROR_TAG_PREFIXES[] = {
        {"_K_LOG_NETWORK_FACTORY", 22}, {"_K_QNN", 6}, {"neuron", 6}, {"EDEN", 4},
        {"_K_QEL-NodeTaskQueue", 20},
};

// The level is read afresh at every use, so that a change takes effect at once.
int logLevel() {
    return __atomic_load_n(&gTEQCtrlLogLevel, __ATOMIC_RELAXED);
}

// A prefix match that stops at the tag's NUL, so it never reads past a short tag.
template <size_t N>
bool matchesTagPrefix(const char* tag, const TagPrefix (&table)[N]) {
    if (tag == nullptr) return false;
    for (const TagPrefix& entry : table) {
        if (tag[0] == entry.text[0] && strncmp(tag, entry.text, entry.length) == 0) return true;
    }
    return false;
}

// A binder call succeeded only when it returned a status and that status is OK.
bool callSucceeded(const ndk::ScopedAStatus& status) {
    return status.get() != nullptr && AStatus_isOk(status.get());
}

// A property value matches a word only as a whole and case-sensitively.
bool propertyEquals(const char* value, const char* word) {
    return strcmp(value, word) == 0;
}

// The process and thread ids are asked of the kernel once: with some C libraries each
// call is a system call, which would cost more than the rest of a line. A forked child
// starts afresh (its one thread is the thread that forked).
std::atomic<pid_t> gProcessId{0};
thread_local pid_t tThreadId = 0;

void forgetIdsInChild() {
    gProcessId.store(0, std::memory_order_relaxed);
    tThreadId = 0;
}

pid_t processId() {
    pid_t pid = gProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        gProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

pid_t threadId() {
    if (tThreadId == 0) tThreadId = gettid();
    return tThreadId;
}

std::string buildServiceName() {
    std::string name(LogRedirect::ICameraLogSystem::descriptor);
    name += "/";
    name += "default";
    return name;
}

}  // namespace

std::string SERVICE_NAME = buildServiceName();
LogRedirect* LogRedirect::mpInstance = nullptr;

namespace {

// Load-time start-up: builds the one instance and publishes it only once every field
// holds its first value. Runs after SERVICE_NAME is built (same unit, defined later).
struct StartUp {
    StartUp() {
        pthread_atfork(nullptr, nullptr, forgetIdsInChild);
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

// ---- Service connection and status ----

// Looks the service up without waiting and makes a proxy of its binder. The lookup's
// reference is released exactly once, right after fromBinder; the proxy holds its own.
// *registered tells whether anything was registered under the name.
static std::shared_ptr<LogRedirect::ICameraLogSystem> lookUpCameraLogSystem(bool* registered) {
    ndk::SpAIBinder binder(AServiceManager_checkService(SERVICE_NAME.c_str()));
    *registered = binder.get() != nullptr;
    if (!*registered) return nullptr;
    std::shared_ptr<LogRedirect::ICameraLogSystem> proxy =
            LogRedirect::ICameraLogSystem::fromBinder(binder);
    binder.set(nullptr);
    return proxy;
}

int LogRedirect::getCameraLogProperty() {
    // "yes" and "no" decide without asking the service.
    const int control = isDXNLogOn();
    if (control >= 0) return control;

    bool registered = false;
    std::shared_ptr<ICameraLogSystem> proxy = lookUpCameraLogSystem(&registered);
    if (proxy == nullptr) return -1;

    int32_t status = -1;
    ndk::ScopedAStatus result = proxy->getCameraLogStatus(&status);
    return callSucceeded(result) ? status : -1;
}

bool LogRedirect::checkCameraLogSystemLocked(bool probe) {
    if (mpCameraLogSystem != nullptr) {
        if (!probe) return true;
    } else {
        bool registered = false;
        mpCameraLogSystem = lookUpCameraLogSystem(&registered);
        if (!registered) {
            printLogAndroid(ANDROID_LOG_ERROR, nullptr, "remoteService null");
            return true;
        }
        if (mpCameraLogSystem == nullptr) {
            printLogAndroid(ANDROID_LOG_ERROR, nullptr, "camLogService %p",
                            static_cast<void*>(mpCameraLogSystem.get()));
            return false;
        }
    }

    int32_t unused = -1;
    ndk::ScopedAStatus status = mpCameraLogSystem->checkCameraLogSystem(&unused);
    if (callSucceeded(status)) return true;
    mpCameraLogSystem.reset();
    printLogAndroid(ANDROID_LOG_ERROR, nullptr, "setup failed %p",
                    static_cast<void*>(mpCameraLogSystem.get()));
    return false;
}

// ---- Shared log buffer ----

void LogRedirect::publishMappingLocked(char* data, int32_t size) {
    std::lock_guard<std::mutex> dumpLock(mDumpLock);
    mpData = data;
    mMappedSize = size;
    mOffset.store(0, std::memory_order_relaxed);
}

bool LogRedirect::getCameraLogBufferLocked() {
    if (mpCameraLogSystem == nullptr) return false;
    if (mBufferAcquired && !setCameraLogBufferFilledLocked()) return false;

    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr, "getCameraLogBufferLocked CamLogSystem %p",
                    static_cast<void*>(mpCameraLogSystem.get()));
    ndk::ScopedAStatus status = mpCameraLogSystem->getCameraLogBuffer(&mCameraLogBuffer);
    if (!callSucceeded(status)) {
        mpCameraLogSystem.reset();
        return false;
    }
    mBufferAcquired = true;

    const int32_t size = mCameraLogBuffer.size;
    const int fdNum = static_cast<int>(mCameraLogBuffer.fds.size());
    const int fd = fdNum > 0 ? mCameraLogBuffer.fds[0].get() : -1;
    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr, "getCameraLogBufferLocked fdNum %d fd %d", fdNum,
                    fd);

    char* data = nullptr;
    if (size >= 1 && fdNum >= 1) {
        // A shared memory file shorter than the record says would fault on the first write
        // past its end; such a buffer counts as one that cannot be mapped.
        struct stat st {};
        bool tooShort = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < size;
        void* mapped = tooShort ? MAP_FAILED
                                : mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                                       MAP_SHARED, fd, 0);
        if (mapped == nullptr || mapped == MAP_FAILED) {
            printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                            "getCameraLogBufferLocked mmap failed %p size %d",
                            static_cast<void*>(data), size);
        } else {
            data = static_cast<char*>(mapped);
        }
        printLogAndroid(ANDROID_LOG_VERBOSE, nullptr, "getCameraLogBufferLocked mmap %p size %d",
                        static_cast<void*>(data), size);
    }
    publishMappingLocked(data, data != nullptr ? size : 0);
    return data != nullptr;
}

bool LogRedirect::setCameraLogBufferFilledLocked() {
    const int32_t offset = mOffset.load(std::memory_order_relaxed);
    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr,
                    "setCameraLogBufferFilledLocked offset %d data %p size %d", offset,
                    static_cast<void*>(mpData), mCameraLogBuffer.size);
    if (!mBufferAcquired) return true;

    if (mpData != nullptr) {
        if (offset >= 0 && offset < mMappedSize) mpData[offset] = '\0';
        std::lock_guard<std::mutex> dumpLock(mDumpLock);
        munmap(mpData, static_cast<size_t>(mMappedSize));
        mpData = nullptr;
        mMappedSize = 0;
    }

    bool result = false;
    if (mpCameraLogSystem != nullptr) {
        ndk::ScopedAStatus status = mpCameraLogSystem->setCameraLogBufferFilled(mCameraLogBuffer);
        result = callSucceeded(status);
        if (!result) mpCameraLogSystem.reset();
    }
    mCameraLogBuffer.size = 0;
    mBufferAcquired = false;
    return result;
}

// ---- Lock stall recovery ----

int LogRedirect::isDXNLogOn() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kControlProperty, value, "");
    if (propertyEquals(value, "yes")) return 1;
    if (propertyEquals(value, "no")) return 0;
    return -1;
}

std::vector<std::string> LogRedirect::splitString(const char* text, int length, char) {
    std::vector<std::string> lines;
    if (text == nullptr || length < 1) return lines;
    int start = 0;
    for (int i = 0; i < length; ++i) {
        if (text[i] != '\n') continue;
        if (i > start) lines.emplace_back(text + start, static_cast<size_t>(i - start));
        start = i + 1;
    }
    if (length > start) lines.emplace_back(text + start, static_cast<size_t>(length - start));
    return lines;
}

void LogRedirect::dumpCachedLog() {
    std::string text;
    {
        std::lock_guard<std::mutex> dumpLock(mDumpLock);
        if (mpData == nullptr || mMappedSize < 1) return;
        int32_t offset = mOffset.load(std::memory_order_acquire);
        if (offset < 1) return;
        if (offset > mMappedSize) offset = mMappedSize;
        text.assign(mpData, static_cast<size_t>(offset));
    }
    for (const std::string& line : splitString(text.data(), static_cast<int>(text.size()), '\n')) {
        printLogAndroid(ANDROID_LOG_FATAL, nullptr, "%d: %s",
                        mLockOwnerTid.load(std::memory_order_relaxed), line.c_str());
    }
}

bool LogRedirect::tryLockCameraLog() {
    if (mLock.try_lock_until(std::chrono::steady_clock::now() + kFirstWait)) return true;
    printLogAndroid(ANDROID_LOG_FATAL, nullptr,
                    "ERROR: cameralog locked warn, tid %d offset %d, print last cached log to "
                    "mainlog:",
                    mLockOwnerTid.load(std::memory_order_relaxed),
                    mOffset.load(std::memory_order_relaxed));
    dumpCachedLog();

    if (mLock.try_lock_until(std::chrono::steady_clock::now() + kSecondWait)) return true;
    printLogAndroid(ANDROID_LOG_FATAL, nullptr,
                    "ERROR: cameralog locked, tid %d offset %d, print last cached log to mainlog:",
                    mLockOwnerTid.load(std::memory_order_relaxed),
                    mOffset.load(std::memory_order_relaxed));
    dumpCachedLog();
    if (isDXNLogOn() >= 1) abort();
    return false;
}

// ---- Record path ----

bool LogRedirect::advanceFrameCount(int32_t& frameCount) {
    const int32_t c = frameCount;
    frameCount = static_cast<int32_t>(static_cast<uint32_t>(c) + 1u);
    return c % kRecheckInterval == 0;
}

void LogRedirect::printLogCamera(const __android_log_message* message) {
    recordMessage(message, false);
}

void LogRedirect::recordMessage(const __android_log_message* message, bool mainLogWhenOff) {
    // Entry filters: no lock, no allocation.
    if (message == nullptr) return;
    const int priority = message->priority;
    if (priority < logLevel()) return;
    if (mCameraLogStatus.load(std::memory_order_relaxed) < 1) {
        if (mainLogWhenOff) __android_log_logd_logger(message);
        return;
    }
    int32_t tid = 0;
    const int32_t owner = mLockOwnerTid.load(std::memory_order_relaxed);
    if (owner >= 1) {
        tid = threadId();
        if (owner == tid) return;
    }

    // Main log bypass.
    const char* tag = message->tag;
    if (!mIsCamera3rdProcess && matchesTagPrefix(tag, MAIN_LOG_TAG_PREFIXES)) {
        __android_log_logd_logger(message);
        return;
    }
    if (mCameraLogDisabled) {
        __android_log_logd_logger(message);
        return;
    }
    // Mirrored errors go on to be recorded as well.
    if (priority == ANDROID_LOG_ERROR && matchesTagPrefix(tag, MIRRORED_ERROR_TAG_PREFIXES)) {
        __android_log_logd_logger(message);
    }

    if (!tryLockCameraLog()) return;
    if (tid == 0) tid = threadId();
    mLockOwnerTid.store(tid, std::memory_order_relaxed);
    recordLocked(message, tid);
    mLockOwnerTid.store(0, std::memory_order_relaxed);
    mLock.unlock();
}

void LogRedirect::recordLocked(const __android_log_message* message, int32_t tid) {
    static int32_t frameCount = 0;  // process-wide, guarded by mLock
    if (advanceFrameCount(frameCount)) {
        if (!checkCameraLogSystemLocked(false)) return;
        const int status = getCameraLogProperty();
        mCameraLogStatus.store(status, std::memory_order_relaxed);
        if (status <= 0) return;
    } else if (mpCameraLogSystem == nullptr) {
        return;
    }

    const bool usable = mBufferAcquired && mCameraLogBuffer.size >= 1 && mpData != nullptr;
    if (!usable && !getCameraLogBufferLocked()) return;

    camera_line::Fields line;
    line.tag = message->tag != nullptr ? message->tag : "";
    line.text = message->message != nullptr ? message->message : "";
    line.tagLength = strlen(line.tag);
    line.textLength = strlen(line.text);
    line.pid = processId();
    line.tid = tid;
    line.priorityLetter = camera_line::priorityLetter(message->priority);

    // The room the line needs, in 64 bits so that no text length can overflow it.
    const uint64_t need = uint64_t{line.tagLength} + line.textLength + camera_line::kMinimumWidth +
                          camera_line::extraIdWidth(line.pid, line.tid);

    int32_t offset = mOffset.load(std::memory_order_relaxed);
    if (offset >= 1 && uint64_t(offset) + need >= uint64_t(mCameraLogBuffer.size)) {
        if (!setCameraLogBufferFilledLocked()) return;
        if (!getCameraLogBufferLocked()) return;
        offset = 0;
    }
    const int32_t size = mCameraLogBuffer.size;
    if (uint64_t(size) <= need) return;

    // One reading of the real-time clock gives both the second and the microseconds.
    struct timeval now {};
    if (gettimeofday(&now, nullptr) != 0) {
        now.tv_sec = time(nullptr);
        now.tv_usec = 0;
    }
    if (!mCachedTimeValid || now.tv_sec != mCachedSecond) {
        mCachedSecond = now.tv_sec;
        mCachedTimeValid = localtime_r(&mCachedSecond, &mCachedTime) != nullptr;
    }
    camera_line::setTime(line, mCachedTimeValid ? &mCachedTime : nullptr,
                         static_cast<int>(now.tv_usec));

    const size_t room = static_cast<size_t>(size - offset);
    const uint64_t n = camera_line::formatLine(mpData + offset, room, line);
    if (n >= room) return;
    // Release: the line's bytes are complete before a stall dump can see the new offset.
    mOffset.store(offset + static_cast<int32_t>(n), std::memory_order_release);
}

// ---- Public entry points ----

void LogRedirect::printLog(const __android_log_message* message) {
    LogRedirect* self = mpInstance;
    if (self != nullptr) self->recordMessage(message, true);
}

void redirectLog() {
    LogRedirect* self = LogRedirect::mpInstance;
    self->mCameraLogStatus.store(LogRedirect::getCameraLogProperty(), std::memory_order_relaxed);
    if (self->mRedirected.load(std::memory_order_relaxed) || self->mCameraLogDisabled) return;

    std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
    if (self->mRedirected.load(std::memory_order_relaxed) || self->mCameraLogDisabled) return;
    LogRedirect::printLogAndroid(ANDROID_LOG_INFO, nullptr, "log redirect begin");
    if (self->checkCameraLogSystemLocked(false) && self->getCameraLogBufferLocked()) {
        LogRedirect::printLogAndroid(ANDROID_LOG_INFO, nullptr, "log redirect succeeded");
        __android_log_set_logger(LogRedirect::printLog);
        self->mRedirected.store(true, std::memory_order_relaxed);
        return;
    }
    LogRedirect::printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                                 "log redirect failed, use default log");
}

void unRedirectLog() {
    LogRedirect* self = LogRedirect::mpInstance;
    std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
    // Back to the default logger first, so that new messages go to the main log while the
    // buffer is handed back.
    __android_log_set_logger(__android_log_logd_logger);
    if (self->setCameraLogBufferFilledLocked()) {
        LogRedirect::printLogAndroid(ANDROID_LOG_INFO, nullptr,
                                     "release camera log buffer successfully");
    } else {
        LogRedirect::printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                                     "release camera log buffer failed");
    }
    self->mRedirected.store(false, std::memory_order_relaxed);
}

int usingCamaeraLogStatusAsQelLog() {
    const int status = LogRedirect::getCameraLogProperty();
    LogRedirect::mpInstance->mCameraLogStatus.store(status, std::memory_order_relaxed);
    return status;
}

void qelSetupCameraLog() {
    LogRedirect* self = LogRedirect::mpInstance;
    std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
    self->checkCameraLogSystemLocked(true);
}

void printCamLog(int priority, const char* tag, const char* file, int line, const char* function,
                 const char* format, ...) {
    if (priority < logLevel()) return;
    LogRedirect* self = LogRedirect::mpInstance;
    if (self->mCameraLogStatus.load(std::memory_order_relaxed) < 1) return;

    char buffer[2048];
    buffer[0] = '\0';
    const char* name = file != nullptr ? file : "";
    const char* slash = strrchr(name, '/');
    if (slash != nullptr) name = slash + 1;
    const int n = snprintf(buffer, sizeof(buffer), "%s:%d %s() ", name, line,
                           function != nullptr ? function : "");
    if (n < 0 || n > 2046) return;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        const int m = vsnprintf(buffer + n, sizeof(buffer) - static_cast<size_t>(n), format, args);
        va_end(args);
        if (m < 0) return;
    }
    __android_log_message message = {
            sizeof(__android_log_message), LOG_ID_MAIN, priority, tag, nullptr, 0, buffer};
    self->printLogCamera(&message);
}

extern "C" void printCamLogMessage(const __android_log_message* message) {
    LogRedirect::mpInstance->printLogCamera(message);
}

extern "C" int getCameraLogProperty() {
    return LogRedirect::getCameraLogProperty();
}
