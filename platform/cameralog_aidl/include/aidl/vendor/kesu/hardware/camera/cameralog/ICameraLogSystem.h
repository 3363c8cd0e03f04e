// The camera log service's interface (NDK backend).
#pragma once

#include <cstdint>
#include <memory>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/CameraLogBuffer.h>

namespace aidl::vendor::kesu::hardware::camera::cameralog {

class ICameraLogSystem : public ::ndk::ICInterface {
  public:
    static const char* descriptor;

    // The service-specific error of setCameraLogBufferFilled: not taken back, not saved yet.
    enum : int32_t { ERROR_NOT_SAVED_YET = 1 };

    enum : transaction_code_t {
        TRANSACTION_getCameraLogStatus = FIRST_CALL_TRANSACTION + 0,
        TRANSACTION_getCameraLogBuffer = FIRST_CALL_TRANSACTION + 1,
        TRANSACTION_setCameraLogBufferFilled = FIRST_CALL_TRANSACTION + 2,
        TRANSACTION_checkCameraLogSystem = FIRST_CALL_TRANSACTION + 3,
    };

    // The interface behind `binder`: the implementation itself for a binder of this
    // process, a proxy for a remote one, empty when the binder lacks the interface.
    static std::shared_ptr<ICameraLogSystem> fromBinder(const ::ndk::SpAIBinder& binder);

    virtual ::ndk::ScopedAStatus getCameraLogStatus(int32_t* _aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getCameraLogBuffer(CameraLogBuffer* _aidl_return) = 0;
    virtual ::ndk::ScopedAStatus setCameraLogBufferFilled(const CameraLogBuffer& buffer) = 0;
    virtual ::ndk::ScopedAStatus checkCameraLogSystem(int32_t* _aidl_return) = 0;
};

}  // namespace aidl::vendor::kesu::hardware::camera::cameralog
