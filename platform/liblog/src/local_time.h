// Local time for the main log's lines, safe in a signal handler: the zone's offset from UTC
// is cached in one atomic word and refreshed once a second with every signal blocked, so no
// handler runs on a thread while it holds the C library's zone lock, and a line never needs
// that lock itself.
#pragma once

#include <ctime>

namespace kesu::liblog {

// Month (1-12), day, hour, minute and second of `second` in local time; all zero when no
// conversion to local time has ever worked. Lock-free, no allocation.
struct LocalStamp {
    int month, day, hour, minute, second;
};
LocalStamp localStamp(time_t second);

}  // namespace kesu::liblog
