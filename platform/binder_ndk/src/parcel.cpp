// Parcels: little-endian 32-bit words and owned descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include <android/binder_parcel.h>

#include "binder_internal.h"

// Stores a parcel as a byte vector plus a descriptor list, and turns integers, descriptors and
// statuses into 32-bit words and back. Writes append at the end while reads start at readPos and
// advance it, so values must be read in the order they were written. Descriptors and status
// headers go through the integer functions, which hold the byte order and the bounds check. The
// parcel keeps duplicates of descriptors and closes them when destroyed, so a caller still owns
// what it passed in.
AParcel::~AParcel() {
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

namespace kesu::binder {

// Expects an empty `to`: copies are appended to its list, and the indexes in the copied data match
// only if they start at slot 0. After a failure, `to` keeps the duplicates made so far and its
// destructor closes them.
bool copyParcel(const AParcel& from, AParcel* to) {
    to->data = from.data;
    to->readPos = 0;
    for (int fd : from.fds) {
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return false;
        to->fds.push_back(copy);
    }
    return true;
}

}  // namespace kesu::binder

extern "C" {

void AParcel_delete(AParcel* parcel) {
    delete parcel;
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
    return parcel != nullptr ? static_cast<int32_t>(parcel->data.size()) : 0;
}

int32_t AParcel_getDataPosition(const AParcel* parcel) {
    return parcel != nullptr ? static_cast<int32_t>(parcel->readPos) : 0;
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    uint32_t u = static_cast<uint32_t>(value);
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first on any host: 0x01020304 is stored as 04 03 02 01.
        bytes[i] = static_cast<uint8_t>(u >> (8 * i));
    }
    // A failed allocation is an error answer, as on the device, not an exception.
    try {
        parcel->data.insert(parcel->data.end(), bytes, bytes + 4);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_OK;
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    // The first test keeps the unsigned subtraction from wrapping. With 10 bytes and readPos 8,
    // only 2 remain, so the read fails and the position stays put.
    if (parcel->readPos > parcel->data.size() || parcel->data.size() - parcel->readPos < 4) {
        return STATUS_NOT_ENOUGH_DATA;
    }
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        u |= static_cast<uint32_t>(parcel->data[parcel->readPos + i]) << (8 * i);
    }
    parcel->readPos += 4;
    *value = static_cast<int32_t>(u);
    return STATUS_OK;
}

binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (fd < 0) return AParcel_writeInt32(parcel, -1);
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return STATUS_BAD_VALUE;
    try {
        parcel->fds.push_back(copy);
    } catch (const std::bad_alloc&) {
        // The list did not take the copy, so the destructor would never close it.
        close(copy);
        return STATUS_NO_MEMORY;
    }
    // The copy is already in the list, so the first descriptor gets index 0.
    return AParcel_writeInt32(parcel, static_cast<int32_t>(parcel->fds.size() - 1));
}

binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd) {
    if (fd == nullptr) return STATUS_UNEXPECTED_NULL;
    *fd = -1;
    int32_t index = -1;
    binder_status_t status = AParcel_readInt32(parcel, &index);
    if (status != STATUS_OK) return status;
    if (index == -1) return STATUS_OK;
    // The index comes from the data, so it is checked before use: with two descriptors, 2 and -2
    // are both refused.
    if (index < 0 || static_cast<size_t>(index) >= parcel->fds.size()) return STATUS_BAD_VALUE;
    int copy = fcntl(parcel->fds[index], F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return STATUS_NO_MEMORY;
    *fd = copy;
    return STATUS_OK;
}

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    binder_status_t rc = AParcel_writeInt32(parcel, status->exception);
    if (rc == STATUS_OK && status->exception == EX_SERVICE_SPECIFIC) {
        rc = AParcel_writeInt32(parcel, status->serviceSpecific);
    } else if (rc == STATUS_OK && status->exception == EX_TRANSACTION_FAILED) {
        rc = AParcel_writeInt32(parcel, status->status);
    }
    return rc;
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (status == nullptr) return STATUS_UNEXPECTED_NULL;
    *status = nullptr;
    int32_t exception = 0;
    binder_status_t rc = AParcel_readInt32(parcel, &exception);
    if (rc != STATUS_OK) return rc;
    if (exception == EX_SERVICE_SPECIFIC) {
        int32_t code = 0;
        rc = AParcel_readInt32(parcel, &code);
        if (rc != STATUS_OK) return rc;
        *status = AStatus_fromServiceSpecificError(code);
    } else if (exception == EX_TRANSACTION_FAILED) {
        int32_t code = 0;
        rc = AParcel_readInt32(parcel, &code);
        if (rc != STATUS_OK) return rc;
        *status = AStatus_fromStatus(code == STATUS_OK ? STATUS_FAILED_TRANSACTION : code);
    } else {
        *status = AStatus_fromExceptionCode(exception);
    }
    return *status != nullptr ? STATUS_OK : STATUS_NO_MEMORY;
}

}  // extern "C"
