// The mapping of the held buffer: published under mDumpLock for the stall dump, parked
// inaccessible after a hand-back for reuse, and forgotten.
#include <sys/mman.h>

#include <mutex>
#include <new>

#include "LogRedirect.h"
#include "camera_log_internal.h"

using namespace camera_log;

namespace {

// MADV_POPULATE_WRITE (Linux 5.14), by its number where the C library's headers lack it.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

}  // namespace

void LogRedirect::setMappingWithBothLocks(char* data, int32_t size, const FileKey& key) {
    mpData = data;
    mMappedSize = size;
    mMappedKey = key;
    mMappedPopulated = false;
    ++mMappingGeneration;
    mOffset.store(0, std::memory_order_relaxed);
    mBufferMapped.store(data != nullptr && mHeld.takesLines(), std::memory_order_relaxed);
}

void LogRedirect::publishMappingTakingDumpLock(char* data, int32_t size, const FileKey& key) {
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
    setMappingWithBothLocks(data, size, key);
}

void LogRedirect::publishMappingTakingDumpLock(char* data, int32_t size) {
    publishMappingTakingDumpLock(data, size, FileKey());
}

void LogRedirect::unmapLocked() {
    if (mappedDataLocked() == nullptr) return;
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
    munmap(mpData, static_cast<size_t>(mMappedSize));
    mpData = nullptr;
    mMappedSize = 0;
    mMappedKey = FileKey();
    mBufferMapped.store(false, std::memory_order_relaxed);
}

void LogRedirect::closeBufferLocked() {
    mHeld.close();
    mBufferMapped.store(false, std::memory_order_relaxed);
}

bool LogRedirect::wroteFileLocked(const FileKey& key) const {
    if (!key.known) return false;
    for (const FileKey& written : mWrittenFiles) {
        if (written.known && written.dev == key.dev && written.ino == key.ino) return true;
    }
    return false;
}

void LogRedirect::noteWrittenFileLocked(const FileKey& key) {
    if (!key.known || wroteFileLocked(key)) return;
    mWrittenFiles[mNextWrittenFile] = key;
    mNextWrittenFile = (mNextWrittenFile + 1) % kWrittenFiles;
}

void LogRedirect::parkMappingLocked() {
    if (mappedDataLocked() == nullptr) return;
    noteWrittenFileLocked(mMappedKey);
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
    const auto size = static_cast<size_t>(mMappedSize);
    // Inaccessible while the service owns the buffer: a stray write faults here instead of
    // landing in text the service is saving or has zeroed for the next holder.
    if (mMappedKey.known && mprotect(mpData, size, PROT_NONE) == 0) {
        ParkedMapping& oldest = mParked[kParkedMappings - 1];
        if (oldest.data != nullptr) munmap(oldest.data, static_cast<size_t>(oldest.size));
        for (int i = kParkedMappings - 1; i > 0; --i)
            mParked[i] = mParked[i - 1];
        mParked[0] = ParkedMapping{mpData, mMappedSize, mMappedKey, mMappedPopulated};
    } else {
        munmap(mpData, size);
    }
    mpData = nullptr;
    mMappedSize = 0;
    mMappedKey = FileKey();
    mBufferMapped.store(false, std::memory_order_relaxed);
}

void LogRedirect::dropParkedLocked() {
    if (mParked[0].data == nullptr) return;
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
    for (ParkedMapping& parked : mParked) {
        if (parked.data != nullptr) munmap(parked.data, static_cast<size_t>(parked.size));
        parked = ParkedMapping();
    }
}

bool LogRedirect::reuseParkedLocked(const FileKey& key, int32_t size) {
    if (!key.known) return false;
    int found = 0;
    while (found < kParkedMappings &&
           (mParked[found].data == nullptr || mParked[found].key.dev != key.dev ||
            mParked[found].key.ino != key.ino))
        ++found;
    if (found == kParkedMappings) return false;
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
    const ParkedMapping parked = mParked[found];
    for (int i = found; i + 1 < kParkedMappings; ++i)
        mParked[i] = mParked[i + 1];
    mParked[kParkedMappings - 1] = ParkedMapping();
    const auto length = static_cast<size_t>(parked.size);
    // The mapping holds the file open, so no other file can have its identity meanwhile.
    // Pages the service gave back (a hole punched to zero it) would fault in under the
    // lock, line by line: such a buffer is mapped afresh and populated instead. A mapping
    // made without populating gets the pages its lines did not touch now; a kernel without
    // MADV_POPULATE_WRITE maps the file afresh, populated.
    unsigned char resident = 0;
    if (parked.size != size || mincore(parked.data, 1, &resident) != 0 || (resident & 1) == 0 ||
        mprotect(parked.data, length, PROT_READ | PROT_WRITE) != 0 ||
        (!parked.populated && madvise(parked.data, length, kPopulateWrite) != 0)) {
        munmap(parked.data, length);
        return false;
    }
    setMappingWithBothLocks(parked.data, size, key);
    mMappedPopulated = true;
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
    mHeld.released();
    mOffset.store(0, std::memory_order_relaxed);
}
