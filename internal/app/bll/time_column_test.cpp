// The "time" column of a production-time row: RFC 3339 texts read into the system clock,
// whose signed 64-bit nanosecond count spans 1677-09-21 to 2262-04-11 only.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "internal/app/bll/b_qavtor.h"

namespace app::bll {
namespace {

TEST(TimeColumnTest, ReadsTheClockRangeAndRefusesWhatLiesBeyond) {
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
    };
    const auto kept = std::chrono::system_clock::time_point(std::chrono::seconds(7));
    for (const Case& c : cases) {
        entity::TYM tym;
        tym.Time = kept;
        service::Error err = ServiceMeasure::setInfluxResult(tym, "time", service::tsdb::Cell::Text(c.text));
        if (*c.error == '\0') {
            ASSERT_FALSE(err) << c.text << ": " << err.Text();
            EXPECT_EQ(tym.Time.time_since_epoch().count(), c.nanos) << c.text;
        } else {
            EXPECT_EQ(err.Text(), fmt::format("parsing time \"{}\"{}", c.text, c.error));
            EXPECT_EQ(tym.Time, kept) << c.text;
        }
    }
}

}  // namespace
}  // namespace app::bll
