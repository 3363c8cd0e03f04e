// Binder objects: classes, local binders, reference counts, weak references and
// transactions.
#include <cstdio>
#include <cstdlib>
#include <new>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <kesu/binder_host.h>

#include "binder_internal.h"

// Carries out the life cycle and call path of binder objects. AIBinder_new wraps user data in a
// local binder, and AIBinder_transact passes a request parcel to the class's onTransact, directly
// or through a loopback proxy that copies both parcels. Two atomic counts rule an object's life:
// when the last strong reference goes, onLastStrongRef runs and the one weak count shared by all
// strong references is given up; when the weak count reaches zero, the memory is freed. Each weak
// handle owns a weak count, so it can still read the strong count after the last strong reference
// is gone.
void AIBinder::decWeak() {
    if (weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace {

[[noreturn]] void refCountFault(const char* what) {
    fprintf(stderr, "binder: %s\n", what);
    abort();
}

// A binder whose implementation lives in this process.
class LocalBinder : public AIBinder {
  public:
    LocalBinder(const AIBinder_Class* clazz, void* userData)
        : AIBinder(clazz), mUserData(userData) {}

    bool isRemote() const override { return false; }
    bool isAlive() const override { return true; }
    // The class is non-null for a local binder: AIBinder_new refuses a null one, and
    // AIBinder_associateClass fills in a class only where there was none.
    std::string interfaceDescriptor() override {
        return clazz.load(std::memory_order_relaxed)->descriptor;
    }
    void* userData() override { return mUserData; }

    // The flags are ignored, so the handler runs on the calling thread and has finished when this
    // returns, even for a FLAG_ONEWAY call.
    binder_status_t transact(transaction_code_t code, const AParcel& in, AParcel* out,
                             binder_flags_t) override {
        const AIBinder_Class* c = clazz.load(std::memory_order_relaxed);
        if (c->onTransact == nullptr) return STATUS_UNKNOWN_TRANSACTION;
        return c->onTransact(this, code, &in, out);
    }

    // Ends the user data while the binder's own memory may live on for weak handles.
    void onLastStrongRef() override {
        const AIBinder_Class* c = clazz.load(std::memory_order_relaxed);
        if (c->onDestroy != nullptr) c->onDestroy(mUserData);
    }

  private:
    void* mUserData;
};

// Stands for a binder of another process: every transaction crosses as copied parcels
// with duplicated descriptors, so that nothing is shared with the caller but the data.
class LoopbackBinder : public AIBinder {
  public:
    // Starts without a class; AIBinder_associateClass supplies it later by comparing descriptors.
    // The strong reference taken here keeps the local binder usable for the proxy's whole life.
    explicit LoopbackBinder(AIBinder* local) : AIBinder(nullptr), mLocal(local) {
        AIBinder_incStrong(mLocal);
    }
    // Runs when the proxy's weak count reaches zero, not its strong one, so an outstanding weak
    // handle to the proxy also keeps the local binder alive.
    ~LoopbackBinder() override { AIBinder_decStrong(mLocal); }

    bool isRemote() const override { return true; }
    bool isAlive() const override { return true; }
    std::string interfaceDescriptor() override { return mLocal->interfaceDescriptor(); }

    binder_status_t transact(transaction_code_t code, const AParcel& in, AParcel* out,
                             binder_flags_t flags) override {
        AParcel request;
        AParcel reply;
        if (!kesu::binder::copyParcel(in, &request)) return STATUS_FDS_NOT_ALLOWED;
        // The handler sees only the copies; both are destroyed on return, which closes their
        // descriptors. When it fails, its partial reply is dropped and `out` stays untouched.
        binder_status_t status = mLocal->transact(code, request, &reply, flags);
        if (status != STATUS_OK) return status;
        return kesu::binder::copyParcel(reply, out) ? STATUS_OK : STATUS_FDS_NOT_ALLOWED;
    }

  private:
    AIBinder* mLocal;
};

}  // namespace

struct AIBinder_Weak {
    AIBinder* binder;
};

extern "C" {

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr) return nullptr;
    return new (std::nothrow) AIBinder_Class{interfaceDescriptor, onCreate, onDestroy, onTransact};
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz != nullptr ? clazz->descriptor.c_str() : nullptr;
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    // Without an onCreate, `args` itself becomes the user data, and onDestroy, if set, later
    // receives that same pointer.
    void* userData = clazz->onCreate != nullptr ? clazz->onCreate(args) : args;
    return new (std::nothrow) LocalBinder(clazz, userData);
}

bool AIBinder_isRemote(const AIBinder* binder) {
    return binder != nullptr && binder->isRemote();
}

bool AIBinder_isAlive(const AIBinder* binder) {
    return binder != nullptr && binder->isAlive();
}

binder_status_t AIBinder_ping(AIBinder* binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    return binder->ping();
}

void AIBinder_incStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    // fetch_add returns the count before the increment, so zero or less means that onLastStrongRef
    // is already due or done. Aborting beats handing out an object whose user data is gone.
    if (binder->strong.fetch_add(1, std::memory_order_relaxed) <= 0) {
        refCountFault("strong reference taken on a binder that has none left");
    }
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    int32_t before = binder->strong.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) refCountFault("strong reference released more often than taken");
    // With one weak handle outstanding, the counts here are strong 1 and weak 2 before the
    // release. onLastStrongRef runs, weak falls to 1, and the memory stays until
    // AIBinder_Weak_delete brings it to 0. The callback must come first, as decWeak may delete the
    // object.
    if (before == 1) {
        binder->onLastStrongRef();
        binder->decWeak();
    }
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
    return binder != nullptr ? binder->strong.load(std::memory_order_relaxed) : -1;
}

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    const AIBinder_Class* current = binder->clazz.load(std::memory_order_acquire);
    if (current == clazz) return true;
    // Two class objects defined with the same descriptor count as the same interface, but the
    // binder keeps the class it already has.
    if (current != nullptr) return current->descriptor == clazz->descriptor;
    // A remote binder takes the class of the first interface that it is found to carry.
    if (binder->interfaceDescriptor() != clazz->descriptor) return false;
    const AIBinder_Class* expected = nullptr;
    // Losing this race to another thread is harmless: the winner passed the same descriptor check,
    // so the answer is still true.
    binder->clazz.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel);
    return true;
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    return binder != nullptr ? binder->clazz.load(std::memory_order_acquire) : nullptr;
}

