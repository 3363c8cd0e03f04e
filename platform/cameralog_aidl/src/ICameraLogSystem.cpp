// The camera log service's interface: descriptor, class, service-side dispatch and proxy.
#include <aidl/vendor/kesu/hardware/camera/cameralog/BnCameraLogSystem.h>
#include <aidl/vendor/kesu/hardware/camera/cameralog/BpCameraLogSystem.h>
#include <aidl/vendor/kesu/hardware/camera/cameralog/ICameraLogSystem.h>

namespace aidl::vendor::kesu::hardware::camera::cameralog {

// Carries a call from proxy to implementation and back. A proxy method gives call() two small
// functions, one writing the arguments and one reading the result; on the service side
// onTransact() picks the operation by code and writes its status, then any result. The two sides
// must agree on that order. fromBinder() decides whether a caller gets a proxy at all, and both
// sides use the one class object from cameraLogSystemClass().
const char* ICameraLogSystem::descriptor = "vendor.kesu.hardware.camera.cameralog.ICameraLogSystem";

namespace {

// Every reply leads with the call's status; a call that returned no status at all
// reaches the caller as a failed transaction.
binder_status_t writeStatus(AParcel* out, const ::ndk::ScopedAStatus& status) {
    if (status.get() == nullptr) {
        ::ndk::ScopedAStatus failed = ::ndk::ScopedAStatus::fromStatus(STATUS_FAILED_TRANSACTION);
        return AParcel_writeStatusHeader(out, failed.get());
    }
    return AParcel_writeStatusHeader(out, status.get());
}

// A returned error means the transaction itself failed. An operation's own error travels in the
// reply's status header instead, and this still returns STATUS_OK.
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out) {
    std::shared_ptr<::ndk::ICInterface> base = ::ndk::ICInterface::asInterface(binder);
    auto impl = std::static_pointer_cast<ICameraLogSystem>(base);
    if (impl == nullptr) return STATUS_UNEXPECTED_NULL;
    switch (code) {
        case ICameraLogSystem::TRANSACTION_getCameraLogStatus:
        case ICameraLogSystem::TRANSACTION_checkCameraLogSystem: {
            // Sent as it stands if the operation reports success without setting it, so the caller
            // then reads -1.
            int32_t result = -1;
            ::ndk::ScopedAStatus status = code == ICameraLogSystem::TRANSACTION_getCameraLogStatus
                                                  ? impl->getCameraLogStatus(&result)
                                                  : impl->checkCameraLogSystem(&result);
            binder_status_t rc = writeStatus(out, status);
            // The result follows only an ok status, because call() stops reading at any other.
            if (rc == STATUS_OK && status.isOk()) rc = AParcel_writeInt32(out, result);
            return rc;
        }
        case ICameraLogSystem::TRANSACTION_getCameraLogBuffer: {
            CameraLogBuffer result;
            ::ndk::ScopedAStatus status = impl->getCameraLogBuffer(&result);
            binder_status_t rc = writeStatus(out, status);
            if (rc == STATUS_OK && status.isOk()) rc = result.writeToParcel(out);
            return rc;
        }
        case ICameraLogSystem::TRANSACTION_setCameraLogBufferFilled: {
            CameraLogBuffer buffer;
            // Arguments that cannot be read end the transaction before the implementation runs.
            binder_status_t rc = buffer.readFromParcel(in);
            if (rc != STATUS_OK) return rc;
            // The record closes its descriptors when this case ends, so an implementation that
            // keeps one must duplicate it.
            return writeStatus(out, impl->setCameraLogBufferFilled(buffer));
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

AIBinder_Class* cameraLogSystemClass() {
    // Defined on first use, and only once even when threads race here.
    static AIBinder_Class* clazz =
            ::ndk::ICInterface::defineClass(ICameraLogSystem::descriptor, onTransact);
    return clazz;
}

// One transaction: writes the arguments, sends them, reads the status and then the result.
template <class WriteArgs, class ReadResult>
::ndk::ScopedAStatus call(const ::ndk::SpAIBinder& binder, transaction_code_t code,
                          WriteArgs writeArgs, ReadResult readResult) {
    ::ndk::ScopedAParcel in;
    binder_status_t rc = AIBinder_prepareTransaction(binder.get(), in.getR());
    if (rc == STATUS_OK) rc = writeArgs(in.get());
    if (rc != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(rc);
    ::ndk::ScopedAParcel out;
    // The transaction takes over the argument parcel, so everything must be written before this.
    // Flags of 0 make the call wait for its reply.
    rc = AIBinder_transact(binder.get(), code, in.getR(), out.getR(), 0);
    if (rc != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(rc);
    AStatus* raw = nullptr;
    rc = AParcel_readStatusHeader(out.get(), &raw);
    ::ndk::ScopedAStatus status(raw);
    // The status is already in its owner here, so it is released on this path too.
    if (rc != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(rc);
    if (!status.isOk()) return status;
    // A result that cannot be read turns an ok status into an error.
    rc = readResult(out.get());
    if (rc != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(rc);
    return status;
}

binder_status_t noArgs(AParcel*) {
    return STATUS_OK;
}
binder_status_t noResult(const AParcel*) {
    return STATUS_OK;
}

}  // namespace

std::shared_ptr<ICameraLogSystem> ICameraLogSystem::fromBinder(const ::ndk::SpAIBinder& binder) {
    // Association checks the descriptor and must come first: asInterface() below depends on the
    // binder having its class.
    if (!AIBinder_associateClass(binder.get(), cameraLogSystemClass())) return nullptr;
    std::shared_ptr<::ndk::ICInterface> local = ::ndk::ICInterface::asInterface(binder.get());
    // Calls on a local implementation are plain virtual calls, with no parcel.
    if (local != nullptr) return std::static_pointer_cast<ICameraLogSystem>(local);
    return ::ndk::SharedRefBase::make<BpCameraLogSystem>(binder);
}

::ndk::SpAIBinder BnCameraLogSystem::createBinder() {
    // The pointer is stored untyped and read back as ICInterface*, so it must be converted to
    // exactly that base first.
    return ::ndk::SpAIBinder(AIBinder_new(cameraLogSystemClass(), static_cast<ICInterface*>(this)));
}

BpCameraLogSystem::BpCameraLogSystem(const ::ndk::SpAIBinder& binder) : BpCInterface(binder) {}

::ndk::ScopedAStatus BpCameraLogSystem::getCameraLogStatus(int32_t* _aidl_return) {
    return call(asBinder(), TRANSACTION_getCameraLogStatus, noArgs,
                [&](const AParcel* out) { return AParcel_readInt32(out, _aidl_return); });
}

::ndk::ScopedAStatus BpCameraLogSystem::getCameraLogBuffer(CameraLogBuffer* _aidl_return) {
    return call(asBinder(), TRANSACTION_getCameraLogBuffer, noArgs,
                [&](const AParcel* out) { return _aidl_return->readFromParcel(out); });
}

::ndk::ScopedAStatus BpCameraLogSystem::setCameraLogBufferFilled(const CameraLogBuffer& buffer) {
    // The record is only lent: the caller still owns its descriptors after the call.
    return call(
            asBinder(), TRANSACTION_setCameraLogBufferFilled,
            [&](AParcel* in) { return buffer.writeToParcel(in); }, noResult);
}

::ndk::ScopedAStatus BpCameraLogSystem::checkCameraLogSystem(int32_t* _aidl_return) {
    return call(asBinder(), TRANSACTION_checkCameraLogSystem, noArgs,
                [&](const AParcel* out) { return AParcel_readInt32(out, _aidl_return); });
}

}  // namespace aidl::vendor::kesu::hardware::camera::cameralog
