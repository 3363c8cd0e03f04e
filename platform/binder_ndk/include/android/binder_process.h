// Host stand-in of the binder NDK thread pool: a process serves the services it registered
// to other processes only once it has started its thread pool.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The most threads that serve incoming calls at once (default 15, at least 1). Call it
// before ABinderProcess_startThreadPool; false once the pool has started.
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);

// Starts serving: every service registered so far, and every later one, is published on
// its socket under the device directory, and calls are served on background threads.
// A service whose socket cannot be made stays reachable in this process only (a line on
// stderr says why); register after starting the pool to see that as the result of
// AServiceManager_addService. Calling it again does nothing.
void ABinderProcess_startThreadPool(void);

// Makes the calling thread serve calls as well (starting the pool when needed); does not
// return.
void ABinderProcess_joinThreadPool(void);

#ifdef __cplusplus
}
#endif
