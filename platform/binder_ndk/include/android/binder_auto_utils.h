// Host stand-in of the binder NDK C++ owners: each holds one platform resource and
// releases it when reset or destroyed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace ndk {

// Owns one strong reference to a binder.
class SpAIBinder {
  public:
    // Holds nullptr until set() or an assignment. Copying and destroying test for that, so an
    // empty owner can be used in both.
    SpAIBinder() = default;
    // Adopts the reference that `binder` carries; adds none.
    explicit SpAIBinder(AIBinder* binder) : mBinder(binder) {}
    // Both owners end up with a reference of their own, and each releases it independently.
    SpAIBinder(const SpAIBinder& other) : mBinder(other.mBinder) {
        if (mBinder != nullptr) AIBinder_incStrong(mBinder);
    }
    SpAIBinder(SpAIBinder&& other) noexcept : mBinder(other.release()) {}
    SpAIBinder& operator=(const SpAIBinder& other) {
        if (this != &other) {
            // The new reference is taken before set() drops the old one. The old binder's release
            // may destroy other along with its reference, and the new binder must survive that.
            if (other.mBinder != nullptr) AIBinder_incStrong(other.mBinder);
            set(other.mBinder);
        }
        return *this;
    }
    SpAIBinder& operator=(SpAIBinder&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }
    ~SpAIBinder() { set(nullptr); }

    AIBinder* get() const { return mBinder; }
    // Gives up ownership without releasing the reference.
    AIBinder* release() { return std::exchange(mBinder, nullptr); }
    // Releases the reference held and adopts `binder`.
    void set(AIBinder* binder) {
        // The member is replaced before the old reference is released, so code run by that release
        // already sees the new value. No reference is added, so the caller must bring one, even
        // for the binder already held.
        AIBinder* old = std::exchange(mBinder, binder);
        if (old != nullptr) AIBinder_decStrong(old);
    }

    // Compares identity, not content: two owners are equal when they hold the same pointer, and
    // two empty ones are equal as well.
    bool operator==(const SpAIBinder& other) const { return mBinder == other.mBinder; }
    bool operator!=(const SpAIBinder& other) const { return mBinder != other.mBinder; }

  private:
    AIBinder* mBinder = nullptr;
};

// Owns an AStatus (or none).
class ScopedAStatus {
  public:
    // Holds no status, which isOk() reports as false. Use ok() for a success value.
    ScopedAStatus() = default;
    explicit ScopedAStatus(AStatus* status) : mStatus(status) {}
    ScopedAStatus(ScopedAStatus&& other) noexcept : mStatus(other.release()) {}
    ScopedAStatus& operator=(ScopedAStatus&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }
    // An AStatus has no reference count, so two owners of one would delete it twice. Ownership can
    // only be moved.
    ScopedAStatus(const ScopedAStatus&) = delete;
    ScopedAStatus& operator=(const ScopedAStatus&) = delete;
    ~ScopedAStatus() { set(nullptr); }

    AStatus* get() const { return mStatus; }
    AStatus* release() { return std::exchange(mStatus, nullptr); }
    void set(AStatus* status) {
        AStatus* old = std::exchange(mStatus, status);
        if (old != nullptr) AStatus_delete(old);
    }

    // True only when a status is held and it is OK.
    bool isOk() const { return mStatus != nullptr && AStatus_isOk(mStatus); }
    // Passes the held pointer on as it is, nullptr included, as do the three getters below. Only
    // isOk() tests for it first.
    binder_exception_t getExceptionCode() const { return AStatus_getExceptionCode(mStatus); }
    int32_t getServiceSpecificError() const { return AStatus_getServiceSpecificError(mStatus); }
    binder_status_t getStatus() const { return AStatus_getStatus(mStatus); }
    // The text belongs to the status, so it must not be used after this owner is reset or
    // destroyed.
    const char* getMessage() const { return AStatus_getMessage(mStatus); }

    static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                      const char* message) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
    }
    // For errors defined by the service itself, read back with getServiceSpecificError().
    // fromStatus() below carries a binder_status_t instead, read back with getStatus().
    static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
        return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
    }
    static ScopedAStatus fromStatus(binder_status_t status) {
        return ScopedAStatus(AStatus_fromStatus(status));
    }

  private:
    AStatus* mStatus = nullptr;
};

