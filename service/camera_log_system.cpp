#include "camera_log_system.h"

#include <time.h>

#include <new>

#include <android/binder_ibinder.h>
#include <kesu/binder_host.h>

#include "event_log.h"

namespace cameralogd {

namespace {

// The caller of the transaction being served, known by the connection's credentials.
Caller caller() {
    return Caller{AIBinder_getCallingPid(), kesu_binder_getCallingPidfd};
}

::ndk::ScopedAStatus statusFor(Refusal refusal, const std::string& why = std::string()) {
    switch (refusal) {
        case Refusal::kNone:
            return ::ndk::ScopedAStatus::ok();
        case Refusal::kNotHeld:
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(
                    EX_ILLEGAL_ARGUMENT, why.empty() ? "no such buffer" : why.c_str());
        case Refusal::kNotHolder:
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(
                    EX_SECURITY, "the buffer was handed to another process");
        case Refusal::kNoBuffer:
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE,
                                                                      "no buffer can be made");
        case Refusal::kNotSaved:
            // The one answer after which the library keeps the buffer and offers it again:
            // a service-specific error, so that it is never taken for a call that did not
            // arrive (after which the library would write the text to the main log too).
            return ::ndk::ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(
                    ::aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem::
                            ERROR_NOT_SAVED_YET,
                    "not saved yet: offer the buffer again"));
        case Refusal::kStopped:
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE,
                                                                      "the service is stopping");
    }
    return ::ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
}

constexpr char kUnseenPid[] =
        "the service cannot see this process's pid: run it in the camera processes' pid "
        "namespace";

}  // namespace

bool CameraLogSystem::refuseUnseen() {
    if (AIBinder_getCallingPid() > 0) return false;
    // Text of a caller without a pid cannot be told from another's: refused, and said at
    // most once every few seconds.
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    kesu::MutexLock lock(mUnseenMutex);
    ++mUnseen;
    if (mUnseenReported == 0 || now.tv_sec - mUnseenReported >= 10) {
        logEvent(
                "refused %llu call(s) from a process whose pid this service cannot see (uid %d): "
                "it must run in the camera processes' pid namespace",
                static_cast<unsigned long long>(mUnseen),
                static_cast<int>(AIBinder_getCallingUid()));
        mUnseen = 0;
        mUnseenReported = now.tv_sec;
    }
    return true;
}

std::string serviceName() {
    using ::aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem;
    return std::string(ICameraLogSystem::descriptor) + "/default";
}

::ndk::ScopedAStatus CameraLogSystem::getCameraLogStatus(int32_t* _aidl_return) {
    if (refuseUnseen()) {
        return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, kUnseenPid);
    }
    *_aidl_return = mStatus;
    return ::ndk::ScopedAStatus::ok();
}

::ndk::ScopedAStatus CameraLogSystem::getCameraLogBuffer(CameraLogBuffer* _aidl_return) {
    if (refuseUnseen()) {
        return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, kUnseenPid);
    }
    try {
        return statusFor(mBook->handOut(caller(), _aidl_return));
    } catch (const std::bad_alloc&) {
        // Memory ran short: no buffer, and the library logs to the main log meanwhile.
        _aidl_return->fds.clear();
        return statusFor(Refusal::kNoBuffer);
    }
}

::ndk::ScopedAStatus CameraLogSystem::setCameraLogBufferFilled(const CameraLogBuffer& buffer) {
    if (refuseUnseen()) {
        return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, kUnseenPid);
    }
    // For a buffer of this run only the id counts: the size and descriptors that come back
    // are the caller's word, and the text is read from the service's own mapping. The
    // descriptor is used only for a buffer of an earlier run, after checking it.
    std::string why;
    try {
        const Refusal refusal = mBook->takeBack(caller(), buffer, &why);
        return statusFor(refusal, why);
    } catch (const std::bad_alloc&) {
        // Memory ran short before its save was queued: the holder keeps it and offers it
        // again.
        return statusFor(Refusal::kNotSaved);
    }
}

::ndk::ScopedAStatus CameraLogSystem::checkCameraLogSystem(int32_t* _aidl_return) {
    if (refuseUnseen()) {
        return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, kUnseenPid);
    }
    *_aidl_return = 0;
    return ::ndk::ScopedAStatus::ok();
}

}  // namespace cameralogd
