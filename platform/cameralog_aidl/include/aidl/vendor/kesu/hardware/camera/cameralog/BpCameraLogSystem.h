// Proxy side of the camera log service's interface: each call becomes one transaction.
#pragma once

#include <android/binder_interface_utils.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

namespace aidl::vendor::kesu::hardware::camera::cameralog {

// Keeps no state of its own: each operation hands the binder from the constructor, fetched again
// with asBinder(), to one shared transaction helper, and the output argument is filled from the
// reply only after the service has reported success.
class BpCameraLogSystem : public ::ndk::BpCInterface<ICameraLogSystem> {
  public:
    explicit BpCameraLogSystem(const ::ndk::SpAIBinder& binder);
    ~BpCameraLogSystem() override = default;

    ::ndk::ScopedAStatus getCameraLogStatus(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus getCameraLogBuffer(CameraLogBuffer* _aidl_return) override;
    ::ndk::ScopedAStatus setCameraLogBufferFilled(const CameraLogBuffer& buffer) override;
    ::ndk::ScopedAStatus checkCameraLogSystem(int32_t* _aidl_return) override;
};

}  // namespace aidl::vendor::kesu::hardware::camera::cameralog
