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
    return queryCameraLogStatus(nullptr);
}

int LogRedirect::queryCameraLogStatus(std::shared_ptr<ICameraLogSystem>* answered) {
    if (answered != nullptr) answered->reset();
    // "yes" and "no" decide without asking the service.
    const int control = isDXNLogOn();
    if (control >= 0) return control;

    std::shared_ptr<ICameraLogSystem> proxy;
    if (lookUpCameraLogSystem(&proxy) != Lookup::kFound) return -1;

    int32_t status = -1;
    ndk::ScopedAStatus result = callService([&] { return proxy->getCameraLogStatus(&status); });
    if (!callSucceeded(result)) return -1;
    if (answered != nullptr) *answered = std::move(proxy);
    return status;
}

void LogRedirect::adoptAnsweredConnectionLocked(std::shared_ptr<ICameraLogSystem> answered) {
    if (answered == nullptr || mpCameraLogSystem != nullptr || knownDead(answered)) return;
    // The call it answered is its probe: a fresh probe would be one more round trip for
    // the same answer.
    mpCameraLogSystem = std::move(answered);
}

bool LogRedirect::checkCameraLogSystemLocked(bool probe) {
    // A dead connection is dropped here, so that a restarted service is looked up anew.
    if (mpCameraLogSystem != nullptr && knownDead(mpCameraLogSystem)) dropDeadConnectionLocked();
    if (mpCameraLogSystem != nullptr) {
        if (!probe) {
            offerOrphanLocked();
            return true;
        }
    } else {
        switch (lookUpCameraLogSystem(&mpCameraLogSystem)) {
            case Lookup::kFound:
                break;
            case Lookup::kBackingOff:
                return true;
            case Lookup::kNotRegistered:
                // Nobody serves the name (a lookup that waited out its deadline backs off
                // instead, and may have met a frozen service): whoever holds the held
                // buffer's text is gone.
                if (!serviceBackoff().active(Clock::now())) mHeld.holderGone();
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
    if (callSucceeded(status)) {
        offerOrphanLocked();
        return true;
    }
    mpCameraLogSystem.reset();
    printLogAndroid(ANDROID_LOG_ERROR, nullptr, "setup failed %p",
                    static_cast<void*>(mpCameraLogSystem.get()));
    return false;
}

void LogRedirect::dropDeadConnectionLocked() {
    // Death is for good: remembered, since a later local check may no longer tell.
    if (mHeld.heldBy(mpCameraLogSystem.get())) mHeld.holderGone();
    mpCameraLogSystem.reset();
    // Its buffers never come back: their parked mappings would only pin its memory.
    dropParkedLocked();
}

void LogRedirect::offerOrphanLocked() {
    if (mpCameraLogSystem == nullptr || mHeld.owner() != camera_log::HeldBuffer::Owner::kLibrary)
        return;
    // The holder's own connection, dead or alive, reaches no one who would take it.
    if (mHeld.heldBy(mpCameraLogSystem.get())) return;
    setCameraLogBufferFilledLocked();
}

int LogRedirect::isDXNLogOn() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kControlProperty, value, "");
    if (propertyEquals(value, "yes")) return 1;
    if (propertyEquals(value, "no")) return 0;
    return -1;
}

