// Local time for the camera log lines without the C library's zone lock where a signal
// handler could meet it: the zone's offset from UTC is cached in one atomic word, read
// without any lock under mLock, and refreshed once a second outside mLock with every
// signal blocked (so that no handler on the refreshing thread runs while it holds the
// zone lock). The broken-down time is computed from the offset.
#pragma once

#include <cstdint>
#include <ctime>

namespace camera_log {

// The cached offset, for the line of `second`: *offset is the local time's offset from UTC
// in seconds, or *known is false when no conversion to local time has worked. Returns
// false when the cache was made for another second (the caller refreshes it later, outside
// mLock); the offset is the last one known either way. Lock-free and async-signal-safe.
bool cachedZoneOffset(time_t second, int32_t* offset, bool* known);

// Converts the time of the current second with the C library (signals blocked meanwhile)
// and caches its offset, unless another thread is doing so for the same second. Never
// with mLock held, never in a message nested in another on the same thread.
void refreshZoneOffset(time_t second);

// The local broken-down time of `second` at `offset` (date and time fields only).
void localTimeAt(time_t second, int32_t offset, struct tm* out);

}  // namespace camera_log
