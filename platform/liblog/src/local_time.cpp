#include "local_time.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

namespace kesu::liblog {

namespace {

// The second the offset was taken for (upper 40 bits) and the offset plus kBias (lower 24
// bits); 0 before the first conversion, kUnknown in the low bits when it failed.
constexpr int kOffsetBits = 24;
constexpr int64_t kBias = int64_t{1} << (kOffsetBits - 1);
constexpr uint64_t kMask = (uint64_t{1} << kOffsetBits) - 1;
constexpr uint64_t kUnknown = kMask;

std::atomic<uint64_t> gZone{0};
std::atomic<int64_t> gRefreshing{-1};

void refresh(time_t second) {
    int64_t claimed = gRefreshing.load(std::memory_order_relaxed);
    if (claimed == second ||
        !gRefreshing.compare_exchange_strong(claimed, second, std::memory_order_relaxed)) {
        return;
    }
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    struct tm local {};
    const bool converted = localtime_r(&second, &local) != nullptr;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    uint64_t biased = kUnknown;
    if (converted && local.tm_gmtoff > -kBias && local.tm_gmtoff < kBias)
        biased = static_cast<uint64_t>(local.tm_gmtoff + kBias);
    gZone.store((static_cast<uint64_t>(second) << kOffsetBits) | biased, std::memory_order_relaxed);
}

}  // namespace

LocalStamp localStamp(time_t second) {
    if (second < 0) second = 0;
    uint64_t zone = gZone.load(std::memory_order_relaxed);
    // The first line of a second refreshes the offset (another thread's refresh of the same
    // second is not waited for: its offset of the second before serves).
    if (zone == 0 || (zone >> kOffsetBits) != static_cast<uint64_t>(second)) {
        refresh(second);
        zone = gZone.load(std::memory_order_relaxed);
    }
    if (zone == 0 || (zone & kMask) == kUnknown) return LocalStamp{};
    const int64_t t = static_cast<int64_t>(second) + static_cast<int64_t>(zone & kMask) - kBias;
    int64_t days = t / 86400;
    int64_t secondOfDay = t % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // The civil date of a day count (proleptic Gregorian calendar, eras of 400 years).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra =
            (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    LocalStamp stamp{};
    stamp.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    stamp.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    stamp.hour = static_cast<int>(secondOfDay / 3600);
    stamp.minute = static_cast<int>(secondOfDay / 60 % 60);
    stamp.second = static_cast<int>(secondOfDay % 60);
    return stamp;
}

}  // namespace kesu::liblog
