#include "service/util/strings/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace service::strings {
namespace {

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
    for (const auto& c : cases) {
        EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace service::strings
