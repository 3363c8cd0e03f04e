// Wire form of CameraLogBuffer: bufferId, size, sequence, the descriptor array, the
// reserved array; an array is its length (-1 for none) followed by its items.
#include <aidl/vendor/kesu/hardware/camera/cameralog/CameraLogBuffer.h>

namespace aidl::vendor::kesu::hardware::camera::cameralog {

namespace {

// An array length read from the wire: at least one word per item must remain unread.
binder_status_t readLength(const AParcel* parcel, int32_t* length) {
    binder_status_t rc = AParcel_readInt32(parcel, length);
    if (rc != STATUS_OK) return rc;
    if (*length == -1) *length = 0;
    const int32_t remaining = AParcel_getDataSize(parcel) - AParcel_getDataPosition(parcel);
    if (*length < 0 || *length > remaining / 4) return STATUS_BAD_VALUE;
    return STATUS_OK;
}

}  // namespace

// Reads into a fresh record and takes it over only when all of it was read, so that a
// broken record leaves this one as it was.
binder_status_t CameraLogBuffer::readFromParcel(const AParcel* parcel) {
    CameraLogBuffer read;
    binder_status_t rc = AParcel_readInt32(parcel, &read.bufferId);
    if (rc == STATUS_OK) rc = AParcel_readInt32(parcel, &read.size);
    if (rc == STATUS_OK) rc = AParcel_readInt32(parcel, &read.sequence);
    int32_t count = 0;
    if (rc == STATUS_OK) rc = readLength(parcel, &count);
    for (int32_t i = 0; rc == STATUS_OK && i < count; ++i) {
        int fd = -1;
        rc = AParcel_readParcelFileDescriptor(parcel, &fd);
        if (rc == STATUS_OK) read.fds.emplace_back(fd);
    }
    if (rc == STATUS_OK) rc = readLength(parcel, &count);
    if (rc == STATUS_OK) read.reserved.assign(static_cast<size_t>(count), 0);
    for (size_t i = 0; rc == STATUS_OK && i < read.reserved.size(); ++i) {
        rc = AParcel_readInt32(parcel, &read.reserved[i]);
    }
    if (rc == STATUS_OK) *this = std::move(read);
    return rc;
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
