// Host stand-in of the binder NDK service manager.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers `binder` under `instance` (a registration of the same name is replaced).
// EX_NONE on success, EX_ILLEGAL_ARGUMENT for a null binder or name.
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);

// The service registered under `instance`, without waiting: a strong reference that the
// caller owns, or null when nothing is registered under that name.
AIBinder* AServiceManager_checkService(const char* instance);

#ifdef __cplusplus
}
#endif
