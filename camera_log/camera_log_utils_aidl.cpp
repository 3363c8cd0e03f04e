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
#include <new>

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

// The first bytes of a table's entries, as a 256-bit set: most tags begin with none of
// them and are rejected by one test, before any entry is compared.
struct FirstByteSet {
    uint64_t bits[4];
    bool contains(unsigned char byte) const { return (bits[byte >> 6] >> (byte & 63) & 1) != 0; }
};

template <size_t N>
constexpr FirstByteSet firstBytesOf(const TagPrefix (&table)[N]) {
    FirstByteSet set{};
    for (const TagPrefix& entry : table) {
        const auto byte = static_cast<unsigned char>(entry.text[0]);
        set.bits[byte >> 6] |= uint64_t{1} << (byte & 63);
    }
    return set;
}

// An empty entry would match every tag, which a first-byte set cannot express.
template <size_t N>
constexpr bool noEmptyEntry(const TagPrefix (&table)[N]) {
    for (const TagPrefix& entry : table) {
        if (entry.length == 0 || entry.text[0] == '\0') return false;
    }
    return true;
}
static_assert(noEmptyEntry(MAIN_LOG_TAG_PREFIXES) && noEmptyEntry(MIRRORED_ERROR_TAG_PREFIXES));

constexpr FirstByteSet kMainLogFirstBytes = firstBytesOf(MAIN_LOG_TAG_PREFIXES);
constexpr FirstByteSet kMirroredFirstBytes = firstBytesOf(MIRRORED_ERROR_TAG_PREFIXES);

// A prefix match that stops at the tag's NUL, so it never reads past a short tag.
template <size_t N>
bool matchesTagPrefix(const char* tag, const TagPrefix (&table)[N], const FirstByteSet& first) {
    if (tag == nullptr || !first.contains(static_cast<unsigned char>(tag[0]))) return false;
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

pid_t processId() {
    pid_t pid = gProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        gProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

constexpr size_t kScratchSize = 4096;

}  // namespace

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
    char text[kScratchSize] = {};
};

namespace {

thread_local LogRedirect::ThreadScratch tScratch;

// The calling thread's data. A compiler computes a thread-local's address afresh at each
// use, and in a shared object each computation is a call; the empty asm turns the address
// into an opaque value, computed once and kept.
LogRedirect::ThreadScratch& threadScratch() {
    LogRedirect::ThreadScratch* scratch = &tScratch;
    asm("" : "+r"(scratch));
    return *scratch;
}

pid_t threadId(LogRedirect::ThreadScratch& scratch) {
    if (scratch.tid == 0) scratch.tid = gettid();
    return scratch.tid;
}

std::string buildServiceName() {
    std::string name(LogRedirect::ICameraLogSystem::descriptor);
    name += "/";
    name += "default";
    return name;
}

// The name that lookups use: built once and never destroyed, so that a thread that logs
// while the process exits never reads the exported string after its destructor ran.
const char* serviceName() {
    static const std::string* const name = new std::string(buildServiceName());
    return name->c_str();
}

// A status that says the camera log is off by choice (0, or a negative value other than
// the "not available" -1), as opposed to on or not reachable.
bool statusIsOff(int32_t status) {
    return status == 0 || status < -1;
}

// A call whose request may never have reached the service: no status came back, or the
// transport failed. Other failures are the service's own answers.
bool notDelivered(const ndk::ScopedAStatus& status) {
    return status.get() == nullptr ||
           AStatus_getExceptionCode(status.get()) == EX_TRANSACTION_FAILED;
}

}  // namespace

std::string SERVICE_NAME = buildServiceName();
LogRedirect* LogRedirect::mpInstance = nullptr;

void LogRedirect::setIdsForTesting(pid_t pid, pid_t tid) {
    gProcessId.store(pid, std::memory_order_relaxed);
    tScratch.tid = tid;
}

