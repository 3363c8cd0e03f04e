// The mapping of the held buffer: published under mDumpLock for the stall dump, parked
// inaccessible after a hand-back for reuse, and forgotten.
#include <sys/mman.h>

#include <mutex>
#include <new>
#include <string>

#include <android/log.h>

#include "LogRedirect.h"
#include "camera_log_internal.h"

using namespace camera_log;

void LogRedirect::setMappingWithBothLocks(char* data, int32_t size, const FileKey& key) {
    mpData = data;
    mMappedSize = size;
    mMappedKey = key;
    mOffset.store(0, std::memory_order_relaxed);
    mBufferClosed = false;
    mBufferMapped.store(data != nullptr, std::memory_order_relaxed);
}

void LogRedirect::publishMappingTakingDumpLock(char* data, int32_t size, const FileKey& key) {
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
    setMappingWithBothLocks(data, size, key);
}

void LogRedirect::publishMappingTakingDumpLock(char* data, int32_t size) {
    publishMappingTakingDumpLock(data, size, FileKey());
}

void LogRedirect::unmapLocked() {
    if (mpData == nullptr) return;
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
    munmap(mpData, static_cast<size_t>(mMappedSize));
    mpData = nullptr;
    mMappedSize = 0;
    mMappedKey = FileKey();
    mBufferMapped.store(false, std::memory_order_relaxed);
}

void LogRedirect::closeBufferLocked() {
    mBufferClosed = true;
    mBufferMapped.store(false, std::memory_order_relaxed);
}

namespace {

// The priority of a camera line's letter.
int priorityOf(char letter) {
    static constexpr char kLetters[] = "UMVDIWEF";
    for (int priority = 0; priority < 8; ++priority) {
        if (kLetters[priority] == letter) return priority;
    }
    return ANDROID_LOG_UNKNOWN;
}

// Skips one blank-separated field and the blanks after it; null when none follows.
const char* skipField(const char* p, const char* end) {
    while (p < end && *p != ' ')
        ++p;
    while (p < end && *p == ' ')
        ++p;
    return p < end ? p : nullptr;
}

// Writes one camera line ("DATE TIME PID TID L TAG: TEXT") to the main log as its message;
// a line of another shape goes under the diagnostic tag, whole.
void writeLineToMainLog(const char* line, size_t length) {
    const char* const end = line + length;
    const char* p = line;
    for (int field = 0; field < 4 && p != nullptr; ++field)
        p = skipField(p, end);  // date, time, pid, tid
    std::string tag;
    std::string text;
    int priority = ANDROID_LOG_INFO;
    const char* colon = nullptr;
    if (p != nullptr && end - p >= 3 && p[1] == ' ') {
        for (const char* c = p + 2; c + 1 < end; ++c) {
            if (c[0] == ':' && c[1] == ' ') {
                colon = c;
                break;
            }
        }
    }
    if (colon != nullptr) {
        priority = priorityOf(p[0]);
        tag.assign(p + 2, colon);
        text.assign(colon + 2, end);
    } else {
        tag = kDiagnosticTag;
        text.assign(line, length);
    }
    if (isMirroredError(priority, tag.c_str())) return;
    __android_log_message message = {sizeof(__android_log_message),
                                     LOG_ID_MAIN,
                                     priority,
                                     tag.c_str(),
                                     nullptr,
                                     0,
                                     text.c_str()};
    __android_log_logd_logger(&message);
}

}  // namespace

void LogRedirect::writeHeldTextToMainLogLocked() {
    if (mpData == nullptr) return;
    int32_t offset = mOffset.load(std::memory_order_relaxed);
    if (offset > mMappedSize) offset = mMappedSize;
    const char* const text = mpData;
    int32_t start = 0;
    for (int32_t i = 0; i < offset; ++i) {
        if (text[i] == '\0') break;
        if (text[i] != '\n') continue;
        if (i > start) writeLineToMainLog(text + start, static_cast<size_t>(i - start));
        start = i + 1;
    }
}

void LogRedirect::parkMappingLocked() {
    if (mpData == nullptr) return;
    dropParkedLocked();
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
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
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
    munmap(mpParked, static_cast<size_t>(mParkedSize));
    mpParked = nullptr;
    mParkedSize = 0;
    mParkedKey = FileKey();
}

bool LogRedirect::reuseParkedLocked(const FileKey& key, int32_t size) {
    if (mpParked == nullptr) return false;
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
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
    setMappingWithBothLocks(parked, size, key);
    return true;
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
    mBufferClosed = false;
    mHandBackFailed = false;
    mHandBackKept = false;
    mOffset.store(0, std::memory_order_relaxed);
}
