// The connection to the camera log service: the lookup, the status query, the connection
// check, and the exchange of buffers (asking for one, handing one back).
#include <sys/mman.h>
#include <sys/stat.h>

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <cutils/properties.h>

#include <chrono>
#include <cstdio>

#include "LogRedirect.h"
#include "camera_log_internal.h"
#include "service_backoff.h"

using namespace camera_log;

namespace camera_log {

ServiceBackoff& serviceBackoff() {
    static ServiceBackoff backoff;
    return backoff;
}

}  // namespace camera_log

namespace {

using Clock = ServiceBackoff::Clock;

// Notes a call that began at `start` and, when it failed by waiting out its deadline,
// says so once (the calls after it are skipped for the back-off period).
void noteCall(bool answered, Clock::time_point start) {
    const Clock::time_point end = Clock::now();
    ServiceBackoff& backoff = serviceBackoff();
    backoff.noteCall(answered, end - start, end);
    if (!answered && end - start >= ServiceBackoff::kSlowFailure) {
        LogRedirect::printLogAndroid(
                ANDROID_LOG_ERROR, nullptr,
                "camera log service did not answer in %lld ms, no call for %lld ms",
                static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()),
                static_cast<long long>(backoff.periodMillis()));
    }
}

// One call to the service, or none while a back-off holds (a null status: not delivered).
template <class Call>
ndk::ScopedAStatus callService(Call&& call) {
    const Clock::time_point start = Clock::now();
    if (serviceBackoff().active(start)) return ndk::ScopedAStatus();
    ndk::ScopedAStatus status = call();
    noteCall(!notDelivered(status), start);
    return status;
}

enum class Lookup { kFound, kNotRegistered, kNoInterface, kBackingOff };

// Looks the service up without waiting and makes a proxy of its binder. The lookup's
// reference is released exactly once, right after fromBinder; the proxy holds its own.
Lookup lookUpCameraLogSystem(std::shared_ptr<LogRedirect::ICameraLogSystem>* proxy) {
    proxy->reset();
    const Clock::time_point start = Clock::now();
    if (serviceBackoff().active(start)) return Lookup::kBackingOff;
    ndk::SpAIBinder binder(AServiceManager_checkService(serviceName()));
    noteCall(binder.get() != nullptr, start);
    if (binder.get() == nullptr) return Lookup::kNotRegistered;
    *proxy = LogRedirect::ICameraLogSystem::fromBinder(binder);
    binder.set(nullptr);
    return *proxy != nullptr ? Lookup::kFound : Lookup::kNoInterface;
}

// A connection that the transport already knows to be dead (a local check, no call).
bool knownDead(const std::shared_ptr<LogRedirect::ICameraLogSystem>& proxy) {
    const ndk::SpAIBinder binder = proxy->asBinder();
    return binder.get() != nullptr && !AIBinder_isAlive(binder.get());
}

// A failed call's status in words: what the transport or the service said.
void describeFailure(const ndk::ScopedAStatus& status, char* out, size_t size) {
    if (status.get() == nullptr) {
        snprintf(out, size, "none: no answer");
        return;
    }
    const binder_exception_t exception = AStatus_getExceptionCode(status.get());
    if (exception == EX_TRANSACTION_FAILED) {
        snprintf(out, size, "%d: transaction failed", AStatus_getStatus(status.get()));
    } else if (exception == EX_SERVICE_SPECIFIC) {
        snprintf(out, size, "%d: service-specific error",
                 AStatus_getServiceSpecificError(status.get()));
    } else {
        snprintf(out, size, "%d: exception", exception);
    }
}

}  // namespace

int LogRedirect::getCameraLogProperty() {
    // "yes" and "no" decide without asking the service.
    const int control = isDXNLogOn();
    if (control >= 0) return control;

    std::shared_ptr<ICameraLogSystem> proxy;
    if (lookUpCameraLogSystem(&proxy) != Lookup::kFound) return -1;

    int32_t status = -1;
    ndk::ScopedAStatus result = callService([&] { return proxy->getCameraLogStatus(&status); });
    return callSucceeded(result) ? status : -1;
}

bool LogRedirect::checkCameraLogSystemLocked(bool probe) {
    // A dead connection is dropped here, so that a restarted service is looked up anew.
    if (mpCameraLogSystem != nullptr && knownDead(mpCameraLogSystem)) {
        mpCameraLogSystem.reset();
        if (mBufferAcquired) mHolderGone = true;
    }
    if (mpCameraLogSystem != nullptr) {
        if (!probe) return true;
    } else {
        switch (lookUpCameraLogSystem(&mpCameraLogSystem)) {
            case Lookup::kFound:
                break;
            case Lookup::kBackingOff:
                return true;
            case Lookup::kNotRegistered:
                // Nobody serves the name (a lookup that waited out its deadline backs off
                // instead, and may have met a frozen service): whoever handed out the held
                // buffer is gone.
                if (mBufferAcquired && !serviceBackoff().active(Clock::now())) mHolderGone = true;
                printLogAndroid(ANDROID_LOG_ERROR, nullptr, "remoteService null");
                return true;
            case Lookup::kNoInterface:
                printLogAndroid(ANDROID_LOG_ERROR, nullptr, "camLogService %p",
                                static_cast<void*>(mpCameraLogSystem.get()));
                return false;
        }
    }

    int32_t unused = -1;
    ICameraLogSystem* const system = mpCameraLogSystem.get();
    ndk::ScopedAStatus status = callService([&] { return system->checkCameraLogSystem(&unused); });
    if (callSucceeded(status)) return true;
    mpCameraLogSystem.reset();
    printLogAndroid(ANDROID_LOG_ERROR, nullptr, "setup failed %p",
                    static_cast<void*>(mpCameraLogSystem.get()));
    return false;
}

