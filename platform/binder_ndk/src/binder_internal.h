// The binder stand-in's own types behind the opaque handles of the NDK API.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

struct AIBinder_Class {
    std::string descriptor;
    AIBinder_Class_onCreate onCreate;
    AIBinder_Class_onDestroy onDestroy;
    AIBinder_Class_onTransact onTransact;
};

struct AStatus {
    binder_exception_t exception = EX_NONE;
    int32_t serviceSpecific = 0;
    binder_status_t status = STATUS_OK;
    std::string message;
};

// Flat data plus the descriptors it carries. Each descriptor slot in the data holds an
// index into `fds`, or -1 for a null descriptor. The parcel owns its descriptors.
struct AParcel {
    AParcel() = default;
    AParcel(const AParcel&) = delete;
    AParcel& operator=(const AParcel&) = delete;
    ~AParcel();

    std::vector<uint8_t> data;
    std::vector<int> fds;
    mutable size_t readPos = 0;
};

namespace kesu::binder {

// Copy of a parcel's bytes with duplicates of its descriptors, as a transport delivers it.
// False when a descriptor cannot be duplicated.
bool copyParcel(const AParcel& from, AParcel* to);

}  // namespace kesu::binder

// A binder object, local or remote. Its memory lives while strong or weak references
// remain; `weak` counts the weak references plus one for all the strong ones together.
struct AIBinder {
    explicit AIBinder(const AIBinder_Class* clazz) : clazz(clazz) {}
    virtual ~AIBinder() = default;
    AIBinder(const AIBinder&) = delete;
    AIBinder& operator=(const AIBinder&) = delete;

    virtual bool isRemote() const = 0;
    virtual bool isAlive() const = 0;
    // The descriptor of the interface that the object carries ("" when unknown).
    virtual std::string interfaceDescriptor() = 0;
    virtual void* userData() { return nullptr; }
    // STATUS_OK while the object can be reached; a remote binder asks its process.
    virtual binder_status_t ping() { return isAlive() ? STATUS_OK : STATUS_DEAD_OBJECT; }
    virtual binder_status_t transact(transaction_code_t code, const AParcel& in, AParcel* out,
                                     binder_flags_t flags) = 0;
    // Runs once, when the last strong reference goes.
    virtual void onLastStrongRef() {}

    void incWeak() { weak.fetch_add(1, std::memory_order_relaxed); }
    void decWeak();

    std::atomic<int32_t> strong{1};
    std::atomic<int32_t> weak{1};
    std::atomic<const AIBinder_Class*> clazz;
};
