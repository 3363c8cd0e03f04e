// The camera log buffer record of the camera log service's interface (NDK backend).
#pragma once

#include <cstdint>
#include <vector>

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

namespace aidl::vendor::kesu::hardware::camera::cameralog {

// Describes one shared buffer. The record owns its descriptors: they are closed when the
// record is overwritten or destroyed.
class CameraLogBuffer {
  public:
    int32_t bufferId = 0;
    int32_t size = 0;
    int32_t sequence = 0;
    std::vector<::ndk::ScopedFileDescriptor> fds;
    std::vector<int32_t> reserved;

    binder_status_t readFromParcel(const AParcel* parcel);
    binder_status_t writeToParcel(AParcel* parcel) const;
};

}  // namespace aidl::vendor::kesu::hardware::camera::cameralog