int LogRedirect::isDXNLogOn() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kControlProperty, value, "");
    if (propertyEquals(value, "yes")) return 1;
    if (propertyEquals(value, "no")) return 0;
    return -1;
}

bool LogRedirect::getCameraLogBufferLocked() {
    if (mpCameraLogSystem == nullptr) return false;
    // A held buffer goes back first; one that stays held (no answer) keeps its place.
    if (mBufferAcquired) {
        setCameraLogBufferFilledLocked();
        if (mBufferAcquired || mpCameraLogSystem == nullptr) return false;
    }

    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr, "getCameraLogBufferLocked CamLogSystem %p",
                    static_cast<void*>(mpCameraLogSystem.get()));
    ICameraLogSystem* const system = mpCameraLogSystem.get();
    CameraLogBuffer* const record = &mCameraLogBuffer;
    ndk::ScopedAStatus status = callService([&] { return system->getCameraLogBuffer(record); });
    if (!callSucceeded(status)) {
        // One line per episode of failed requests, the first, so that the lines that go to
        // the main log meanwhile have their reason next to them.
        if (!mBufferRequestFailing) {
            mBufferRequestFailing = true;
            char reason[96];
            describeFailure(status, reason, sizeof(reason));
            printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                            "camera log buffer request failed (status %s); lines go to the main "
                            "log until one succeeds",
                            reason);
        }
        mpCameraLogSystem.reset();
        dropParkedLocked();  // the connection is gone, and with it the chance of reuse
        return false;
    }
    mBufferRequestFailing = false;
    mBufferAcquired = true;
    mHolderGone = false;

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
            publishMappingTakingDumpLock(data, data != nullptr ? size : 0,
                                         data != nullptr ? key : FileKey());
        }
        printLogAndroid(ANDROID_LOG_VERBOSE, nullptr, "getCameraLogBufferLocked mmap %p size %d",
                        static_cast<void*>(data), size);
    } else {
        dropParkedLocked();
        publishMappingTakingDumpLock(nullptr, 0);
    }
    return data != nullptr;
}

bool LogRedirect::setCameraLogBufferFilledLocked() {
    const int32_t offset = mOffset.load(std::memory_order_relaxed);
    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr,
                    "setCameraLogBufferFilledLocked offset %d data %p size %d", offset,
                    static_cast<void*>(mpData), mCameraLogBuffer.size);
    if (!mBufferAcquired) return true;
    // Without a connection, or while calls back off, the buffer stays held and mapped, its
    // text intact: it goes back over the next connection (a restarted service takes back
    // what an earlier one handed out).
    if (mpCameraLogSystem == nullptr || serviceBackoff().active(Clock::now())) return false;
    // A connection known to be dead reaches no one: dropped without a call, as at a re-check.
    if (knownDead(mpCameraLogSystem)) {
        mpCameraLogSystem.reset();
        mHolderGone = true;
        return false;
    }

    if (mpData != nullptr && offset >= 0 && offset < mMappedSize) mpData[offset] = '\0';
    const bool offeredBefore = mHandBackFailed;
    ICameraLogSystem* const system = mpCameraLogSystem.get();
    const CameraLogBuffer* const record = &mCameraLogBuffer;
    ndk::ScopedAStatus status =
            callService([&] { return system->setCameraLogBufferFilled(*record); });
    const bool accepted = callSucceeded(status);
    if (!accepted && keptByService(status)) {
        // The service holds its text and saves it once it can: the buffer takes no more
        // lines and is offered again at the next re-check. The connection is dropped as
        // after any failed call, so that the messages until then go to the main log without
        // the lock. Its text never goes to the main log, where it would stand twice.
        mpCameraLogSystem.reset();
        mHandBackKept = true;
        mHolderGone = false;
        closeBufferLocked();
        return false;
    }
    mHandBackKept = false;
    if (!accepted && notDelivered(status)) {
        // The request may have reached the service that answers the name now, which may
        // hold the buffer from now on, even when the transport then calls the connection
        // dead (a reply lost after the service saved the buffer looks the same).
        mHolderGone = false;
        if (!offeredBefore) {
            // The service may never have seen it, or saved it and its answer was lost: the
            // buffer takes no more lines (they would be lost when the service zeroes it) and
            // is offered once more over the next connection.
            mpCameraLogSystem.reset();
            mHandBackFailed = true;
            closeBufferLocked();
            return false;
        }
        // Offered twice without an answer: given up, and a fresh buffer follows over the
        // same connection. Its text is not written to the main log: the service keeps a
        // buffer that its holder gave up and saves it when the holder asks for its next
        // buffer or ends, so a copy in the main log would stand twice.
        printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                        "camera log buffer %d not taken back, left to the service",
                        mCameraLogBuffer.bufferId);
    } else if (!accepted) {
        // Refused: this service does not take the buffer, now or later. A refusal of the
        // second offer, after a first one that may have reached a service still there, may
        // mean that it took the first and its answer was lost: its text is saved. Any other
        // refusal leaves the text to no one: it goes to the main log.
        if (!offeredBefore || mHolderGone) writeHeldTextToMainLogLocked();
        if (!offeredBefore) mpCameraLogSystem.reset();
    }
    // The service reads the text through its own mapping; ours goes only now, so that a
    // buffer that did not reach the service is still whole. An accepted buffer may come
    // back: its mapping is parked. Any other will not: unmapped. The descriptors go either
    // way: a parked mapping keeps its memory file by itself.
    if (accepted) {
        parkMappingLocked();
    } else {
        unmapLocked();
    }
    mCameraLogBuffer.size = 0;
    mCameraLogBuffer.fds.clear();
    mBufferAcquired = false;
    mHandBackFailed = false;
    mHolderGone = false;
    return accepted;
}
