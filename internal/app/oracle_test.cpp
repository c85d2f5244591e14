/*
 * Checks that InitOracle refuses a config with no database name, returning that error with no
 * value, no cleanup and nothing echoed.
 */
#include "internal/app/oracle.h"

#include <gtest/gtest.h>

#include <string>

namespace app {
namespace {

TEST(InitOracle, EmptyDatabaseIsRefusedBeforeAnyConnection) {
    config::Oracle o;
    o.Host = "127.0.0.1";
    o.Port = 1;
    std::string echoed;
    // The callback gathers every echoed line, so the string stays empty unless InitOracle writes
    // output.
    auto r = InitOracle(o, [&](std::string_view line) { echoed += line; });
    EXPECT_EQ(r.err.Text(), "dbname is empty");
    EXPECT_EQ(r.value, nullptr);
    EXPECT_FALSE(r.cleanup);
    EXPECT_EQ(echoed, "");  // no ping was tried
}

}  // namespace
}  // namespace app
