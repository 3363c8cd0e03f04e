// Host stand-in of the binder NDK parcel API: the data of one transaction.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

void AParcel_delete(AParcel* parcel);
int32_t AParcel_getDataSize(const AParcel* parcel);
// The read position: the number of bytes read so far.
int32_t AParcel_getDataPosition(const AParcel* parcel);

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);

// Writes a descriptor (the parcel keeps a duplicate of it; -1 writes a null one).
binder_status_t AParcel_writeParcelFileDescriptor(AParcel* parcel, int fd);
// Reads a descriptor: *fd is a new descriptor that the caller owns, or -1 for a null one.
binder_status_t AParcel_readParcelFileDescriptor(const AParcel* parcel, int* fd);

// The status that leads every reply.
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

#ifdef __cplusplus
}
#endif
