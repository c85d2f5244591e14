/*
 * Checks the time helpers through their public results: reading a text against a fixed layout,
 * building a Time in a fixed-offset zone, the default text form, and the Unix conversions. It also
 * checks the edges of the signed 64-bit nanosecond range and the RFC 3339 reader, including the
 * exact error texts it gives. Each case table pairs an input with either the expected fields or
 * the expected failure.
 */
#include "service/util/timex/timex.h"

#include <gtest/gtest.h>

#include <limits>

namespace service::timex {
namespace {

// The table shows what the layout permits: a one-digit hour ("8") and a comma before the fraction
// are read. The fraction must have exactly three digits. Calendar dates are checked, so 2024-02-29
// is read but 2023-02-29 and 2024-04-31 are refused, and hour 24, second 60 and a two-digit year
// fail.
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
        // err converts to true when set, so !err must match ok; the error text is printed to name
        // the failing case.
        EXPECT_EQ(!err, c.ok) << c.value << ": " << err.Text();
        EXPECT_EQ(t.has_value(), c.ok) << c.value;
        if (t) {
            EXPECT_EQ(t->InZone().hour, c.hour) << c.value;
            // Milliseconds come from the nanosecond field: 999000000 / 1000000 gives 999 for the
            // first case.
            EXPECT_EQ(t->Nanosecond() / 1000000, c.ms) << c.value;
        }
    }
}

TEST(Time, ZoneKeepsItsClockAndTheDefaultTextForm) {
    const Time t = Time::Date(2024, 3, 1, 9, 30, 5, 120000000, Location::Fixed("X", -5 * 3600));
    // 120000000 ns prints as ".12": trailing zeros of the fraction are dropped, and the offset
    // comes before the zone name.
    EXPECT_EQ(t.String(), "2024-03-01 09:30:05.12 -0500 X");
    EXPECT_EQ(t.UnixSec(), Time::Date(2024, 3, 1, 14, 30, 5, 0, Location::UTC()).UnixSec());
    EXPECT_TRUE(Time().IsZero());
    EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
    // A zero Time lies far before 1677, so UnixNano gives an empty result rather than a number.
    EXPECT_FALSE(Time().UnixNano());
    // -1 s plus 0.5 s is -0.5 s, that is -500 ms, so the conversion keeps the sign instead of
    // truncating toward -1000.
    EXPECT_EQ(Time::Unix(-1, 500000000).UnixMilli(), -500);
}

TEST(Time, UnixNanoCoversTheWholeSignedRangeAndNoMore) {
    for (int64_t ns :
         {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, std::numeric_limits<int64_t>::max()}) {
        // Both ends of int64 and the values around zero must convert to a Time and back unchanged.
        EXPECT_EQ(Time::FromUnixNano(ns).UnixNano(), ns);
    }
    const Time earliest = Time::FromUnixNano(std::numeric_limits<int64_t>::min());
    // One nanosecond before the earliest representable instant falls outside the range.
    EXPECT_FALSE(Time::Unix(earliest.UnixSec(), earliest.Nanosecond() - 1).UnixNano());
    // 9223372036 s plus 854775808 ns is INT64_MAX + 1 ns, one step past the latest instant.
    EXPECT_FALSE(Time::Unix(9223372036, 854775808).UnixNano());
}

// RFC 3339 texts read into the system clock, whose signed 64-bit nanosecond count spans
// 1677-09-21 to 2262-04-11 only.
TEST(ParseRFC3339, ReadsTheClockRangeAndRefusesWhatLiesBeyond) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* text;
        const char* error;  // what follows the quoted text; empty: read, giving nanos
        int64_t nanos = 0;
    } cases[] = {
        {"2024-03-15T08:00:00+08:00", "", 1710460800000000000},
        {"2024-02-29T00:00:00.5z", "", 1709164800500000000},
        {"2262-04-11T23:47:16.854775807Z", "", kMax},
        {"2262-04-12T07:47:16.854775807+08:00", "", kMax},  // the offset brings it back into range
        {"1677-09-21T00:12:43.145224192Z", "", kMin},
        {"2262-04-11T23:47:16.854775808Z", ": time out of range"},
        {"2263-01-01T00:00:00Z", ": time out of range"},
        {"9999-12-31T23:59:59.999999999-23:59", ": time out of range"},
        {"1677-09-21T00:12:43.145224191Z", ": time out of range"},
        {"0000-01-01T00:00:00Z", ": time out of range"},
        {"2023-02-29T00:00:00Z", ": day out of range"},
        {"2024-04-31T00:00:00Z", ": day out of range"},
        {"2024-03-15 08:00:00Z", " as RFC 3339: cannot parse"},
        {"2024-03-15T24:00:00Z", " as RFC 3339: cannot parse"},
        {"2024-03-15T08:00:00.Z", " as RFC 3339: cannot parse"},
        {"2024-03-15T08:00:00+0800", " as RFC 3339: cannot parse"},
        {"2024-03-15T08:00:00Zx", " as RFC 3339: cannot parse"},
    };
    for (const Case& c : cases) {
        auto [t, err] = ParseRFC3339(c.text);
        // An empty error string marks a case that must parse.
        if (*c.error == '\0') {
            ASSERT_FALSE(err) << c.text << ": " << err.Text();
            EXPECT_EQ(t.time_since_epoch().count(), c.nanos) << c.text;
        } else {
            // Every error starts with the quoted input, and the case supplies the rest of the
            // message.
            EXPECT_EQ(err.Text(), fmt::format("parsing time \"{}\"{}", c.text, c.error));
        }
    }
}

}  // namespace
}  // namespace service::timex
