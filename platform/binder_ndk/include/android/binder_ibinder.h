// Host stand-in of the binder NDK object API: binder objects, their classes, reference
// counts and transactions.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

#define FIRST_CALL_TRANSACTION 0x00000001
#define LAST_CALL_TRANSACTION 0x00ffffff
#define FLAG_ONEWAY 0x01

typedef struct AIBinder AIBinder;
typedef struct AIBinder_Weak AIBinder_Weak;
typedef struct AIBinder_Class AIBinder_Class;
typedef struct AParcel AParcel;

typedef void* (*AIBinder_Class_onCreate)(void* args);
typedef void (*AIBinder_Class_onDestroy)(void* userData);
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);

// Defines the class of an interface. The class lives until the process ends.
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

// A new local binder of `clazz`; onCreate(args) gives its user data. The caller owns the
// one strong reference that it starts with.
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);

bool AIBinder_isRemote(const AIBinder* binder);
// False once the binder is known to be dead, from what this process sees alone (no call is
// made): a call found it dead, or, for a remote binder, the connections to its server show
// that the server instance is gone (it closed them, or another serves the name).
bool AIBinder_isAlive(const AIBinder* binder);
binder_status_t AIBinder_ping(AIBinder* binder);

void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);
// Number of strong references, or -1 for a null binder.
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

// Binds the binder to `clazz` when it carries that interface (same descriptor); false
// otherwise, and for a null binder.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
// The user data of a local binder; null for a remote one.
void* AIBinder_getUserData(AIBinder* binder);

// A parcel to write the arguments of a transaction on `binder` into.
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
// Sends the prepared parcel (which it takes and deletes) and returns the reply in *out.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

// The process and user that made the transaction this thread is serving; this process's
// own pid and uid when the thread serves none (calls within the process).
pid_t AIBinder_getCallingPid(void);
uid_t AIBinder_getCallingUid(void);

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
// A new strong reference, or null when the binder is gone.
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

#ifdef __cplusplus
}
#endif
