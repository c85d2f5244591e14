#include "service/util/mask/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::mask {
namespace {

TEST(Mask, URLsInAText) {
    struct Case {
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {R"(GET "http://u:pw@h:8086/ping?wait_for_leader=10s": Couldn't connect to server)",
         R"(GET "http://u:******@h:8086/ping?wait_for_leader=10s": Couldn't connect to server)"},
        {"a http://u:p@x/y@h/ and b mongodb://v:q?#@h2/db\nnext x@y:z",
         "a http://u:******@h/ and b mongodb://v:******@h2/db\nnext x@y:z"},
        {"http://token@h/ and http://h:1/x?a=b:c and no address u:p@h",
         "http://token@h/ and http://h:1/x?a=b:c and no address u:p@h"},
    };
    for (const auto& c : cases) EXPECT_EQ(URLs(c.in), c.want) << c.in;
    EXPECT_EQ(Address("mongodb://u:p w\"x@h/db"), "mongodb://u:******@h/db") << "a whole address may hold blanks";
    EXPECT_EQ(Address("root:pw@http(h:6041)/db"), "root:******@http(h:6041)/db");
    EXPECT_EQ(Address("h:6379"), "h:6379");
}

}  // namespace
}  // namespace service::mask
