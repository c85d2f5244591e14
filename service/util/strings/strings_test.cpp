/*
 * Tests the ASCII string helpers with table-driven cases. They check that non-ASCII bytes, NUL and
 * non-letter punctuation pass through unchanged, and that empty inputs give the documented empty
 * or single-part results.
 */
#include "service/util/strings/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::strings {
namespace {

// Upper and Lower are run on one string mixing letters, digits, punctuation and multi-byte UTF-8.
TEST(Strings, CaseChangesOnlyASCIILetters) {
    // Digits, punctuation and the bytes of a UTF-8 letter pass through unchanged.
    const std::string mixed = "Rabbit_mq-2 \xc3\xa4\xc3\x84 {}";
    EXPECT_EQ(Upper(mixed), "RABBIT_MQ-2 \xc3\xa4\xc3\x84 {}");
    EXPECT_EQ(Lower(mixed), "rabbit_mq-2 \xc3\xa4\xc3\x84 {}");
    EXPECT_EQ(Upper(""), "");
    // A selector is compared after upper-casing; an embedded NUL is kept.
    EXPECT_EQ(Upper(std::string("ta\0os", 5)), std::string("TA\0OS", 5));
}

TEST(Strings, EqualFoldIgnoresOnlyASCIICase) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Authorization", "authorization", true},
        {"CONTENT-type", "content-TYPE", true},
        {"", "", true},
        {"true", "tru", false},  // a prefix is not equal
        {"true", "truee", false},
        {"\xc3\xa4", "\xc3\x84", false},  // not ASCII: no folding
        {"a-b", "a_b", false},
        {"[", "{", false},  // differ by the ASCII case bit but are no letters
        {"@", "`", false},
    };
    // Each pair is checked in both orders, so the comparison is also shown to be symmetric.
    for (const auto& c : cases) {
        EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(Strings, TrimCutsOnlyTheGivenBytesAtTheEnds) {
    struct Case {
        std::string_view text, cutset, trim, trim_right;
    };
    // Each case gives the expected result of both Trim and TrimRight for the same text and cutset.
    const Case cases[] = {
        {"  a b \t\r\n", kSpace, "a b", "  a b"},
        {"\v\fx\v\f", kSpace, "x", "\v\fx"},
        {" \t\n ", kSpace, "", ""},
        {"", kSpace, "", ""},
        {"x", kSpace, "x", "x"},
        {"1.5 \v", " \t\n\r", "1.5 \v", "1.5 \v"},  // a byte outside the cutset stops the cut
        {"--a-b--", "-", "a-b", "--a-b"},
        {"\xc2\xa0"
         "a\xc2\xa0",
         kSpace,
         "\xc2\xa0"
         "a\xc2\xa0",
         "\xc2\xa0"
         "a\xc2\xa0"},  // no Unicode spaces
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Trim(c.text, c.cutset), c.trim) << c.text;
        EXPECT_EQ(TrimRight(c.text, c.cutset), c.trim_right) << c.text;
    }
    // An explicit length is needed here, because a literal holding NUL would otherwise end at its
    // first NUL.
    EXPECT_EQ(Trim(std::string_view("\0a\0", 3)), std::string_view("\0a\0", 3));  // NUL is no space
}

TEST(Strings, SplitN) {
    struct Case {
        std::string_view text;
        char sep;
        int64_t n;
        std::vector<std::string_view> want;
    };
    // The n values lie below, at and above the number of parts: n = 5 on three parts still yields
    // three, and n = 1 returns the text whole.
    const Case cases[] = {
        {"x/y/z", '/', 2, {"x", "y/z"}},
        {"x/y/z", '/', -1, {"x", "y", "z"}},
        {"x/y/z", '/', 0, {}},
        {"x/y/z", '/', 1, {"x/y/z"}},
        {"x/y/z", '/', 5, {"x", "y", "z"}},
        {"a.b.c", '.', 2, {"a", "b.c"}},
        {"plain", '/', -1, {"plain"}},
        {"", '/', -1, {""}},
        {"", '/', 0, {}},
        {"/a/", '/', -1, {"", "a", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitN(c.text, c.sep, c.n), c.want) << c.text << " n=" << c.n;
        // Split is SplitN with n = -1, so only the unlimited cases are checked against it as well.
        if (c.n < 0) {
            EXPECT_EQ(Split(c.text, c.sep), c.want) << c.text;
        }
    }
}

// Join is a template, so both string and string_view items are tried.
TEST(Strings, JoinPutsTheSeparatorBetweenItems) {
    EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, "/"), "a/b/c");
    EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(Join(std::vector<std::string>{}, "/"), "");
    // Two empty items still get the separator between them.
    EXPECT_EQ(Join(std::vector<std::string>{"", ""}, "."), ".");
    EXPECT_EQ(Join(std::vector<std::string_view>{"x"}, "."), "x");
}

}  // namespace
}  // namespace service::strings
