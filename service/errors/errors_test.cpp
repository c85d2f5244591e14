#include "service/errors/errors.h"

#include <gtest/gtest.h>

using service::errors::Error;

TEST(ErrorTest, NewKeepsTextAndRecordsStack) {
    Error e = service::errors::New("bad %d value");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "bad %d value");
    EXPECT_EQ(fmt::format("{}", e), "bad %d value");
    EXPECT_NE(fmt::format("{:+}", e), "bad %d value");
    EXPECT_EQ(fmt::format("{:+}", e).rfind("bad %d value\n", 0), 0u);
}

TEST(ErrorTest, IdentityComparison) {
    Error a = service::errors::Plain("x");
    Error b = service::errors::Plain("x");
    Error a2 = a;
    EXPECT_TRUE(a.Is(a2));
    EXPECT_FALSE(a.Is(b));
    EXPECT_FALSE(Error());
}
