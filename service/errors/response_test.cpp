/*
 * Tests which text a ResponseError reports and that Error::As sees through its ERR. It also checks
 * that the constructors format the message, and that each predefined value carries the expected
 * message, code and status.
 */
#include "service/errors/response.h"

#include <gtest/gtest.h>

namespace errors = service::errors;

TEST(ResponseError, TextIsTheWrappedCauseWhenSetElseTheMessage) {
    errors::ResponseError e;
    // A default ResponseError has an empty Message and no ERR, so its text is empty.
    EXPECT_EQ(e.Text(), "");
    e.Message = "msg";
    EXPECT_EQ(e.Text(), "msg");
    e.ERR = errors::Plain("cause");
    // Once ERR is set, Message no longer shows in the text.
    EXPECT_EQ(e.Text(), "cause");

    // The wrapped cause's kind is seen through it.
    struct Reset final : errors::Cause {
        std::string Text() const override { return "connection reset"; }
    };
    auto outer = std::make_shared<errors::ResponseError>();
    outer->ERR = service::Error(std::make_shared<Reset>());
    const service::Error err(outer);
    EXPECT_EQ(err.Text(), "connection reset");
    // As walks from outer through Wrapped, which returns ERR's cause, so both lookups reach the
    // same Reset object.
    EXPECT_EQ(err.As<Reset>(), outer->ERR.As<Reset>());
    EXPECT_NE(err.As<Reset>(), nullptr);
}

TEST(ResponseError, ConstructorsFormatTheMessage) {
    // The message is always a format: "bad {} at {}" with "name" and 3 gives "bad name at 3".
    service::Error err = errors::New400Response("bad {} at {}", "name", 3);
    const auto* r = err.As<errors::ResponseError>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, 400);
    EXPECT_EQ(r->StatusCode, 400);
    EXPECT_EQ(err.Text(), "bad name at 3");
    // The constructors leave Key and ERR empty.
    EXPECT_TRUE(r->Key.empty());
    EXPECT_FALSE(r->ERR);

    // Code and status need not match: here 7 and 503.
    service::Error down = errors::NewResponse(7, 503, "down");
    const auto* other = down.As<errors::ResponseError>();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Code, 7);
    EXPECT_EQ(other->StatusCode, 503);
}

TEST(ResponseError, PredefinedValues) {
    struct Case {
        // A reference, so As inspects the very global object rather than a copy.
        const service::Error& err;
        int64_t code;
        std::string message;
    };
    const Case cases[] = {
        {errors::ErrBadRequest, 400, "请求发生错误"},
        {errors::ErrInvalidParent, 400, "无效的父级节点"},
        {errors::ErrNotAllowDeleteWithChild, 400, "含有子级\xEF\xBC\x8C不能删除"},
        {errors::ErrNotAllowDelete, 400, "资源不允许删除"},
        {errors::ErrInvalidUserName, 400, "无效的用户名"},
        {errors::ErrInvalidPassword, 400, "无效的密码"},
        {errors::ErrInvalidUser, 400, "无效的用户"},
        {errors::ErrUserDisable, 400, "用户被禁用\xEF\xBC\x8C请联系管理员"},
        {errors::ErrNoPerm, 401, "无访问权限"},
        {errors::ErrInvalidToken, 401, "令牌失效"},
        {errors::ErrNotToken, 401, "未找到令牌"},
        {errors::ErrNotFound, 404, "资源不存在"},
        {errors::ErrMethodNotAllow, 405, "方法不被允许"},
        {errors::ErrTooManyRequests, 429, "请求过于频繁"},
        {errors::ErrInternalServer, 500, "服务器发生错误"},
    };
    for (const auto& c : cases) {
        const auto* r = c.err.As<errors::ResponseError>();
        ASSERT_NE(r, nullptr) << c.message;
        EXPECT_EQ(r->Message, c.message);
        // The predefined values have no ERR, so their text is their Message.
        EXPECT_EQ(c.err.Text(), c.message);
        EXPECT_EQ(r->Code, c.code) << c.message;
        // Every predefined value has equal code and status, so one column checks both.
        EXPECT_EQ(r->StatusCode, c.code) << c.message;
    }
}
