// Host-only controls of the binder stand-in, for tests and host tools. Nothing of the
// product includes this header.
#pragma once

#include <android/binder_ibinder.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Removes the in-process registration of `instance`, and its socket when the process
// serves it to others; true when there was one.
bool kesu_binder_removeService(const char* instance);

// The path of the socket on which a server of this device directory serves `instance`,
// with its terminating NUL, into `path` of `size` bytes. False when `instance` is not a
// name the stand-in serves, or the path does not fit.
bool kesu_binder_socketPath(const char* instance, char* path, size_t size);

// A pidfd (close-on-exec, owned by the caller) of the process that made the transaction
// this thread is serving, taken from the connection itself so that a reused pid cannot
// be mistaken for it; of this process when the thread serves none. -1 when the caller is
// gone or no pidfd can be had.
int kesu_binder_getCallingPidfd(void);

// A remote-style binder that forwards every transaction to `local` through freshly
// marshalled parcels, as a binder of another process would. The caller owns the
// returned strong reference; the proxy holds a reference of its own to `local`.
AIBinder* kesu_binder_newLoopbackProxy(AIBinder* local);

#ifdef __cplusplus
}
#endif
