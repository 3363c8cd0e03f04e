// Host stand-in of the binder NDK service manager.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers `binder` under `instance` (a registration of the same name is replaced). Once
// the thread pool runs (android/binder_process.h) it is also served to other processes.
// EX_NONE on success, EX_ILLEGAL_ARGUMENT for a null binder or name, EX_ILLEGAL_STATE when
// it cannot be served to others (another process serves the name, or the name cannot be a
// socket name); then nothing is registered.
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);

// The service registered under `instance` in this process, or else the one that another
// process serves under it, without waiting: a strong reference that the caller owns, or
// null when nobody has that name (or it is served by a user other than this one or root).
AIBinder* AServiceManager_checkService(const char* instance);

#ifdef __cplusplus
}
#endif
