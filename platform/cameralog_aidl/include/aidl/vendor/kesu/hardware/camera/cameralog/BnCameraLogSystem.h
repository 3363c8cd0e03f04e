// Service side of the camera log service's interface: derive from it and implement the
// operations; asBinder() gives the binder to register.
#pragma once

#include <android/binder_interface_utils.h>

#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

namespace aidl::vendor::kesu::hardware::camera::cameralog {

class BnCameraLogSystem : public ::ndk::BnCInterface<ICameraLogSystem> {
  public:
    BnCameraLogSystem() = default;
    ~BnCameraLogSystem() override = default;

  protected:
    ::ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::kesu::hardware::camera::cameralog
