// HeldBuffer: where the buffer that the library holds stands, and who holds its text.
//
// The rule: the text is the service's only while the service that is answerable for it
// (the one that handed the buffer out, or a later one that answered "not saved yet" for
// it) is alive, and once an answered call says that a service took it; otherwise it is
// the library's. The library never lets go of text that is its own: it offers it to the
// next service that answers, or writes its whole lines to the main log (framed).
//
//   state        takes lines   the text is                          offered at
//   kNone        -             -                                    -
//   kTaking      while room    the holder's while it lives          a full buffer, a dead holder
//   kClosed      no            the holder's while it lives          the next re-check
//   kUnanswered  no            the library's                        the next re-check
//   kKept        no            the holder's while it lives          the next re-check
//
//   kNone ------------(handed out: holder = that service)-----------> kTaking
//   kTaking ----------(full, no exchange possible)-------------------> kClosed
//   any held -------- offered:
//                       answered OK (the service took it) ----------> kNone
//                       "not saved yet" (holder = the answerer) ----> kKept
//                       no answer (deadline, transport) ------------> kUnanswered
//                       refused, or a second offer unanswered ------> copied, kNone
//   any held ---------(redirected away, or the process exits, while the text is the
//                      library's)------------------------------------> copied, kNone
//
// Who moves what. Only the library changes the state, and only with mLock held; the
// service moves a buffer only by its answers, and a holder's death is seen by the local
// alive check (no call) wherever the owner is asked. A held buffer of any state is
// forgotten without a copy only when its text is the holder's (unRedirectLog while the
// holder lives) or belongs to another process (a forked child's copy of the parent's).
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>

#include <cstdint>
#include <memory>
#include <new>

namespace camera_log {

class HeldBuffer {
  public:
    enum class State : uint8_t { kNone, kTaking, kClosed, kUnanswered, kKept };
    enum class Owner : uint8_t { kNobody, kService, kLibrary };

    State state() const { return mState; }
    bool held() const { return mState != State::kNone; }
    bool takesLines() const { return mState == State::kTaking; }

    // Who holds the text now. Asks the holder's connection whether it is alive (a local
    // check, no call).
    Owner owner() const {
        switch (mState) {
            case State::kNone:
                return Owner::kNobody;
            case State::kUnanswered:
                return Owner::kLibrary;
            case State::kTaking:
            case State::kClosed:
            case State::kKept:
                return holderAlive() ? Owner::kService : Owner::kLibrary;
        }
        return Owner::kLibrary;
    }

    // The holder is alive as far as this process can tell without a call. A death seen
    // once is remembered: it is for good, and a later check may no longer tell.
    bool holderAlive() const {
        if (mHolderGone || mHolder == nullptr) return false;
        const ndk::SpAIBinder binder = mHolder->asBinder();
        if (binder.get() != nullptr && AIBinder_isAlive(binder.get())) return true;
        mHolderGone = true;
        return false;
    }
    // `connection` is the holder's own.
    bool heldBy(const ndk::ICInterface* connection) const {
        return connection != nullptr && connection == mHolder.get();
    }

    // The transitions of the diagram. The holder is kept by its proxy (not a reference of
    // its binder of its own), so that the proxy can still be asked once the connection
    // is dropped.
    void handedOut(std::shared_ptr<ndk::ICInterface> holder) {
        mState = State::kTaking;
        mHolder = std::move(holder);
        mHolderGone = false;
    }
    void close() {
        if (mState == State::kTaking) mState = State::kClosed;
    }
    void keptBy(std::shared_ptr<ndk::ICInterface> holder) {
        mState = State::kKept;
        mHolder = std::move(holder);
        mHolderGone = false;
    }
    void unanswered() { mState = State::kUnanswered; }
    void released() {
        mState = State::kNone;
        mHolder.reset();
        mHolderGone = false;
    }
    // A lookup found nobody serving the name: whoever holds the text is gone, even when
    // its connection cannot tell yet.
    void holderGone() {
        if (held()) mHolderGone = true;
    }
    // In a forked child: the parent's buffer and holder, forgotten without running any of
    // the connection's code (its reference is the parent's).
    void forgetInChild() {
        new (&mHolder) std::shared_ptr<ndk::ICInterface>();
        mState = State::kNone;
        mHolderGone = false;
    }

  private:
    State mState = State::kNone;
    std::shared_ptr<ndk::ICInterface> mHolder;  // the service answerable for the text, while held
    mutable bool mHolderGone = false;
};

}  // namespace camera_log
