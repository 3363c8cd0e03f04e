#include "camera_log_system.h"

#include <android/binder_ibinder.h>
#include <kesu/binder_host.h>

namespace cameralogd {

namespace {

// The caller of the transaction being served, known by the connection's credentials.
Caller caller() {
    return Caller{AIBinder_getCallingPid(), kesu_binder_getCallingPidfd};
}

::ndk::ScopedAStatus statusFor(Refusal refusal) {
    switch (refusal) {
        case Refusal::kNone:
            return ::ndk::ScopedAStatus::ok();
        case Refusal::kNotHeld:
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                      "no such buffer");
        case Refusal::kNotHolder:
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(
                    EX_SECURITY, "the buffer was handed to another process");
        case Refusal::kAtLimit:
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(
                    EX_ILLEGAL_STATE, "this process holds as many buffers as it may");
        case Refusal::kNoBuffer:
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE,
                                                                      "no buffer can be made");
        case Refusal::kStopped:
            return ::ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE,
                                                                      "the service is stopping");
    }
    return ::ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
}

}  // namespace

std::string serviceName() {
    using ::aidl::vendor::kesu::hardware::camera::cameralog::ICameraLogSystem;
    return std::string(ICameraLogSystem::descriptor) + "/default";
}

::ndk::ScopedAStatus CameraLogSystem::getCameraLogStatus(int32_t* _aidl_return) {
    *_aidl_return = mStatus;
    return ::ndk::ScopedAStatus::ok();
}

::ndk::ScopedAStatus CameraLogSystem::getCameraLogBuffer(CameraLogBuffer* _aidl_return) {
    return statusFor(mBook->handOut(caller(), _aidl_return));
}

::ndk::ScopedAStatus CameraLogSystem::setCameraLogBufferFilled(const CameraLogBuffer& buffer) {
    // Only the id counts: the size and descriptors that come back are the caller's word,
    // and the text is read from the service's own mapping.
    return statusFor(mBook->takeBack(caller(), buffer.bufferId));
}

::ndk::ScopedAStatus CameraLogSystem::checkCameraLogSystem(int32_t* _aidl_return) {
    *_aidl_return = 0;
    return ::ndk::ScopedAStatus::ok();
}

}  // namespace cameralogd
