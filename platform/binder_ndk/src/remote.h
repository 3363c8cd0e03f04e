// What the service manager, the thread pool and remote binders share inside the stand-in.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

namespace kesu::binder {

using Registry = std::map<std::string, ndk::SpAIBinder>;

// Runs `fn` with the registry, under the registry's lock (service_manager.cpp).
void withRegistry(const std::function<void(const Registry&)>& fn);

// The service that another process serves under `instance`: a new remote binder (one
// strong reference, owned by the caller), or null when nobody serves it (remote_binder.cpp).
AIBinder* findRemoteService(const char* instance);

// Called with the registry's lock held (thread_pool.cpp). Once the thread pool runs,
// publishes `binder` under `instance` (or puts it behind the name's socket in place of
// the one there) and returns false, with a line on stderr, when that fails; before, does
// nothing and returns true.
bool publishIfServing(const std::string& instance, const ndk::SpAIBinder& binder);
// Removes the socket of `instance`, if this process serves one.
void unpublish(const std::string& instance);

}  // namespace kesu::binder