bool LogRedirect::getCameraLogBufferLocked() {
    // An exiting process asks for nothing more: its messages go to the main log.
    if (mpCameraLogSystem == nullptr || mProcessEnding) return false;
    // A held buffer goes back first; one that stays held keeps its place. A refused one is
    // copied and forgotten, and a fresh one follows over the same connection.
    if (mBufferAcquired) {
        setCameraLogBufferFilledLocked();
        if (mBufferAcquired || mpCameraLogSystem == nullptr) return false;
    }
    // A hand-back that missed its deadline starts a back-off: no request either.
    if (serviceBackoff().active(Clock::now())) return false;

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
    mHeld.handedOut(mpCameraLogSystem);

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
            data = mappedDataLocked();
        } else {
            // A file written before has its pages in place: MAP_POPULATE maps them all here
            // at once, cheaper than a fault per page under the lock line by line. Any other
            // file's pages are faulted in by the lines that first write them (see
            // mWrittenFiles).
            const int populate = wroteFileLocked(key) ? MAP_POPULATE : 0;
            void* mapped = tooShort ? MAP_FAILED
                                    : mmap(nullptr, static_cast<size_t>(size),
                                           PROT_READ | PROT_WRITE, MAP_SHARED | populate, fd, 0);
            if (mapped == nullptr || mapped == MAP_FAILED) {
                printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                                "getCameraLogBufferLocked mmap failed %p size %d",
                                static_cast<void*>(data), size);
            } else {
                data = static_cast<char*>(mapped);
            }
            publishMappingTakingDumpLock(data, data != nullptr ? size : 0,
                                         data != nullptr ? key : FileKey());
            mMappedPopulated = data != nullptr && populate != 0;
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
    char* const data = mappedDataLocked();
    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr,
                    "setCameraLogBufferFilledLocked offset %d data %p size %d", offset,
                    static_cast<void*>(data), mCameraLogBuffer.size);
    if (!mBufferAcquired) return true;
    // Without a connection, or while calls back off, the buffer stays as it is, its text
    // intact: it is offered over the next connection.
    if (mpCameraLogSystem == nullptr || serviceBackoff().active(Clock::now())) return false;
    // A connection known to be dead reaches no one: dropped without a call, as at a re-check.
    if (knownDead(mpCameraLogSystem)) {
        dropDeadConnectionLocked();
        return false;
    }

    if (data != nullptr && offset >= 0 && offset < mappedSizeLocked()) data[offset] = '\0';
    const bool offeredBefore = mHeld.state() == camera_log::HeldBuffer::State::kUnanswered;
    // No more lines from here on, whatever the answer: the service may read it now.
    closeBufferLocked();
    ICameraLogSystem* const system = mpCameraLogSystem.get();
    const CameraLogBuffer* const record = &mCameraLogBuffer;
    ndk::ScopedAStatus status =
            callService([&] { return system->setCameraLogBufferFilled(*record); });
    if (callSucceeded(status)) {
        // Taken: the service owns the text. The mapping is parked, since the service
        // often hands the same memory out again; the descriptors go. A buffer that another
        // service handed out (one that died, its successor now taking the text) never
        // comes back: its mapping goes, so that it pins none of that memory.
        if (mHeld.heldBy(mpCameraLogSystem.get())) {
            parkMappingLocked();
        } else {
            unmapLocked();
        }
        mCameraLogBuffer.size = 0;
        mCameraLogBuffer.fds.clear();
        mBufferAcquired = false;
        mHeld.released();
        return true;
    }
    if (notSavedYet(status)) {
        // Not taken, and kept by this service while it lives: offered again at the next
        // re-check. The connection is dropped as after any failed call, so that the
        // messages until then go to the main log without the lock.
        mHeld.keptBy(mpCameraLogSystem);
        mpCameraLogSystem.reset();
        return false;
    }
    if (notDelivered(status) && !offeredBefore) {
        // The service may never have seen it, or took it and its answer was lost: the text
        // is the library's, takes no more lines (the service may zero it), and is offered
        // once more over the next connection.
        mHeld.unanswered();
        mpCameraLogSystem.reset();
        return false;
    }
    // Refused (this service does not take it, now or later), or offered twice without an
    // answer: no service will take the text from the library, which writes it to the main
    // log. A service that took it after all (its answer lost) has the copy's lines too: the
    // frame tells them apart. A refusing service is there: a fresh buffer may follow over
    // the same connection; a silent one is dropped.
    if (notDelivered(status)) {
        printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                        "camera log buffer %d offered twice without an answer",
                        mCameraLogBuffer.bufferId);
        mpCameraLogSystem.reset();
    }
    copyAndForgetHeldLocked();
    return false;
}
