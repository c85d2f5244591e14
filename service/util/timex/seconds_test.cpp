/*
 * Checks Seconds for nanosecond and millisecond durations at zero, at ordinary values, and at the
 * edges where the count stops fitting and is clamped instead of wrapping.
 */
#include "service/util/timex/seconds.h"

#include <gtest/gtest.h>

#include <limits>

namespace service::timex {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Seconds, ClampedToTheDurationsRange) {
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
    constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t seconds;
        nanoseconds ns;
        milliseconds ms;
    };
    // 9'223'372'036 is the largest whole-second count whose nanoseconds fit in int64, so one more
    // clamps to nanoseconds::max while milliseconds still hold it exactly.
    const Case cases[] = {
        {0, nanoseconds(0), milliseconds(0)},
        {60, nanoseconds(60'000'000'000), milliseconds(60'000)},
        {-5, nanoseconds(-5'000'000'000), milliseconds(-5'000)},
        // The largest counts that fit, and one past them.
        {9'223'372'036, nanoseconds(9'223'372'036'000'000'000), milliseconds(9'223'372'036'000)},
        {9'223'372'037, nanoseconds::max(), milliseconds(9'223'372'037'000)},
        {-9'223'372'037, nanoseconds::min(), milliseconds(-9'223'372'037'000)},
        // Would wrap to about 290 ms as nanoseconds.
        {18'446'744'074, nanoseconds::max(), milliseconds(18'446'744'074'000)},
        {9'223'372'036'854'776, nanoseconds::max(), milliseconds::max()},
        {kMost, nanoseconds::max(), milliseconds::max()},
        {kLeast, nanoseconds::min(), milliseconds::min()},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags each failure with its case's seconds value.
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Seconds(c.seconds), c.ns);
        // Milliseconds clamp only above 9'223'372'036'854'775 seconds, which the case one above
        // that shows.
        EXPECT_EQ(Seconds<milliseconds>(c.seconds), c.ms);
    }
}

}  // namespace
}  // namespace service::timex
