// The "time" column of a production-time row: a driver's time cell or an RFC 3339 text; a
// value that cannot be read leaves the row's time as it was.
#include <gtest/gtest.h>

#include "internal/app/bll/b_qavtor.h"

namespace app::bll {
namespace {

using service::tsdb::Cell;

TEST(TimeColumnTest, ReadsTimeCellsAndTextsAndKeepsTheTimeOnError) {
    struct Case {
        Cell cell;
        const char* error;  // empty: read, giving nanos
        int64_t nanos = 0;
    } cases[] = {
        {Cell::Text("2024-03-15T08:00:00+08:00"), "", 1710460800000000000},
        {Cell::TimeNanos(1710460800000000001), "", 1710460800000000001},
        {Cell::Text("2262-04-11T23:47:16.854775808Z"),
         "parsing time \"2262-04-11T23:47:16.854775808Z\": time out of range"},
        {Cell::Text("2024-03-15 08:00:00Z"), "parsing time \"2024-03-15 08:00:00Z\" as RFC 3339: cannot parse"},
        {Cell::Number("1710460800"), "time is not a text"},
    };
    const auto kept = std::chrono::system_clock::time_point(std::chrono::seconds(7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        entity::TYM tym;
        tym.Time = kept;
        service::Error err = ServiceMeasure::setInfluxResult(tym, "time", c.cell);
        if (*c.error == '\0') {
            ASSERT_FALSE(err) << err.Text();
            EXPECT_EQ(tym.Time.time_since_epoch().count(), c.nanos);
        } else {
            EXPECT_EQ(err.Text(), c.error);
            EXPECT_EQ(tym.Time, kept);
        }
    }
}

}  // namespace
}  // namespace app::bll
