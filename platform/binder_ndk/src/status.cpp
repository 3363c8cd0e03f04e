// Binder call results.
#include <new>

#include "binder_internal.h"

namespace {
// Every constructor below ends here. Null when memory runs out, which the getters accept and
// report as a failure, so callers need no check of their own.
AStatus* newStatus(binder_exception_t exception, int32_t serviceSpecific, binder_status_t status,
                   const char* message) {
    auto* s = new (std::nothrow) AStatus;
    if (s == nullptr) return nullptr;
    s->exception = exception;
    s->serviceSpecific = serviceSpecific;
    s->status = status;
    if (message != nullptr) s->message = message;
    return s;
}
}  // namespace

extern "C" {

AStatus* AStatus_newOk() {
    return newStatus(EX_NONE, 0, STATUS_OK, nullptr);
}

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return AStatus_fromExceptionCodeWithMessage(exception, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    // The one exception code that carries a transport status needs a failing one, since
    // AStatus_getStatus() hands it out as it stands.
    binder_status_t status =
            exception == EX_TRANSACTION_FAILED ? STATUS_FAILED_TRANSACTION : STATUS_OK;
    return newStatus(exception, 0, status, message);
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    return AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
    // A code of 0 still makes a failed status, because AStatus_isOk() looks at the exception
    // alone.
    return newStatus(EX_SERVICE_SPECIFIC, serviceSpecific, STATUS_OK, message);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
    // Without this, STATUS_OK would be wrapped in EX_TRANSACTION_FAILED and read as a failure.
    if (status == STATUS_OK) return AStatus_newOk();
    return newStatus(EX_TRANSACTION_FAILED, 0, status, nullptr);
}

bool AStatus_isOk(const AStatus* status) {
    return status != nullptr && status->exception == EX_NONE;
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    return status != nullptr ? status->exception : EX_TRANSACTION_FAILED;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    return status != nullptr && status->exception == EX_SERVICE_SPECIFIC ? status->serviceSpecific
                                                                         : 0;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    if (status == nullptr) return STATUS_UNEXPECTED_NULL;
    // STATUS_OK here does not mean success: a service-specific error 7 gives STATUS_OK too, and
    // only AStatus_isOk() tells them apart.
    return status->exception == EX_TRANSACTION_FAILED ? status->status : STATUS_OK;
}

const char* AStatus_getMessage(const AStatus* status) {
    // The text belongs to the status: the pointer is invalid after AStatus_delete().
    return status != nullptr ? status->message.c_str() : "";
}

void AStatus_delete(AStatus* status) {
    delete status;
}

}  // extern "C"
