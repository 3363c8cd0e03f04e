// The service manager: services registered by name within this process.
#include <map>
#include <mutex>
#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <kesu/binder_host.h>

namespace {

// Guards the registry; a registration holds one strong reference to its binder.
std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, ndk::SpAIBinder>& registry() {
    static auto* services = new std::map<std::string, ndk::SpAIBinder>;
    return *services;
}

}  // namespace

extern "C" {

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || instance == nullptr) return EX_ILLEGAL_ARGUMENT;
    AIBinder_incStrong(binder);
    ndk::SpAIBinder held(binder);
    std::lock_guard<std::mutex> lock(registryLock());
    registry()[instance] = std::move(held);
    return EX_NONE;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    if (instance == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(registryLock());
    auto it = registry().find(instance);
    if (it == registry().end()) return nullptr;
    AIBinder_incStrong(it->second.get());
    return it->second.get();
}

bool kesu_binder_removeService(const char* instance) {
    if (instance == nullptr) return false;
    ndk::SpAIBinder removed;
    std::lock_guard<std::mutex> lock(registryLock());
    auto it = registry().find(instance);
    if (it == registry().end()) return false;
    removed = std::move(it->second);
    registry().erase(it);
    return true;
}

}  // extern "C"
