#include "service/util/timex/timex.h"

#include <gtest/gtest.h>

#include <limits>

namespace service::timex {
namespace {

TEST(ConvertStringToTime, ReadsOnlyWhatTheLayoutAllows) {
    const std::string layout = "2006-01-02 15:04:05.000";
    struct Case {
        const char* value;
        bool ok;
        int hour, ms;
    } cases[] = {
        {"2024-02-29 23:59:59.999", true, 23, 999}, {"2024-03-01 8:00:00,123", true, 8, 123},
        {"2023-02-29 00:00:00.000", false, 0, 0},   {"2024-04-31 00:00:00.000", false, 0, 0},
        {"2024-13-01 00:00:00.000", false, 0, 0},   {"2024-01-01 24:00:00.000", false, 0, 0},
        {"2024-01-01 00:00:60.000", false, 0, 0},   {"2024-01-01 00:00:00.12", false, 0, 0},
        {"2024-01-01 00:00:00.1234", false, 0, 0},  {"2024-01-01 00:00:00", false, 0, 0},
        {"24-01-01 00:00:00.000", false, 0, 0},
    };
    for (const Case& c : cases) {
        auto [t, err] = ConvertStringToTime(layout, c.value, Location::UTC());
        EXPECT_EQ(!err, c.ok) << c.value << ": " << err.Text();
        EXPECT_EQ(t.has_value(), c.ok) << c.value;
        if (t) {
            EXPECT_EQ(t->InZone().hour, c.hour) << c.value;
            EXPECT_EQ(t->Nanosecond() / 1000000, c.ms) << c.value;
        }
    }
}

TEST(Time, ZoneKeepsItsClockAndTheDefaultTextForm) {
    const Time t = Time::Date(2024, 3, 1, 9, 30, 5, 120000000, Location::Fixed("X", -5 * 3600));
    EXPECT_EQ(t.String(), "2024-03-01 09:30:05.12 -0500 X");
    EXPECT_EQ(t.UnixSec(), Time::Date(2024, 3, 1, 14, 30, 5, 0, Location::UTC()).UnixSec());
    EXPECT_TRUE(Time().IsZero());
    EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
    EXPECT_FALSE(Time().UnixNano());
    EXPECT_EQ(Time::Unix(-1, 500000000).UnixMilli(), -500);
}

TEST(Time, UnixNanoCoversTheWholeSignedRangeAndNoMore) {
    for (int64_t ns :
         {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, std::numeric_limits<int64_t>::max()}) {
        EXPECT_EQ(Time::FromUnixNano(ns).UnixNano(), ns);
    }
    const Time earliest = Time::FromUnixNano(std::numeric_limits<int64_t>::min());
    EXPECT_FALSE(Time::Unix(earliest.UnixSec(), earliest.Nanosecond() - 1).UnixNano());
    EXPECT_FALSE(Time::Unix(9223372036, 854775808).UnixNano());
}

}  // namespace
}  // namespace service::timex
