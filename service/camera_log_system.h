// The camera log service's binder interface, answered from the buffer book.
#pragma once

#include <aidl/vendor/kesu/hardware/camera/cameralog/BnCameraLogSystem.h>

#include "buffer_book.h"

namespace cameralogd {

class CameraLogSystem
    : public ::aidl::vendor::kesu::hardware::camera::cameralog::BnCameraLogSystem {
  public:
    CameraLogSystem(int32_t status, BufferBook* book) : mStatus(status), mBook(book) {}

    ::ndk::ScopedAStatus getCameraLogStatus(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus getCameraLogBuffer(CameraLogBuffer* _aidl_return) override;
    ::ndk::ScopedAStatus setCameraLogBufferFilled(const CameraLogBuffer& buffer) override;
    ::ndk::ScopedAStatus checkCameraLogSystem(int32_t* _aidl_return) override;

  private:
    const int32_t mStatus;
    BufferBook* const mBook;
};

// The service's instance name: the interface descriptor, "/", "default".
std::string serviceName();

}  // namespace cameralogd
