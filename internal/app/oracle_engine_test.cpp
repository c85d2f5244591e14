/*
 * Table checks for the two text conversions the engine relies on. One is placeholder numbering,
 * which turns each ? outside quotes and comments into :1, :2, and so on. The other is the decimal
 * text that numbers are bound and echoed as.
 */
#include "internal/app/oracle_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace app {
namespace {

TEST(NumberPlaceholders, NumbersOnlyMarksOutsideQuotesAndComments) {
    struct Case {
        std::string in, out;
        int count;
    };
    // An unclosed quote or block comment runs to the end of the text, so a mark inside it stays
    // unnumbered; a lone slash or minus is plain text.
    for (const Case& c : std::vector<Case>{
             {"SELECT 1", "SELECT 1", 0},
             {"VALUES (?,?, ?)", "VALUES (:1,:2, :3)", 3},
             {"WHERE a = '?' AND b = ?", "WHERE a = '?' AND b = :1", 1},
             {"WHERE a = 'it''s ?' AND b = ?", "WHERE a = 'it''s ?' AND b = :1", 1},
             {"SELECT \"a?b\" FROM t WHERE c = ?", "SELECT \"a?b\" FROM t WHERE c = :1", 1},
             {"SELECT ? -- why?\nFROM t WHERE c = ?", "SELECT :1 -- why?\nFROM t WHERE c = :2", 2},
             {"SELECT ? /* ? */ , ?", "SELECT :1 /* ? */ , :2", 2},
             {"SELECT ? -- ?", "SELECT :1 -- ?", 1},
             {"SELECT 'open ?", "SELECT 'open ?", 0},
             {"SELECT ? /* open ?", "SELECT :1 /* open ?", 1},
             {"SELECT 4/2, ?-1", "SELECT 4/2, :1-1", 1},
             {R"(INTO "P"."Q" ("ID","RQ") VALUES (?,TO_DATE(?, 'YYYY-MM-DD')) SELECT 1 FROM DUAL)",
              R"(INTO "P"."Q" ("ID","RQ") VALUES (:1,TO_DATE(:2, 'YYYY-MM-DD')) SELECT 1 FROM DUAL)", 2},
         }) {
        // Starting at -1 makes a call that never writes the count fail the check.
        int count = -1;
        EXPECT_EQ(NumberPlaceholders(c.in, &count), c.out) << c.in;
        EXPECT_EQ(count, c.count) << c.in;
    }
}

// A number is bound, and echoed, as its shortest decimal text without exponent.
TEST(BoundNumbers, ShortestDecimalWithoutExponent) {
    struct Case {
        double in;
        std::string out;
    };
    // 1e21 and 1.2345678901234568e20 come out as whole digits with no exponent, and 1e-7 comes out
    // with leading zeros.
    for (const Case& c : std::vector<Case>{{0.5, "0.5"},
                                           {23.125, "23.125"},
                                           {14, "14"},
                                           {1.0 / 6, "0.16666666666666666"},
                                           {-2.25, "-2.25"},
                                           {1e21, "1000000000000000000000"},
                                           {1.2345678901234568e20, "123456789012345680000"},
                                           {1e-7, "0.0000001"},
                                           {0.1 + 0.2, "0.30000000000000004"}}) {
        EXPECT_EQ(service::json::PlainDecimal(c.in), c.out);
        // Reading the text back gives the same double, so binding through decimal text loses no
        // precision.
        EXPECT_EQ(std::stod(c.out), c.in) << c.out;
    }
}

}  // namespace
}  // namespace app
