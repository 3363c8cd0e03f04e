// The zone offset cache behind the camera log lines' local time (see local_time.h).
#include "local_time.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace camera_log {

namespace {

// One word: the second the offset was taken for (upper 40 bits, as an unsigned count of
// seconds since 1970) and the offset plus kOffsetBias (lower 24 bits); kUnknown when no
// conversion has worked. Zero until the first refresh.
constexpr int kOffsetBits = 24;
constexpr int64_t kOffsetBias = int64_t{1} << (kOffsetBits - 1);
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;
constexpr uint64_t kUnknown = kOffsetMask;  // no offset is this far out

std::atomic<uint64_t> gZone{0};
// The second a refresh is claimed for, so that one thread a second converts.
std::atomic<int64_t> gRefreshing{-1};

uint64_t pack(time_t second, uint64_t biasedOffset) {
    return (static_cast<uint64_t>(second) << kOffsetBits) | biasedOffset;
}

}  // namespace

bool cachedZoneOffset(time_t second, int32_t* offset, bool* known) {
    const uint64_t zone = gZone.load(std::memory_order_relaxed);
    const uint64_t biased = zone & kOffsetMask;
    *known = zone != 0 && biased != kUnknown;
    *offset = *known ? static_cast<int32_t>(static_cast<int64_t>(biased) - kOffsetBias) : 0;
    return zone != 0 && (zone >> kOffsetBits) == static_cast<uint64_t>(second);
}

void refreshZoneOffset(time_t second) {
    if (second < 0) return;
    int64_t claimed = gRefreshing.load(std::memory_order_relaxed);
    if (claimed == second ||
        !gRefreshing.compare_exchange_strong(claimed, second, std::memory_order_relaxed)) {
        return;
    }
    // No handler may run on this thread while the C library holds its zone lock: one that
    // logs would need the lock again.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    struct tm local {};
    const bool converted = localtime_r(&second, &local) != nullptr;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    uint64_t biased = kUnknown;
    if (converted && local.tm_gmtoff > -kOffsetBias && local.tm_gmtoff < kOffsetBias)
        biased = static_cast<uint64_t>(local.tm_gmtoff + kOffsetBias);
    gZone.store(pack(second, biased), std::memory_order_relaxed);
}

void localTimeAt(time_t second, int32_t offset, struct tm* out) {
    // Days since 1970-01-01 and the second of the day, then the civil date of the day
    // (proleptic Gregorian calendar, eras of 400 years).
    const int64_t t = static_cast<int64_t>(second) + offset;
    int64_t days = t / 86400;
    int64_t secondOfDay = t % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra =
            (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    *out = {};
    out->tm_year = static_cast<int>(year - 1900);
    out->tm_mon = static_cast<int>(month - 1);
    out->tm_mday = static_cast<int>(day);
    out->tm_hour = static_cast<int>(secondOfDay / 3600);
    out->tm_min = static_cast<int>(secondOfDay / 60 % 60);
    out->tm_sec = static_cast<int>(secondOfDay % 60);
}

}  // namespace camera_log
