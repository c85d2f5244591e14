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

namespace {
// A kind of error of a connector's own, as the Redis network errors are.
class Kind final : public service::errors::Cause {
  public:
    explicit Kind(bool flag) : flag_(flag) {}
    std::string Text() const override { return "dial tcp: i/o timeout"; }
    bool flag_;
};
}  // namespace

TEST(ErrorTest, WrappedErrorsKeepTheirCauseAndTheirOwnText) {
    namespace errors = service::errors;
    const Error inner(std::make_shared<Kind>(true));
    const Error once = errors::Wrap("查询错误: " + inner.Text(), inner);
    const Error twice = errors::New("根据采油井modelId获取采油井列表失败，" + once.Text(), once);
    const Error formatted = errors::Wrapf(twice, "创建Redis客户端错误: {:+}", inner);
    EXPECT_EQ(once.Text(), "查询错误: dial tcp: i/o timeout");
    EXPECT_EQ(twice.Text(), "根据采油井modelId获取采油井列表失败，查询错误: dial tcp: i/o timeout");
    EXPECT_EQ(formatted.Text(), "创建Redis客户端错误: dial tcp: i/o timeout");
    for (const Error* e : {&once, &twice, &formatted}) {
        ASSERT_NE(e->As<Kind>(), nullptr) << e->Text();
        EXPECT_EQ(e->As<Kind>(), inner.As<Kind>());
        EXPECT_TRUE(e->As<Kind>()->flag_);
    }
    EXPECT_EQ(errors::Plain("查询错误: dial tcp: i/o timeout").As<Kind>(), nullptr);

    // A wrap made by New records its stack as New does; the others print their text alone.
    EXPECT_EQ(fmt::format("{:+}", twice).rfind(twice.Text() + "\n", 0), 0u);
    EXPECT_EQ(fmt::format("{:+}", once), once.Text());

    // Identity is each error's own: a wrap is not the distinguished error beneath it.
    EXPECT_FALSE(once.Is(inner));
    EXPECT_TRUE(once.Is(Error(once)));
    EXPECT_EQ(errors::Wrap("x", Error()).Text(), "x");
    EXPECT_EQ(errors::Wrap("x", Error()).As<Kind>(), nullptr);
}
