// The camera log service's binder interface, answered from the buffer book.
#pragma once

#include <aidl/vendor/kesu/hardware/camera/cameralog/BnCameraLogSystem.h>

#include <mutex>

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
    // True (reported) when the caller's pid is not visible here (0): another pid namespace.
    bool refuseUnseen();

    const int32_t mStatus;
    BufferBook* const mBook;
    std::mutex mUnseenMutex;      // guards the two below
    uint64_t mUnseen = 0;         // refused since the last report
    int64_t mUnseenReported = 0;  // monotonic second of the last report
};

// The service's instance name: the interface descriptor, "/", "default".
std::string serviceName();

}  // namespace cameralogd
