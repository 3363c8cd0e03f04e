// Lock rules that clang's thread-safety analysis checks (-Wthread-safety); empty for other
// compilers. A mutex type is a capability, a member names the mutex that guards it, a
// function names the mutexes it needs held, must not hold, takes or gives back.
#pragma once

// The same macros as the host programs' kesu/thread_annotations.h, under the same guard:
// the product builds for the device and cannot include that host header.
#ifndef KESU_THREAD_ANNOTATION
#if defined(__clang__)
#define KESU_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESU_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) KESU_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY KESU_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) KESU_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) KESU_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define ACQUIRED_BEFORE(...) KESU_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) KESU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KESU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KESU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESU_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KESU_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESU_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
