/*
 * Checks, table-driven, that ContextError tells apart a context that is still live, one past its
 * deadline and one cancelled, including the mixed cases.
 */
#include "service/context/context.h"

#include <gtest/gtest.h>

namespace service {
namespace {

using namespace std::chrono_literals;

TEST(ContextError, SaysWhyTheContextEnded) {
    auto [cancelled, cancel] = Context::Background().WithCancel();
    // Cancelled before the table is built, so every case derived from it is already done.
    cancel();
    struct Case {
        const char* name;
        Context ctx;
        const char* want;  // empty: no error
    } cases[] = {
        {"background", Context::Background(), ""},
        {"deadline ahead", Context::Background().WithTimeout(1h), ""},
        {"deadline passed", Context::Background().WithTimeout(-1s), "context deadline exceeded"},
        {"cancelled", cancelled, "context canceled"},
        {"cancelled and past its deadline", cancelled.WithTimeout(-1s), "context deadline exceeded"},
        {"cancelled parent, deadline ahead", cancelled.WithTimeout(1h), "context canceled"},
    };
    for (const auto& c : cases) {
        Error err = ContextError(c.ctx);
        // An error is expected exactly when want is non-empty.
        EXPECT_EQ(static_cast<bool>(err), c.want[0] != '\0') << c.name;
        EXPECT_EQ(err.Text(), c.want) << c.name;
    }
}

}  // namespace
}  // namespace service