// Owns a file descriptor (or -1) and closes it when reset or destroyed.
class ScopedFileDescriptor {
  public:
    // Takes over fd without duplicating it, so the caller must not close it afterwards.
    explicit ScopedFileDescriptor(int fd = -1) : mFd(fd) {}
    ScopedFileDescriptor(ScopedFileDescriptor&& other) noexcept : mFd(other.release()) {}
    ScopedFileDescriptor& operator=(ScopedFileDescriptor&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }
    ScopedFileDescriptor(const ScopedFileDescriptor&) = delete;
    ScopedFileDescriptor& operator=(const ScopedFileDescriptor&) = delete;
    ~ScopedFileDescriptor() { set(-1); }

    int get() const { return mFd; }
    int release() { return std::exchange(mFd, -1); }
    void set(int fd) {
        // Must not be given the descriptor already held: with 5 held, set(5) closes 5 and still
        // keeps the number.
        int old = std::exchange(mFd, fd);
        // 0 is a valid descriptor and is closed like the others. Only negative values mean that
        // there is nothing to close.
        if (old >= 0) ::close(old);
    }
    // A second owner of the same open file (-1 when none is held or dup fails).
    ScopedFileDescriptor dup() const {
        // The flag makes the copy close on exec, which plain dup() would not. Both descriptors
        // share one file offset and must each be closed.
        return ScopedFileDescriptor(mFd >= 0 ? ::fcntl(mFd, F_DUPFD_CLOEXEC, 0) : -1);
    }

  private:
    int mFd = -1;
};

// Owns a parcel.
class ScopedAParcel {
  public:
    ScopedAParcel() = default;
    explicit ScopedAParcel(AParcel* parcel) : mParcel(parcel) {}
    ScopedAParcel(ScopedAParcel&& other) noexcept : mParcel(other.release()) {}
    ScopedAParcel& operator=(ScopedAParcel&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }
    ScopedAParcel(const ScopedAParcel&) = delete;
    ScopedAParcel& operator=(const ScopedAParcel&) = delete;
    ~ScopedAParcel() { set(nullptr); }

    AParcel* get() const { return mParcel; }
    // For C functions that store a parcel through a pointer or take one and clear it. A parcel
    // stored this way is owned from then on, but the previous pointer is overwritten without being
    // deleted, so pass an empty owner when receiving one.
    AParcel** getR() { return &mParcel; }
    AParcel* release() { return std::exchange(mParcel, nullptr); }
    void set(AParcel* parcel) {
        AParcel* old = std::exchange(mParcel, parcel);
        if (old != nullptr) AParcel_delete(old);
    }

  private:
    AParcel* mParcel = nullptr;
};

// Owns a weak reference to a binder.
class ScopedAIBinder_Weak {
  public:
    ScopedAIBinder_Weak() = default;
    explicit ScopedAIBinder_Weak(AIBinder_Weak* weak) : mWeak(weak) {}
    // With copying deleted and no move declared, this owner can be neither copied nor moved.
    ScopedAIBinder_Weak(const ScopedAIBinder_Weak&) = delete;
    ScopedAIBinder_Weak& operator=(const ScopedAIBinder_Weak&) = delete;
    ~ScopedAIBinder_Weak() { set(nullptr); }

    AIBinder_Weak* get() const { return mWeak; }
    void set(AIBinder_Weak* weak) {
        AIBinder_Weak* old = std::exchange(mWeak, weak);
        if (old != nullptr) AIBinder_Weak_delete(old);
    }
    SpAIBinder promote() const {
        // A successful promotion returns a new strong reference, which the result adopts and later
        // releases. The result is empty when no weak reference is held or the object is already
        // gone, so test get() before use.
        return SpAIBinder(mWeak != nullptr ? AIBinder_Weak_promote(mWeak) : nullptr);
    }

  private:
    // Does not keep the binder object alive. Only the owner returned by promote() does.
    AIBinder_Weak* mWeak = nullptr;
};

}  // namespace ndk
