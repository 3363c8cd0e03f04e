// The camera log service's binder interface, answered from the buffer book.
#pragma once

#include <aidl/vendor/kesu/hardware/camera/cameralog/BnCameraLogSystem.h>

#include <mutex>

#include <kesu/thread_annotations.h>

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
    kesu::Mutex mUnseenMutex;
    uint64_t mUnseen GUARDED_BY(mUnseenMutex) = 0;  // refused since the last report
    // Monotonic second of the last report.
    int64_t mUnseenReported GUARDED_BY(mUnseenMutex) = 0;
};

// The service's instance name: the interface descriptor, "/", "default".
std::string serviceName();

}  // namespace cameralogd
