// The service manager: services registered by name within this process, served to other
// processes once the thread pool runs; services of other processes found on their sockets.
#include <map>
#include <mutex>
#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <kesu/binder_host.h>
#include <kesu/thread_annotations.h>

#include "remote.h"

namespace {

// Guards the registry; a registration holds one strong reference to its binder.
kesu::Mutex& registryLock() {
    static kesu::Mutex lock;
    return lock;
}

kesu::binder::Registry& registry() REQUIRES(registryLock()) {
    static auto* services = new kesu::binder::Registry;
    return *services;
}

}  // namespace

namespace kesu::binder {

void withRegistry(const std::function<void(const Registry&)>& fn) {
    kesu::MutexLock lock(registryLock());
    fn(registry());
}

}  // namespace kesu::binder

extern "C" {

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || instance == nullptr) return EX_ILLEGAL_ARGUMENT;
    AIBinder_incStrong(binder);
    ndk::SpAIBinder held(binder);
    kesu::MutexLock lock(registryLock());
    if (!kesu::binder::publishIfServing(instance, held)) return EX_ILLEGAL_STATE;
    registry()[instance] = std::move(held);
    return EX_NONE;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    if (instance == nullptr) return nullptr;
    {
        kesu::MutexLock lock(registryLock());
        auto it = registry().find(instance);
        if (it != registry().end()) {
            AIBinder_incStrong(it->second.get());
            return it->second.get();
        }
    }
    return kesu::binder::findRemoteService(instance);
}

bool kesu_binder_removeService(const char* instance) {
    if (instance == nullptr) return false;
    ndk::SpAIBinder removed;
    kesu::MutexLock lock(registryLock());
    auto it = registry().find(instance);
    if (it == registry().end()) return false;
    kesu::binder::unpublish(instance);
    removed = std::move(it->second);
    registry().erase(it);
    return true;
}

}  // extern "C"
