/*
 * Checks how cells are read as numbers: which kinds HoldsNumber accepts, the values and error
 * texts NumberOf gives, and that ReadNumber matches std::from_chars bit for bit. Fixed edge texts
 * and random decimals reach both ReadPlainDecimal's fast path and the general conversion it falls
 * back to.
 */
#include "service/tsdb/cell.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

namespace service::tsdb {
namespace {

TEST(CellNumberTest, NumbersOfEveryKindAndTheErrorOfABadText) {
    struct Case {
        Cell cell;
        bool holds;
        const char* error;  // NumberOf's error; empty: the value
        // Defaults to 0 for cases whose value is never compared.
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
        // A cell that does not hold a number is checked only by HoldsNumber; Text("3") is refused
        // even though its text is numeric.
        if (!c.holds) continue;
        auto [v, err] = NumberOf(c.cell);
        EXPECT_EQ(err.Text(), c.error);
        // The value is compared only when no error is expected.
        if (*c.error == '\0') {
            EXPECT_EQ(v, c.value);
        }
    }
}

// Number texts are read exactly as the general decimal conversion reads them (the same bits,
// the same texts refused), whatever path the reading takes.
TEST(CellNumberTest, NumberTextsReadBitForBitAsTheGeneralConversion) {
    auto general = [](const std::string& t, double& v) {
        // Only a conversion that consumes the whole text counts as accepted, so "12a" and "1 " are
        // refusals.
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return ec == std::errc() && ptr == t.data() + t.size();
    };
    auto same = [&](const std::string& t) {
        SCOPED_TRACE(t);
        double want = 0, got = 0;
        const bool ok = general(t, want);
        ASSERT_EQ(ReadNumber(Cell::Number(t), got), ok);
        if (ok) {
            // Bits are compared, not values, so a sign lost on "-0" would show, where 0.0 == -0.0
            // would hide it.
            EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want));
        }
    };
    // "123456789012345" has 15 digits, the most the plain path takes; "1234567890123456" has 16
    // and goes to the general conversion. "7." and ".5" fail the plain path (point at the end, no
    // leading digit) and are left to the general one.
    for (const char* t : {"0",
                          "-0",
                          "-0.0",
                          "0.1",
                          "0.3",
                          "7.",
                          ".5",
                          "-.5",
                          "-",
                          "",
                          "1.2.3",
                          "1..2",
                          "1,5",
                          "+1",
                          "1e2",
                          "01.250",
                          "123456789012345",
                          "1234567890123456",
                          "9007199254740993",
                          "0.30000000000000004",
                          "1.0000000000000000000001",
                          "0.0000000000000000000001",
                          "0.00000000000000000000001",
                          "nan",
                          "inf",
                          "12a",
                          "1 "}) {
        same(t);
    }
    // A fixed seed gives the same 20000 texts on every run.
    std::mt19937_64 rng(15);
    for (int i = 0; i < 20000; ++i) {
        // 1 to 9 integer digits and 0 to 17 decimals give 1 to 26 digits, spanning the 15-digit
        // limit: for example, 9 integer digits and 7 decimals make 16 digits, which take the
        // general path.
        const int whole = static_cast<int>(rng() % 9), decimals = static_cast<int>(rng() % 18);
        std::string t = (rng() % 2) ? "-" : "";
        for (int d = 0; d <= whole; ++d) t += static_cast<char>('0' + rng() % 10);
        if (decimals > 0) t += '.';
        for (int d = 0; d < decimals; ++d) t += static_cast<char>('0' + rng() % 10);
        same(t);
    }
}

}  // namespace
}  // namespace service::tsdb
