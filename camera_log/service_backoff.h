// The back-off after a call to the camera log service missed its deadline: a frozen
// service costs one deadline, not one per call. Lock-free (the status query runs without
// the library's lock); races between threads only move the end of a back-off a little.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace camera_log {

class ServiceBackoff {
  public:
    using Clock = std::chrono::steady_clock;
    // A failed call that took this long waited for its deadline: a service that is gone
    // fails at once (refused connection, dead object, its own refusal).
    static constexpr std::chrono::milliseconds kSlowFailure{250};
    static constexpr std::chrono::milliseconds kFirstPeriod{1000};
    static constexpr std::chrono::milliseconds kLongestPeriod{30000};

    // True while no call is to be made, as of `now`.
    bool active(Clock::time_point now) const {
        return now.time_since_epoch().count() < mUntil.load(std::memory_order_relaxed);
    }
    // A call that ended at `end` after `elapsed`: success ends the back-off; a slow failure
    // starts one (the first period or the time the call waited, whichever is longer, so that
    // a thread waits at most as long for the service as it then logs without it; then twice
    // the last, at most the longest).
    void noteCall(bool succeeded, Clock::duration elapsed, Clock::time_point end) {
        if (succeeded) {
            mPeriod.store(0, std::memory_order_relaxed);
            mUntil.store(0, std::memory_order_relaxed);
            return;
        }
        if (elapsed < kSlowFailure) return;
        const int64_t last = mPeriod.load(std::memory_order_relaxed);
        const int64_t first = std::max<int64_t>(
                std::chrono::duration_cast<Clock::duration>(kFirstPeriod).count(), elapsed.count());
        const int64_t longest = std::chrono::duration_cast<Clock::duration>(kLongestPeriod).count();
        const int64_t period = last == 0 ? first : (last >= longest / 2 ? longest : last * 2);
        mPeriod.store(period, std::memory_order_relaxed);
        mUntil.store(end.time_since_epoch().count() + period, std::memory_order_relaxed);
    }
    // The current period in milliseconds; 0 when none.
    int64_t periodMillis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                       Clock::duration(mPeriod.load(std::memory_order_relaxed)))
                .count();
    }
    void reset() {
        mPeriod.store(0, std::memory_order_relaxed);
        mUntil.store(0, std::memory_order_relaxed);
    }

  private:
    std::atomic<int64_t> mUntil{0};   // steady clock ticks; no call before
    std::atomic<int64_t> mPeriod{0};  // ticks of the last period; 0: no back-off
};

// The process's back-off, shared by every call to the service.
ServiceBackoff& serviceBackoff();

}  // namespace camera_log