namespace {

// Load-time start-up: builds the one instance and publishes it only once every field
// holds its first value. Runs after SERVICE_NAME is built (same unit, defined later).
struct StartUp {
    StartUp() {
        serviceName();
        pthread_atfork(LogRedirect::prepareFork, LogRedirect::afterForkInParent,
                       LogRedirect::afterForkInChild);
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
    ndk::SpAIBinder binder(AServiceManager_checkService(serviceName()));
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

void LogRedirect::setMappingDumpLocked(char* data, int32_t size, const FileKey& key) {
    mpData = data;
    mMappedSize = size;
    mMappedKey = key;
    mOffset.store(0, std::memory_order_relaxed);
    mBufferMapped.store(data != nullptr, std::memory_order_relaxed);
}

void LogRedirect::publishMappingLocked(char* data, int32_t size, const FileKey& key) {
    std::lock_guard<std::mutex> dumpLock(mDumpLock);
    setMappingDumpLocked(data, size, key);
}

void LogRedirect::publishMappingLocked(char* data, int32_t size) {
    publishMappingLocked(data, size, FileKey());
}

void LogRedirect::unmapLocked() {
    if (mpData == nullptr) return;
    std::lock_guard<std::mutex> dumpLock(mDumpLock);
    munmap(mpData, static_cast<size_t>(mMappedSize));
    mpData = nullptr;
    mMappedSize = 0;
    mMappedKey = FileKey();
    mBufferMapped.store(false, std::memory_order_relaxed);
}

void LogRedirect::parkMappingLocked() {
    if (mpData == nullptr) return;
    dropParkedLocked();
    std::lock_guard<std::mutex> dumpLock(mDumpLock);
    const auto size = static_cast<size_t>(mMappedSize);
    // Inaccessible while the service owns the buffer: a stray write faults here instead of
    // landing in text the service is saving or has zeroed for the next holder.
    if (mMappedKey.known && mprotect(mpData, size, PROT_NONE) == 0) {
        mpParked = mpData;
        mParkedSize = mMappedSize;
        mParkedKey = mMappedKey;
    } else {
        munmap(mpData, size);
    }
    mpData = nullptr;
    mMappedSize = 0;
    mMappedKey = FileKey();
    mBufferMapped.store(false, std::memory_order_relaxed);
}

void LogRedirect::dropParkedLocked() {
    if (mpParked == nullptr) return;
    std::lock_guard<std::mutex> dumpLock(mDumpLock);
    munmap(mpParked, static_cast<size_t>(mParkedSize));
    mpParked = nullptr;
    mParkedSize = 0;
    mParkedKey = FileKey();
}

bool LogRedirect::reuseParkedLocked(const FileKey& key, int32_t size) {
    if (mpParked == nullptr) return false;
    std::lock_guard<std::mutex> dumpLock(mDumpLock);
    char* const parked = mpParked;
    const auto length = static_cast<size_t>(mParkedSize);
    mpParked = nullptr;
    mParkedSize = 0;
    const bool same = key.known && mParkedKey.known && key.dev == mParkedKey.dev &&
                      key.ino == mParkedKey.ino && static_cast<int32_t>(length) == size;
    mParkedKey = FileKey();
    // The mapping holds the file open, so no other file can have its identity meanwhile.
    // Pages the service gave back (a hole punched to zero it) would fault in under the
    // lock, line by line: such a buffer is mapped afresh and populated instead.
    unsigned char resident = 0;
    if (!same || mincore(parked, 1, &resident) != 0 || (resident & 1) == 0 ||
        mprotect(parked, length, PROT_READ | PROT_WRITE) != 0) {
        munmap(parked, length);
        return false;
    }
    setMappingDumpLocked(parked, size, key);
    return true;
}

bool LogRedirect::getCameraLogBufferLocked() {
    if (mpCameraLogSystem == nullptr) return false;
    if (mBufferAcquired && !setCameraLogBufferFilledLocked()) return false;

    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr, "getCameraLogBufferLocked CamLogSystem %p",
                    static_cast<void*>(mpCameraLogSystem.get()));
    ndk::ScopedAStatus status = mpCameraLogSystem->getCameraLogBuffer(&mCameraLogBuffer);
    if (!callSucceeded(status)) {
        mpCameraLogSystem.reset();
        dropParkedLocked();  // the connection is gone, and with it the chance of reuse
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
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const bool tooShort = regular && st.st_size < size;
        FileKey key;
        if (regular) key = FileKey{st.st_dev, st.st_ino, true};
        if (!tooShort && reuseParkedLocked(key, size)) {
            data = mpData;
        } else {
            dropParkedLocked();
            // MAP_POPULATE: the pages are faulted in here, once per buffer, and not by the
            // lines written under the lock.
            void* mapped = tooShort
                                   ? MAP_FAILED
                                   : mmap(nullptr, static_cast<size_t>(size),
                                          PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
            if (mapped == nullptr || mapped == MAP_FAILED) {
                printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                                "getCameraLogBufferLocked mmap failed %p size %d",
                                static_cast<void*>(data), size);
            } else {
                data = static_cast<char*>(mapped);
            }
            publishMappingLocked(data, data != nullptr ? size : 0,
                                 data != nullptr ? key : FileKey());
        }
        printLogAndroid(ANDROID_LOG_VERBOSE, nullptr, "getCameraLogBufferLocked mmap %p size %d",
                        static_cast<void*>(data), size);
    } else {
        dropParkedLocked();
        publishMappingLocked(nullptr, 0);
    }
    return data != nullptr;
}

bool LogRedirect::setCameraLogBufferFilledLocked() {
    const int32_t offset = mOffset.load(std::memory_order_relaxed);
    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr,
                    "setCameraLogBufferFilledLocked offset %d data %p size %d", offset,
                    static_cast<void*>(mpData), mCameraLogBuffer.size);
    if (!mBufferAcquired) return true;
    // Without a connection the buffer stays held and mapped, its text intact: it goes back
    // over the next connection (a restarted service takes back what an earlier one handed
    // out).
    if (mpCameraLogSystem == nullptr) return false;

