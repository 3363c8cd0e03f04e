// Wire form of CameraLogBuffer: bufferId, size, sequence, the descriptor array, the
// reserved array; an array is its length (-1 for none) followed by its items.
#include <aidl/vendor/kesu/hardware/camera/cameralog/CameraLogBuffer.h>

namespace aidl::vendor::kesu::hardware::camera::cameralog {

namespace {

// An array length read from the wire: at least one word per item must remain.
binder_status_t readLength(const AParcel* parcel, int32_t* length) {
    binder_status_t rc = AParcel_readInt32(parcel, length);
    if (rc != STATUS_OK) return rc;
    if (*length == -1) *length = 0;
    if (*length < 0 || *length > AParcel_getDataSize(parcel) / 4) return STATUS_BAD_VALUE;
    return STATUS_OK;
}

}  // namespace

binder_status_t CameraLogBuffer::readFromParcel(const AParcel* parcel) {
    binder_status_t rc = AParcel_readInt32(parcel, &bufferId);
    if (rc == STATUS_OK) rc = AParcel_readInt32(parcel, &size);
    if (rc == STATUS_OK) rc = AParcel_readInt32(parcel, &sequence);
    int32_t count = 0;
    if (rc == STATUS_OK) rc = readLength(parcel, &count);
    if (rc != STATUS_OK) return rc;
    std::vector<::ndk::ScopedFileDescriptor> readFds;
    for (int32_t i = 0; i < count; ++i) {
        int fd = -1;
        rc = AParcel_readParcelFileDescriptor(parcel, &fd);
        if (rc != STATUS_OK) return rc;
        readFds.emplace_back(fd);
    }
    fds = std::move(readFds);
    rc = readLength(parcel, &count);
    if (rc != STATUS_OK) return rc;
    reserved.assign(static_cast<size_t>(count), 0);
    for (int32_t& value : reserved) {
        rc = AParcel_readInt32(parcel, &value);
        if (rc != STATUS_OK) return rc;
    }
    return STATUS_OK;
}

binder_status_t CameraLogBuffer::writeToParcel(AParcel* parcel) const {
    binder_status_t rc = AParcel_writeInt32(parcel, bufferId);
    if (rc == STATUS_OK) rc = AParcel_writeInt32(parcel, size);
    if (rc == STATUS_OK) rc = AParcel_writeInt32(parcel, sequence);
    if (rc == STATUS_OK) rc = AParcel_writeInt32(parcel, static_cast<int32_t>(fds.size()));
    for (const auto& fd : fds) {
        if (rc == STATUS_OK) rc = AParcel_writeParcelFileDescriptor(parcel, fd.get());
    }
    if (rc == STATUS_OK) rc = AParcel_writeInt32(parcel, static_cast<int32_t>(reserved.size()));
    for (int32_t value : reserved) {
        if (rc == STATUS_OK) rc = AParcel_writeInt32(parcel, value);
    }
    return rc;
}

}  // namespace aidl::vendor::kesu::hardware::camera::cameralog
