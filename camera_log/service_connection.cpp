// The connection to the camera log service: the lookup, the status query, the connection
// check, and the exchange of buffers (asking for one, handing one back).
#include <sys/mman.h>
#include <sys/stat.h>

#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <cutils/properties.h>

#include "LogRedirect.h"
#include "camera_log_internal.h"

using namespace camera_log;

// Looks the service up without waiting and makes a proxy of its binder. The lookup's
// reference is released exactly once, right after fromBinder; the proxy holds its own.
// *registered tells whether anything was registered under the name.
static std::shared_ptr<LogRedirect::ICameraLogSystem> lookUpCameraLogSystem(bool* registered) {
    ndk::SpAIBinder binder(AServiceManager_checkService(serviceName()));
    *registered = binder.get() != nullptr;
    if (!*registered) return nullptr;
    std::shared_ptr<LogRedirect::ICameraLogSystem> proxy =
            LogRedirect::ICameraLogSystem::fromBinder(binder);
    binder.set(nullptr);
    return proxy;
}

int LogRedirect::getCameraLogProperty() {
    // "yes" and "no" decide without asking the service.
    const int control = isDXNLogOn();
    if (control >= 0) return control;

    bool registered = false;
    std::shared_ptr<ICameraLogSystem> proxy = lookUpCameraLogSystem(&registered);
    if (proxy == nullptr) return -1;

    int32_t status = -1;
    ndk::ScopedAStatus result = proxy->getCameraLogStatus(&status);
    return callSucceeded(result) ? status : -1;
}

bool LogRedirect::checkCameraLogSystemLocked(bool probe) {
    if (mpCameraLogSystem != nullptr) {
        if (!probe) return true;
    } else {
        bool registered = false;
        mpCameraLogSystem = lookUpCameraLogSystem(&registered);
        if (!registered) {
            printLogAndroid(ANDROID_LOG_ERROR, nullptr, "remoteService null");
            return true;
        }
        if (mpCameraLogSystem == nullptr) {
            printLogAndroid(ANDROID_LOG_ERROR, nullptr, "camLogService %p",
                            static_cast<void*>(mpCameraLogSystem.get()));
            return false;
        }
    }

    int32_t unused = -1;
    ndk::ScopedAStatus status = mpCameraLogSystem->checkCameraLogSystem(&unused);
    if (callSucceeded(status)) return true;
    mpCameraLogSystem.reset();
    printLogAndroid(ANDROID_LOG_ERROR, nullptr, "setup failed %p",
                    static_cast<void*>(mpCameraLogSystem.get()));
    return false;
}

int LogRedirect::isDXNLogOn() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kControlProperty, value, "");
    if (propertyEquals(value, "yes")) return 1;
    if (propertyEquals(value, "no")) return 0;
    return -1;
}

bool LogRedirect::getCameraLogBufferLocked() {
    if (mpCameraLogSystem == nullptr) return false;
    if (mBufferAcquired && !setCameraLogBufferFilledLocked()) return false;

    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr, "getCameraLogBufferLocked CamLogSystem %p",
                    static_cast<void*>(mpCameraLogSystem.get()));
    ndk::ScopedAStatus status = mpCameraLogSystem->getCameraLogBuffer(&mCameraLogBuffer);
    if (!callSucceeded(status)) {
        mpCameraLogSystem.reset();
        dropParkedLocked();  // the connection is gone, and with it the chance of reuse
        return false;
    }
    mBufferAcquired = true;

    const int32_t size = mCameraLogBuffer.size;
    const int fdNum = static_cast<int>(mCameraLogBuffer.fds.size());
    const int fd = fdNum > 0 ? mCameraLogBuffer.fds[0].get() : -1;
    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr, "getCameraLogBufferLocked fdNum %d fd %d", fdNum,
                    fd);

    char* data = nullptr;
    if (size >= 1 && fdNum >= 1) {
        // A shared memory file shorter than the record says would fault on the first write
        // past its end; such a buffer counts as one that cannot be mapped.
        struct stat st {};
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const bool tooShort = regular && st.st_size < size;
        FileKey key;
        if (regular) key = FileKey{st.st_dev, st.st_ino, true};
        if (!tooShort && reuseParkedLocked(key, size)) {
            data = mpData;
        } else {
            dropParkedLocked();
            // MAP_POPULATE: the pages are faulted in here, once per buffer, and not by the
            // lines written under the lock.
            void* mapped = tooShort
                                   ? MAP_FAILED
                                   : mmap(nullptr, static_cast<size_t>(size),
                                          PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
            if (mapped == nullptr || mapped == MAP_FAILED) {
                printLogAndroid(ANDROID_LOG_ERROR, nullptr,
                                "getCameraLogBufferLocked mmap failed %p size %d",
                                static_cast<void*>(data), size);
            } else {
                data = static_cast<char*>(mapped);
            }
            publishMappingLocked(data, data != nullptr ? size : 0,
                                 data != nullptr ? key : FileKey());
        }
        printLogAndroid(ANDROID_LOG_VERBOSE, nullptr, "getCameraLogBufferLocked mmap %p size %d",
                        static_cast<void*>(data), size);
    } else {
        dropParkedLocked();
        publishMappingLocked(nullptr, 0);
    }
    return data != nullptr;
}

bool LogRedirect::setCameraLogBufferFilledLocked() {
    const int32_t offset = mOffset.load(std::memory_order_relaxed);
    printLogAndroid(ANDROID_LOG_VERBOSE, nullptr,
                    "setCameraLogBufferFilledLocked offset %d data %p size %d", offset,
                    static_cast<void*>(mpData), mCameraLogBuffer.size);
    if (!mBufferAcquired) return true;
    // Without a connection the buffer stays held and mapped, its text intact: it goes back
    // over the next connection (a restarted service takes back what an earlier one handed
    // out).
    if (mpCameraLogSystem == nullptr) return false;

    if (mpData != nullptr && offset >= 0 && offset < mMappedSize) mpData[offset] = '\0';
    ndk::ScopedAStatus status = mpCameraLogSystem->setCameraLogBufferFilled(mCameraLogBuffer);
    const bool result = callSucceeded(status);
    if (!result) {
        mpCameraLogSystem.reset();
        // The service may never have seen the request: kept for the next connection. A
        // service that saw it and refused it will not take it later either.
        if (notDelivered(status)) return false;
    }
    // The service reads the text through its own mapping; ours goes only now, so that a
    // buffer that did not reach the service is still whole. An accepted buffer may come
    // back: its mapping is parked. A refused one will not: unmapped.
    if (result) {
        parkMappingLocked();
    } else {
        unmapLocked();
    }
    mCameraLogBuffer.size = 0;
    mBufferAcquired = false;
    return result;
}
