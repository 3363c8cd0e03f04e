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

void LogRedirect::visitStallText(StallTextVisitor visit, void* context) {
    // One holder's time with the lock is one stall: the first of its waiters to report it
    // takes the text, the others and the later report only write their report lines. A
    // later stall that finds the same mapping at the same offset (a closed buffer behind a
    // hung call, say) has nothing new to show either.
    const uint32_t stall = mLockTakings.load(std::memory_order_relaxed);
    camera_log::ScopedLock<camera_log::Mutex> dumpLock(mDumpLock);
    if (mpData == nullptr || mMappedSize < 1) return visit(StallText::kNone, nullptr, 0, context);
    int32_t offset = mOffset.load(std::memory_order_acquire);
    if (offset < 1) return visit(StallText::kNone, nullptr, 0, context);
    if (offset > mMappedSize) offset = mMappedSize;
    if (stall == mDumpedTakings ||
        (mMappingGeneration == mDumpedMapping && offset == mDumpedOffset)) {
        return visit(StallText::kDumpedBefore, nullptr, 0, context);
    }
    mDumpedTakings = stall;
    mDumpedMapping = mMappingGeneration;
    mDumpedOffset = offset;
    // mDumpLock keeps the mapping in place while the visitor reads it; the holder of mLock
    // only appends beyond the offset meanwhile.
    visit(StallText::kTaken, mpData, offset, context);
}

LogRedirect::StallText LogRedirect::takeStallText(std::string* text) {
    struct Taken {
        std::string* text;
        StallText found;
    } taken{text, StallText::kNone};
    visitStallText(
            [](StallText found, const char* data, int32_t length, void* context) {
                auto* t = static_cast<Taken*>(context);
                t->found = found;
                if (found == StallText::kTaken) t->text->assign(data, static_cast<size_t>(length));
            },
            &taken);
    return taken.found;
}

void LogRedirect::reportStall(const char* state) {
    // No allocation and no lock but mDumpLock: the report is written from the mapping
    // itself, line by line, while mDumpLock keeps it mapped.
    struct Report {
        LogRedirect* self;
        const char* state;
    } report{this, state};
    visitStallText(
            [](StallText found, const char* text, int32_t length, void* context) {
                const Report& r = *static_cast<Report*>(context);
                const int32_t owner = r.self->mLockOwnerTid.load(std::memory_order_relaxed);
                printLogAndroid(ANDROID_LOG_FATAL, nullptr,
                                "ERROR: cameralog %s, tid %d offset %d, %s", r.state, owner,
                                r.self->mOffset.load(std::memory_order_relaxed),
                                found == StallText::kDumpedBefore
                                        ? "last cached log printed to mainlog before, not again"
                                        : "print last cached log to mainlog:");
                if (found != StallText::kTaken) return;
                // The lines as splitString cuts them: at each line feed, empty pieces skipped.
                int32_t start = 0;
                for (int32_t i = 0; i <= length; ++i) {
                    if (i < length && text[i] != '\n') continue;
                    if (i > start) {
                        printLogAndroid(ANDROID_LOG_FATAL, nullptr, "%d: %.*s", owner, i - start,
                                        text + start);
                    }
                    start = i + 1;
                }
            },
            &report);
}

bool LogRedirect::tryLockCameraLog() {
    // A free lock costs no clock reading.
    if (mLock.try_lock()) return true;
    if (mLock.try_lock_until(std::chrono::steady_clock::now() + kFirstWait)) return true;
    reportStall("locked warn");
    if (mLock.try_lock_until(std::chrono::steady_clock::now() + kSecondWait)) return true;
    reportStall("locked");
    if (isDXNLogOn() >= 1) abort();
    return false;
}
