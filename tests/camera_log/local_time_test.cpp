// The camera log lines' local time: the calendar computed from a cached zone offset, and
// the offset that a refresh caches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "local_time.h"

namespace {

using camera_log::cachedZoneOffset;
using camera_log::localTimeAt;
using camera_log::refreshZoneOffset;

void expectCalendar(time_t second, int32_t offset) {
    struct tm computed {};
    localTimeAt(second, offset, &computed);
    const time_t shifted = second + offset;
    struct tm expected {};
    ASSERT_NE(gmtime_r(&shifted, &expected), nullptr);
    EXPECT_EQ(computed.tm_year, expected.tm_year) << second << " " << offset;
    EXPECT_EQ(computed.tm_mon, expected.tm_mon) << second << " " << offset;
    EXPECT_EQ(computed.tm_mday, expected.tm_mday) << second << " " << offset;
    EXPECT_EQ(computed.tm_hour, expected.tm_hour) << second << " " << offset;
    EXPECT_EQ(computed.tm_min, expected.tm_min) << second << " " << offset;
    EXPECT_EQ(computed.tm_sec, expected.tm_sec) << second << " " << offset;
}

// Leap days, century years, the epoch and before it, far years, offsets across midnight.
TEST(LocalTime, CalendarMatchesTheCLibrary) {
    const time_t seconds[] = {0,          -1,          951782399,    951782400,
                              4107542399, 4107542400,  1709164800,   1709251199,
                              -86400,     -2208988800, 253402300799, 1798761599};
    const int32_t offsets[] = {0, 3600, -3600, 19800, -36000, 50400, -43200};
    for (time_t second : seconds) {
        for (int32_t offset : offsets)
            expectCalendar(second, offset);
    }
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> anySecond(-(int64_t{1} << 35), int64_t{1} << 35);
    std::uniform_int_distribution<int32_t> anyOffset(-14 * 3600, 14 * 3600);
    for (int i = 0; i < 20000; ++i)
        expectCalendar(static_cast<time_t>(anySecond(random)), anyOffset(random));
}

struct ZoneCase {
    const char* name;
    const char* tz;
    time_t second;
    int32_t offset;
};

void PrintTo(const ZoneCase& c, std::ostream* os) {
    *os << c.name;
}

class ZoneOffsetTest : public testing::TestWithParam<ZoneCase> {
  protected:
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

// A refresh caches the zone's offset of that second (summer time included); the cache
// answers for that second, and for any other it gives the same offset as stale.
TEST_P(ZoneOffsetTest, RefreshCachesTheOffsetOfItsSecond) {
    const ZoneCase& c = GetParam();
    setenv("TZ", c.tz, 1);
    tzset();
    refreshZoneOffset(c.second);
    int32_t offset = 0;
    bool known = false;
    EXPECT_TRUE(cachedZoneOffset(c.second, &offset, &known));
    EXPECT_TRUE(known);
    EXPECT_EQ(offset, c.offset);
    EXPECT_FALSE(cachedZoneOffset(c.second + 1, &offset, &known));
    EXPECT_EQ(offset, c.offset);
}

// 2026-03-29 01:00:00 UTC: central Europe goes to summer time.
INSTANTIATE_TEST_SUITE_P(
        Zones, ZoneOffsetTest,
        testing::Values(ZoneCase{"utc", "UTC0", 1767225600, 0},
                        ZoneCase{"halfHourEast", "IST-5:30", 1767225601, 19800},
                        ZoneCase{"west", "HST10", 1767225602, -36000},
                        ZoneCase{"beforeSummerTime", "CET-1CEST,M3.5.0,M10.5.0/3", 1774745999,
                                 3600},
                        ZoneCase{"inSummerTime", "CET-1CEST,M3.5.0,M10.5.0/3", 1774746000, 7200}),
        [](const testing::TestParamInfo<ZoneCase>& info) { return info.param.name; });

}  // namespace