    if (mpData != nullptr && offset >= 0 && offset < mMappedSize) mpData[offset] = '\0';
    ndk::ScopedAStatus status = mpCameraLogSystem->setCameraLogBufferFilled(mCameraLogBuffer);
    const bool result = callSucceeded(status);
    if (!result) {
        mpCameraLogSystem.reset();
        // The service may never have seen the request: kept for the next connection. A
        // service that saw it and refused it will not take it later either.
        if (notDelivered(status)) return false;
    }
    // The service reads the text through its own mapping; ours goes only now, so that a
    // buffer that did not reach the service is still whole. An accepted buffer may come
    // back: its mapping is parked. A refused one will not: unmapped.
    if (result) {
        parkMappingLocked();
    } else {
        unmapLocked();
    }
    mCameraLogBuffer.size = 0;
    mBufferAcquired = false;
    return result;
}

void LogRedirect::forgetBufferLocked(bool closeDescriptors) {
    unmapLocked();
    dropParkedLocked();
    if (closeDescriptors) {
        mCameraLogBuffer = CameraLogBuffer();
    } else {
        // The record may be half-written: its storage is reused without running its
        // destructor, so nothing of it is read or freed.
        new (&mCameraLogBuffer) CameraLogBuffer();
    }
    mBufferAcquired = false;
    mOffset.store(0, std::memory_order_relaxed);
}

// ---- Fork without exec ----

namespace {
// Set by the prepare handler on the forking thread when it got mLock: the child's copy of
// the instance is then one that no other thread was changing.
thread_local bool tForkHoldsLock = false;
}  // namespace

void LogRedirect::prepareFork() {
    LogRedirect* self = mpInstance;
    if (self == nullptr) return;
    // Never waits for mLock (its holder may be in a slow service call); mDumpLock is only
    // ever held for a copy or an unmap.
    tForkHoldsLock = self->mLock.try_lock();
    self->mDumpLock.lock();
}

void LogRedirect::afterForkInParent() {
    LogRedirect* self = mpInstance;
    if (self == nullptr) return;
    self->mDumpLock.unlock();
    if (tForkHoldsLock) self->mLock.unlock();
    tForkHoldsLock = false;
}

void LogRedirect::afterForkInChild() {
    gProcessId.store(0, std::memory_order_relaxed);
    tScratch.tid = 0;
    LogRedirect* self = mpInstance;
    if (self == nullptr) return;
    const bool consistent = tForkHoldsLock;
    tForkHoldsLock = false;
    // mDumpLock was taken by this thread in the prepare handler. mLock is replaced by a
    // fresh one (its storage reused without its destructor): another thread of the parent,
    // which does not exist here, may hold it, and one this thread took cannot be unlocked
    // here either (a recursive mutex knows its owner by the kernel's thread id, which the
    // child does not share). The unlock before only keeps ThreadSanitizer's view of the
    // lock in step; the C library refuses it.
    self->mDumpLock.unlock();
    if (consistent) self->mLock.unlock();
    new (&self->mLock) std::recursive_timed_mutex();
    self->mLockOwnerTid.store(0, std::memory_order_relaxed);
    // The buffer and the connection are the parent's. The mapping and the descriptors go
    // in the child alone (descriptors only when the record was not being changed); the
    // proxy is left alone, so none of its code runs here. The child's first message is a
    // re-check: its own connection, its own buffer.
    self->forgetBufferLocked(consistent);
    new (&self->mpCameraLogSystem) std::shared_ptr<ICameraLogSystem>();
    self->mFrameCount.store(0, std::memory_order_relaxed);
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
    // A free lock costs no clock reading.
    if (mLock.try_lock()) return true;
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

bool LogRedirect::advanceFrameCount(std::atomic<uint32_t>& frameCount) {
    // Relaxed: the count only picks the messages that re-check; the re-check itself runs
    // under mLock.
    const auto c = static_cast<int32_t>(frameCount.fetch_add(1, std::memory_order_relaxed));
    return c % kRecheckInterval == 0;
}

void LogRedirect::printLogCamera(const __android_log_message* message) {
    recordMessage(message, false);
}

void LogRedirect::noteServiceLossLocked() {
    if (mpCameraLogSystem == nullptr) mCameraLogStatus.store(-1, std::memory_order_relaxed);
}

inline LogRedirect::PreparedLine LogRedirect::prepareLine(const __android_log_message* message,
                                                          ThreadScratch& scratch) {
    PreparedLine line;
    line.tag = message->tag != nullptr ? message->tag : "";
    line.text = message->message != nullptr ? message->message : "";
    line.tagLength = strlen(line.tag);
    line.textLength = strlen(line.text);
    line.priorityLetter = camera_line::priorityLetter(message->priority);

    const pid_t pid = processId();
    const pid_t tid = threadId(scratch);
    if (scratch.idsLength == 0 || scratch.idsPid != pid || scratch.idsTid != tid) {
        scratch.idsLength = camera_line::formatIds(scratch.text, pid, tid);
        scratch.idsPid = pid;
        scratch.idsTid = tid;
    }
    line.scratch = scratch.text;
    line.idsLength = scratch.idsLength;
    const size_t room = kScratchSize - scratch.idsLength;
    const uint64_t tail =
            camera_line::formatTail(scratch.text + scratch.idsLength, room, line.priorityLetter,
                                    line.tag, line.tagLength, line.text, line.textLength);
    line.tailLength = tail;
    line.tailInScratch = tail <= room;
    return line;
}

// Inlined into its one caller, recordMessage: the call with its register saves and the
// prepared line read back from memory cost more than the steps themselves.
__attribute__((always_inline)) inline LogRedirect::Outcome LogRedirect::recordLocked(
        const PreparedLine& line, bool recheck) {
    if (recheck) {
        const int status = checkCameraLogSystemLocked(false) ? getCameraLogProperty() : -1;
        mCameraLogStatus.store(status, std::memory_order_relaxed);
        if (statusIsOff(status)) return Outcome::kOff;
    }

    // A mapped buffer takes the line whatever became of the connection since.
    const bool usable = mBufferAcquired && mCameraLogBuffer.size >= 1 && mpData != nullptr;
    if (!usable && !getCameraLogBufferLocked()) {
        noteServiceLossLocked();
        return Outcome::kNotRecorded;
    }

    // The room the line needs, in 64 bits so that no text length can overflow it.
    const uint64_t need = uint64_t{line.tagLength} + line.textLength + camera_line::kMinimumWidth +
                          (line.idsLength - camera_line::kMinimumIdsWidth);

    int32_t offset = mOffset.load(std::memory_order_relaxed);
    if (offset >= 1 && uint64_t(offset) + need >= uint64_t(mCameraLogBuffer.size)) {
        // A full buffer that cannot be exchanged stays held; the line goes to the main log.
        if (!setCameraLogBufferFilledLocked() || !getCameraLogBufferLocked()) {
            noteServiceLossLocked();
            return Outcome::kNotRecorded;
        }
        offset = 0;
    }
    const int32_t size = mCameraLogBuffer.size;
    if (uint64_t(size) <= need) return Outcome::kNotRecorded;

    // One reading of the real-time clock gives both the second and the microseconds; the
    // date and time to the second are formatted once a second.
    struct timeval now {};
    if (gettimeofday(&now, nullptr) != 0) {
        now.tv_sec = time(nullptr);
        now.tv_usec = 0;
    }
    if (mDateLength == 0 || now.tv_sec != mCachedSecond) {
        mCachedSecond = now.tv_sec;
        struct tm local {};
        mDateLength = camera_line::formatDateTime(
                mDateText, localtime_r(&mCachedSecond, &local) != nullptr ? &local : nullptr);
    }
    const int microsecond = static_cast<int>(now.tv_usec);
    const size_t microLength = camera_line::microsecondsWidth(microsecond);

    const size_t room = static_cast<size_t>(size - offset);
    const uint64_t n = mDateLength + microLength + line.idsLength + line.tailLength;
    if (n >= room) return Outcome::kNotRecorded;
    char* out = mpData + offset;
    // The usual width is copied inline, without a call.
    if (mDateLength == camera_line::kDateTimeWidth) {
        memcpy(out, mDateText, camera_line::kDateTimeWidth);
    } else {
        memcpy(out, mDateText, mDateLength);
    }
    out = camera_line::putMicroseconds(out + mDateLength, microsecond);
    if (line.tailInScratch) {
        memcpy(out, line.scratch, line.idsLength + line.tailLength);
    } else {
        // Longer than the scratch: the tail is formatted here, under the lock.
        memcpy(out, line.scratch, line.idsLength);
        camera_line::formatTail(out + line.idsLength, line.tailLength, line.priorityLetter,
                                line.tag, line.tagLength, line.text, line.textLength);
    }
    mpData[offset + static_cast<int32_t>(n)] = '\0';
    // Release: the line's bytes are complete before a stall dump can see the new offset.
    mOffset.store(offset + static_cast<int32_t>(n), std::memory_order_release);
    return Outcome::kRecorded;
}

void LogRedirect::recordMessage(const __android_log_message* message, bool mainLogWhenOff) {
    // Entry filters: no lock, no allocation.
    if (message == nullptr) return;
    const int priority = message->priority;
    if (priority < logLevel()) return;
    const int32_t status = mCameraLogStatus.load(std::memory_order_relaxed);
    if (statusIsOff(status)) {
        if (mainLogWhenOff) __android_log_logd_logger(message);
        return;
    }
    // The thread's own data, reached once per message.
    ThreadScratch& scratch = threadScratch();
    const int32_t owner = mLockOwnerTid.load(std::memory_order_relaxed);
    if (owner >= 1 && owner == threadId(scratch)) return;

    // Main log bypass.
    const char* tag = message->tag;
    if (!mIsCamera3rdProcess && matchesTagPrefix(tag, MAIN_LOG_TAG_PREFIXES, kMainLogFirstBytes)) {
        __android_log_logd_logger(message);
        return;
    }
    if (mCameraLogDisabled) {
        __android_log_logd_logger(message);
        return;
    }
    // Mirrored errors go on to be recorded as well.
    const bool mirrored = priority == ANDROID_LOG_ERROR &&
                          matchesTagPrefix(tag, MIRRORED_ERROR_TAG_PREFIXES, kMirroredFirstBytes);
    if (mirrored) __android_log_logd_logger(message);

    // From here on a message ends in the camera log or, when it cannot, in the main log.
    const bool recheck = advanceFrameCount(mFrameCount);
    // Service not available: between re-checks only a mapped buffer is worth the lock.
    // The flag only picks the road (the lock orders the buffer itself), so relaxed is
    // enough; a stale value sends a message to the main log or to the lock, both sound.
    if (status < 1 && !recheck && !mBufferMapped.load(std::memory_order_relaxed)) {
        if (!mirrored) __android_log_logd_logger(message);
        return;
    }

    const PreparedLine line = prepareLine(message, scratch);
    // A free lock is taken here, without a call; tryLockCameraLog tries once more, then
    // waits.
    if (!mLock.try_lock() && !tryLockCameraLog()) {
        if (!mirrored) __android_log_logd_logger(message);
        return;
    }
    mLockOwnerTid.store(scratch.tid, std::memory_order_relaxed);
    const Outcome outcome = recordLocked(line, recheck);
    mLockOwnerTid.store(0, std::memory_order_relaxed);
    mLock.unlock();
    if (outcome == Outcome::kRecorded || mirrored) return;
    if (outcome == Outcome::kOff && !mainLogWhenOff) return;
    __android_log_logd_logger(message);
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
    // No service to be had: the messages go to the main log through the record path,
    // whose re-checks bring the process onto the camera log once the service answers.
    if (self->mpCameraLogSystem == nullptr) {
        self->mCameraLogStatus.store(-1, std::memory_order_relaxed);
        __android_log_set_logger(LogRedirect::printLog);
        self->mRedirected.store(true, std::memory_order_relaxed);
    }
}

void unRedirectLog() {
    LogRedirect* self = LogRedirect::mpInstance;
    std::lock_guard<std::recursive_timed_mutex> lock(self->mLock);
    // Back to the default logger first, so that new messages go to the main log while the
    // buffer is handed back.
    __android_log_set_logger(__android_log_logd_logger);
    // A buffer held without a connection goes back over a new one when one can be had.
    if (self->mBufferAcquired && self->mpCameraLogSystem == nullptr) {
        self->checkCameraLogSystemLocked(false);
    }
    const bool released = self->setCameraLogBufferFilledLocked();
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

namespace {

// Appends `length` bytes at `out`; returns the end.
char* append(char* out, const char* text, size_t length) {
    memcpy(out, text, length);
    return out + length;
}

// "%d" of `value` into 12 bytes; returns its length.
size_t decimal(char* out, int value) {
    char digits[12];
    unsigned magnitude =
            value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t n = 0;
    if (value < 0) out[n++] = '-';
    while (count > 0)
        out[n++] = digits[--count];
    return n;
}

// The body of printCamLog past its level and status checks, out of line, so that a call
// the gate drops sets up no line buffer.
__attribute__((noinline)) void printCamLogSlow(LogRedirect* self, int priority, const char* tag,
                                               const char* file, int line, const char* function,
                                               const char* format, va_list args) {
    // "%s:%d %s() " by copies: the same bytes without a format parser.
    char buffer[2048];
    const char* name = file != nullptr ? file : "";
    const char* slash = strrchr(name, '/');
    if (slash != nullptr) name = slash + 1;
    const char* functionName = function != nullptr ? function : "";
    char number[12];
    const size_t numberLength = decimal(number, line);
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

// printCamLog past its level check: the status check and the line, its variadic arguments
// in `args`.
__attribute__((always_inline)) inline void printCamLogArgs(int priority, const char* tag,
                                                           const char* file, int line,
                                                           const char* function, const char* format,
                                                           va_list args) {
    LogRedirect* self = LogRedirect::mpInstance;
    if (statusIsOff(self->mCameraLogStatus.load(std::memory_order_relaxed))) return;
    printCamLogSlow(self, priority, tag, file, line, function, format, args);
}

#ifdef KESU_PRINTCAMLOG_ENTRY
// What the entry below jumps to, by this name, once the level let the message through.
__attribute__((used, noinline)) void printCamLogBody(int priority, const char* tag,
                                                     const char* file, int line,
                                                     const char* function, const char* format,
                                                     ...) __asm__("kesu_printCamLogBody");

void printCamLogBody(int priority, const char* tag, const char* file, int line,
                     const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printCamLogArgs(priority, tag, file, line, function, format, args);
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
                                                        const char*, const char*, ...) =
        &::printCamLog;

// printCamLog's entry, in assembly under its C++ name. A variadic function stores the
// caller's vector argument registers before its first statement (a "%.1f" argument makes
// the caller pass one), which doubles the cost of a call that the level drops. This entry
// compares the priority with gTEQCtrlLogLevel first and returns, or jumps to the body with
// every argument register and the stack as the caller left them. It uses only scratch
// registers that carry no argument.
#if defined(__x86_64__)
__asm__(".pushsection .text\n"
        ".globl " KESU_PRINTCAMLOG_SYMBOL "\n"
        ".type " KESU_PRINTCAMLOG_SYMBOL ", @function\n"
        ".p2align 4\n"
        KESU_PRINTCAMLOG_SYMBOL ":\n"
        ".cfi_startproc\n"
#if defined(__CET__)
        "endbr64\n"
#endif
        "movq gTEQCtrlLogLevel@GOTPCREL(%rip), %r11\n"
        "cmpl (%r11), %edi\n"
        "jl 1f\n"
        "jmp kesu_printCamLogBody\n"
        "1:\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size " KESU_PRINTCAMLOG_SYMBOL ", .-" KESU_PRINTCAMLOG_SYMBOL "\n"
        ".popsection\n");
#else
__asm__(".pushsection .text\n"
        ".globl " KESU_PRINTCAMLOG_SYMBOL "\n"
        ".type " KESU_PRINTCAMLOG_SYMBOL ", %function\n"
        ".p2align 4\n"
        KESU_PRINTCAMLOG_SYMBOL ":\n"
        ".cfi_startproc\n"
#if defined(__ARM_FEATURE_BTI_DEFAULT)
        "hint #34\n"  // bti c: calls through the PLT land here
#endif
        "adrp x16, :got:gTEQCtrlLogLevel\n"
        "ldr x16, [x16, #:got_lo12:gTEQCtrlLogLevel]\n"
        "ldr w16, [x16]\n"
        "cmp w0, w16\n"
        "b.lt 1f\n"
        "b kesu_printCamLogBody\n"
        "1:\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size " KESU_PRINTCAMLOG_SYMBOL ", .-" KESU_PRINTCAMLOG_SYMBOL "\n"
        ".popsection\n");
#endif
#else
void printCamLog(int priority, const char* tag, const char* file, int line, const char* function,
                 const char* format, ...) {
    if (priority < logLevel()) return;
    va_list args;
    va_start(args, format);
    printCamLogArgs(priority, tag, file, line, function, format, args);
    va_end(args);
}
#endif

extern "C" void printCamLogMessage(const __android_log_message* message) {
    LogRedirect::mpInstance->printLogCamera(message);
}

extern "C" int getCameraLogProperty() {
    return LogRedirect::getCameraLogProperty();
}
