// Host stand-in of the binder NDK interface helpers: the shared base of every object,
// and the interface, service-side and proxy-side bases of an AIDL interface.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

namespace ndk {

// Base of every binder object: created only through make<T>, so that it can always hand
// out shared pointers to itself.
class SharedRefBase {
  public:
    SharedRefBase() = default;
    virtual ~SharedRefBase() = default;
    SharedRefBase(const SharedRefBase&) = delete;
    SharedRefBase& operator=(const SharedRefBase&) = delete;

    template <class T = SharedRefBase>
    std::shared_ptr<T> ref() {
        return std::static_pointer_cast<T>(mThis.lock());
    }

    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        std::shared_ptr<T> object(new T(std::forward<Args>(args)...));
        object->mThis = object;
        return object;
    }

  private:
    std::weak_ptr<SharedRefBase> mThis;
};

// Base of every AIDL interface.
class ICInterface : public SharedRefBase {
  public:
    virtual SpAIBinder asBinder() = 0;
    virtual bool isRemote() = 0;

    // The implementation behind a local binder of an interface class defined with
    // defineClass; null for a remote binder or one of another kind.
    static std::shared_ptr<ICInterface> asInterface(AIBinder* binder);

    // Defines the class of an interface whose local binders keep their implementation
    // alive for as long as they live.
    static AIBinder_Class* defineClass(const char* interfaceDescriptor,
                                       AIBinder_Class_onTransact onTransact);

    // The user data of such a local binder.
    struct ICInterfaceData {
        std::shared_ptr<ICInterface> interface;
        static void* onCreate(void* args);
        static void onDestroy(void* userData);
    };
};

// Service side: the implementation, reached through a local binder made on demand.
template <class INTERFACE>
class BnCInterface : public INTERFACE {
  public:
    SpAIBinder asBinder() override {
        std::lock_guard<std::mutex> lock(mMutex);
        SpAIBinder binder = mWeakBinder.promote();
        if (binder.get() == nullptr) {
            binder = createBinder();
            mWeakBinder.set(AIBinder_Weak_new(binder.get()));
        }
        return binder;
    }
    bool isRemote() override { return false; }

  protected:
    // A new local binder for this object (one strong reference, owned by the result).
    virtual SpAIBinder createBinder() = 0;

  private:
    std::mutex mMutex;
    ScopedAIBinder_Weak mWeakBinder;
};

// Proxy side: marshals each call into a transaction on the binder it holds.
template <class INTERFACE>
class BpCInterface : public INTERFACE {
  public:
    explicit BpCInterface(const SpAIBinder& binder) : mBinder(binder) {}
    SpAIBinder asBinder() override { return mBinder; }
    bool isRemote() override { return AIBinder_isRemote(mBinder.get()); }

  private:
    SpAIBinder mBinder;
};

inline std::shared_ptr<ICInterface> ICInterface::asInterface(AIBinder* binder) {
    if (binder == nullptr || AIBinder_isRemote(binder)) return nullptr;
    const AIBinder_Class* clazz = AIBinder_getClass(binder);
    if (clazz == nullptr) return nullptr;
    auto* data = static_cast<ICInterfaceData*>(AIBinder_getUserData(binder));
    return data != nullptr ? data->interface : nullptr;
}

inline AIBinder_Class* ICInterface::defineClass(const char* interfaceDescriptor,
                                                AIBinder_Class_onTransact onTransact) {
    return AIBinder_Class_define(interfaceDescriptor, ICInterfaceData::onCreate,
                                 ICInterfaceData::onDestroy, onTransact);
}

inline void* ICInterface::ICInterfaceData::onCreate(void* args) {
    auto* interface = static_cast<ICInterface*>(args);
    return new ICInterfaceData{interface->ref<ICInterface>()};
}

inline void ICInterface::ICInterfaceData::onDestroy(void* userData) {
    delete static_cast<ICInterfaceData*>(userData);
}

}  // namespace ndk
