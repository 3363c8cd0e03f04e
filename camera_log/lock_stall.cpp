// A stalled lock: the record path's timed waits, the report and the dump of the cached
// text to the main log.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <android/log.h>

#include "LogRedirect.h"
#include "camera_log_internal.h"

using namespace camera_log;

namespace {

constexpr std::chrono::nanoseconds kFirstWait{3'000'000'000};
constexpr std::chrono::nanoseconds kSecondWait{60'000'000'000};

}  // namespace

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
        camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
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

void LogRedirect::dumpCachedLogOncePerStall() {
    // One holder's time with the lock is one stall: the first of its waiters to report it
    // dumps, the others and the later report only write their report lines.
    const uint32_t stall = mLockTakings.load(std::memory_order_relaxed);
    if (mDumpedTakings.exchange(stall, std::memory_order_relaxed) != stall) dumpCachedLog();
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
    dumpCachedLogOncePerStall();

    if (mLock.try_lock_until(std::chrono::steady_clock::now() + kSecondWait)) return true;
    printLogAndroid(ANDROID_LOG_FATAL, nullptr,
                    "ERROR: cameralog locked, tid %d offset %d, print last cached log to mainlog:",
                    mLockOwnerTid.load(std::memory_order_relaxed),
                    mOffset.load(std::memory_order_relaxed));
    dumpCachedLogOncePerStall();
    if (isDXNLogOn() >= 1) abort();
    return false;
}
