/*
 * Checks token reading end to end against a real Redis server and a fake REST server. A valid
 * token is sent and then served from the cache after its field is deleted. A missing field gives
 * redisdb's Nil error, and a field that is not JSON gives a decode error. Neither failure sends a
 * request.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "service/api/client.h"
#include "testing/fakes/rest.h"
#include "testing/servers/redis.h"

namespace service::api {
namespace {

// Tokens read from a real Redis hash "authToken" through the Redis connector.
TEST(ApiRedis, TokensFromTheHash) {
    testsupport::RedisServer redis;
    testsupport::RestServer server;
    config::Redis rcfg;
    rcfg.Addrs = {redis.Addr()};
    auto db = redisdb::NewRedisDB(rcfg);
    ASSERT_FALSE(db.err) << db.err.Text();
    // Expiry one hour ahead, in epoch seconds, the unit expiresAt takes.
    const auto expires = std::to_string(static_cast<int64_t>(std::time(nullptr)) + 3600);
    redis.Command(
        {"HSET", "authToken", "p1", R"({"tokenType":"Bearer","expiresAt":)" + expires + R"(,"accessToken":"live"})"});
    redis.Command({"HSET", "authToken", "broken", "[1,"});

    auto client = NewClient(db.value, Config{"", server.HostPort(), 0});
    json::Value out;
    Headers h{{"x-request-project", "p1"}};
    ASSERT_FALSE(client->FindNodeQuery(h, nullptr, &out));
    EXPECT_EQ(server.Last().Header("Authorization"), "Bearer live");

    // Cached: removing the field does not matter while the token is valid.
    redis.Command({"HDEL", "authToken", "p1"});
    Headers again{{"x-request-project", "p1"}};
    EXPECT_FALSE(client->FindNodeQuery(again, nullptr, &out));

    Headers missing{{"x-request-project", "p2"}};
    Error err = client->FindNodeQuery(missing, nullptr, &out);
    EXPECT_TRUE(err.Is(redisdb::Nil())) << err.Text();
    Headers broken{{"x-request-project", "broken"}};
    EXPECT_TRUE(client->FindNodeQuery(broken, nullptr, &out).Text().starts_with("token解析错误: "));
    // Only the two p1 calls reached the server.
    EXPECT_EQ(server.Requests().size(), 2u);
    db.cleanup();
}

}  // namespace
}  // namespace service::api
