/*
 * Checks HoldsNumber and NumberOf over one table of cells. Number-text, integer and float cells
 * count as numbers and give their value. A number text that does not parse, including one with a
 * trailing space, gives a ParseFloat-style syntax error. Text, null and time cells are not numbers
 * at all.
 */
#include "service/init/tsdb/cell.h"

#include <gtest/gtest.h>

namespace service::tsdb {
namespace {

TEST(CellNumberTest, NumbersOfEveryKindAndTheErrorOfABadText) {
    struct Case {
        Cell cell;
        bool holds;
        const char* error;  // NumberOf's error; empty: the value
        double value = 0;
    } cases[] = {
        {Cell::Number("12.50"), true, "", 12.5},
        {Cell::Number("-1e3"), true, "", -1000},
        {Cell::Int(-7), true, "", -7},
        {Cell::Float(0.25), true, "", 0.25},
        {Cell::Number("x1"), true, "strconv.ParseFloat: parsing \"x1\": invalid syntax"},
        {Cell::Number("1.5 "), true, "strconv.ParseFloat: parsing \"1.5 \": invalid syntax"},
        {Cell::Text("3"), false, ""},
        {Cell::Null(), false, ""},
        {Cell::TimeNanos(5), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.cell.GetKind()) << " " << c.cell.View());
        EXPECT_EQ(HoldsNumber(c.cell), c.holds);
        if (!c.holds) continue;
        auto [v, err] = NumberOf(c.cell);
        EXPECT_EQ(err.Text(), c.error);
        // An empty error string marks a case whose parsed value is compared; for a failing parse
        // only the error text is checked.
        if (*c.error == '\0') {
            EXPECT_EQ(v, c.value);
        }
    }
}

}  // namespace
}  // namespace service::tsdb
