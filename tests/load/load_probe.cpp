// A camera process in miniature for load-time tests: optionally registers a service,
// loads the product with dlopen and prints what the loaded instance holds.
//
//   load_probe LIBRARY [--service STATUS | --other-interface] [--log TAG TEXT]
// prints "disabled=D camera3rd=C status=S published_early=P lookup_refs=R check_calls=N
// status_calls=N recorded=R": published_early tells whether mpInstance was already set
// while the service answered the load-time status query (-1: not asked), lookup_refs
// whether the service binder's references are the same after the load as before, and the
// rest what the service saw and whether the --log message reached the buffer.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <android/binder_manager.h>

#include "LogRedirect.h"
#include "fixtures/fake_camera_log_service.h"

namespace {

const char* gLibrary = nullptr;
int gPublishedEarly = -1;

LogRedirect** instanceSymbol() {
    void* handle = dlopen(gLibrary, RTLD_NOLOAD | RTLD_NOW);
    if (handle == nullptr) return nullptr;
    return static_cast<LogRedirect**>(dlsym(handle, "_ZN11LogRedirect10mpInstanceE"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: load_probe LIBRARY [--service STATUS | --other-interface]\n");
        return 2;
    }
    gLibrary = argv[1];
    std::shared_ptr<kesu::test::FakeCameraLogService> fake;
    ndk::SpAIBinder registered;
    const char* logTag = nullptr;
    const char* logText = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
            fake = kesu::test::FakeCameraLogService::registerService();
            fake->setStatusValue(atoi(argv[++i]));
            fake->setHook(kesu::test::FakeCameraLogService::kGetStatus, [] {
                LogRedirect** instance = instanceSymbol();
                gPublishedEarly = instance != nullptr && *instance != nullptr ? 1 : 0;
            });
            registered = fake->asBinder();
        } else if (strcmp(argv[i], "--other-interface") == 0) {
            static AIBinder_Class* other = AIBinder_Class_define(
                    "kesu.test.IOther", nullptr, nullptr,
                    [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
                        return binder_status_t{STATUS_UNKNOWN_TRANSACTION};
                    });
            registered.set(AIBinder_new(other, nullptr));
            AServiceManager_addService(registered.get(),
                                       kesu::test::cameraLogServiceName().c_str());
        } else if (strcmp(argv[i], "--log") == 0 && i + 2 < argc) {
            logTag = argv[++i];
            logText = argv[++i];
        }
    }
    const int32_t refsBefore = AIBinder_debugGetRefCount(registered.get());

    void* handle = dlopen(gLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    auto** instance = static_cast<LogRedirect**>(dlsym(handle, "_ZN11LogRedirect10mpInstanceE"));
    if (instance == nullptr || *instance == nullptr) {
        fprintf(stderr, "no instance\n");
        return 4;
    }
    LogRedirect* self = *instance;
    if (logTag != nullptr) {
        using PrintMessage = void (*)(const __android_log_message*);
        auto print = reinterpret_cast<PrintMessage>(dlsym(handle, "printCamLogMessage"));
        __android_log_message message = {sizeof(message), 0, ANDROID_LOG_INFO, logTag,
                                         nullptr,         0, logText};
        print(&message);
    }
    using Fake = kesu::test::FakeCameraLogService;
    printf("disabled=%d camera3rd=%d status=%d published_early=%d lookup_refs=%s "
           "check_calls=%d status_calls=%d recorded=%d\n",
           self->mCameraLogDisabled ? 1 : 0, self->mIsCamera3rdProcess ? 1 : 0,
           self->mCameraLogStatus.load(), gPublishedEarly,
           AIBinder_debugGetRefCount(registered.get()) == refsBefore ? "same" : "changed",
           fake ? fake->calls(Fake::kCheck) : 0, fake ? fake->calls(Fake::kGetStatus) : 0,
           self->mOffset.load() > 0 ? 1 : 0);
    fflush(stdout);
    // The product holds connections and buffers until the process ends; leave at once.
    _exit(0);
}