void* AIBinder_getUserData(AIBinder* binder) {
    return binder != nullptr ? binder->userData() : nullptr;
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    *in = new (std::nothrow) AParcel;
    return *in != nullptr ? STATUS_OK : STATUS_NO_MEMORY;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    if (out != nullptr) *out = nullptr;
    if (in == nullptr) return STATUS_UNEXPECTED_NULL;
    // Ownership of the request moves here and the caller's pointer is cleared, so from this point
    // every return path has to delete it.
    AParcel* request = *in;
    *in = nullptr;
    if (binder == nullptr || request == nullptr || out == nullptr) {
        delete request;
        return STATUS_UNEXPECTED_NULL;
    }
    auto* reply = new (std::nothrow) AParcel;
    if (reply == nullptr) {
        delete request;
        return STATUS_NO_MEMORY;
    }
    binder_status_t status = binder->transact(code, *request, reply, flags);
    delete request;
    // On failure the caller gets no reply to free, as *out has been null since the start.
    if (status != STATUS_OK) {
        delete reply;
        return status;
    }
    *out = reply;
    return STATUS_OK;
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    auto* weak = new (std::nothrow) AIBinder_Weak{binder};
    // The caller must already hold a reference, since nothing here checks that the binder is still
    // alive.
    if (weak != nullptr) binder->incWeak();
    return weak;
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return;
    weakBinder->binder->decWeak();
    delete weakBinder;
}

// Reading the binder is valid even after its last strong reference went, because the handle's weak
// count keeps the memory.
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return nullptr;
    AIBinder* binder = weakBinder->binder;
    int32_t count = binder->strong.load(std::memory_order_relaxed);
    while (count > 0) {
        // A plain increment could raise the count from 0 to 1 after onLastStrongRef had begun. The
        // exchange succeeds only if the count is still the positive value read; otherwise it
        // reloads `count`, and the loop ends once that is 0.
        if (binder->strong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
            return binder;
        }
    }
    return nullptr;
}

AIBinder* kesu_binder_newLoopbackProxy(AIBinder* local) {
    // Only a local binder can be wrapped, so proxies do not stack.
    if (local == nullptr || local->isRemote()) return nullptr;
    return new (std::nothrow) LoopbackBinder(local);
}

}  // extern "C"
