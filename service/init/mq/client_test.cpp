/*
 * Tests the MQTT topic matcher and the name and filter validators against tables of cases, and
 * checks that NewMQ picks its client from MQType and fails cleanly when no broker listens.
 */
#include "service/init/mq/client.h"

#include <gtest/gtest.h>

#include "service/init/mq/mqtt.h"
#include "testing/support/process.h"

namespace service::mq {
namespace {

// A '+' matches exactly one level, even an empty one, and '#' also matches its parent level, so
// "a/#" matches "a".
TEST(TopicMatches, Wildcards) {
    struct Case {
        std::string filter, topic;
        bool want;
    };
    const Case cases[] = {
        {"a/b", "a/b", true},
        {"a/b", "a/c", false},
        {"a/b", "a/b/c", false},
        {"a/b/c", "a/b", false},
        {"a/+", "a/b", true},
        {"a/+", "a/b/c", false},
        {"+/b", "/b", true},
        {"a/#", "a/b/c", true},
        {"a/#", "a", true},
        {"#", "x/y", true},
        {"a/+/c", "a/x/c", true},
        {"a/+/c", "a/x/d", false},
        {"", "", true},
        // The broker's own "$" topics are not reached by a leading wildcard.
        {"#", "$SYS/x", false},
        {"+/x", "$SYS/x", false},
        {"$SYS/#", "$SYS/x", true},
        {"a/#", "a/$x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
}

// Names reject every wildcard, while filters take '+' and '#' only as a whole level and '#' only
// as the last one; both reject the empty string and accept 65535 bytes but not 65536.
TEST(TopicRules, NamesAndFilters) {
    struct Case {
        std::string topic;
        bool name_ok, filter_ok;
    };
    const Case cases[] = {
        {"a/b/c", true, true},
        {"/", true, true},
        {"a//b", true, true},
        {"$SYS/x", true, true},
        {"温度/w1", true, true},
        {"", false, false},
        {"a/+", false, true},
        {"+", false, true},
        {"#", false, true},
        {"a/#", false, true},
        {"+/+/#", false, true},
        {"a/#/b", false, false},
        {"a#", false, false},
        {"a/b#", false, false},
        {"a+", false, false},
        {"a/+b/c", false, false},
        {std::string("a\0b", 3), false, false},
        {"a/\xff", false, false},
        {"a/\xed\xa0\x80", false, false},
        {std::string(65535, 'x'), true, true},
        {std::string(65536, 'x'), false, false},
    };
    for (const auto& c : cases) {
        // Cuts the trace to 20 characters so that the 65535-byte cases stay readable.
        SCOPED_TRACE(c.topic.substr(0, 20));
        Error name = CheckTopicName(c.topic), filter = CheckTopicFilter(c.topic);
        EXPECT_EQ(!name, c.name_ok) << name.Text();
        EXPECT_EQ(!filter, c.filter_ok) << filter.Text();
        if (name) {
            // rfind from position 0 returns 0 only when the text starts with the prefix.
            EXPECT_EQ(name.Text().rfind("invalid MQTT topic", 0), 0u) << name.Text();
        }
        if (filter) {
            EXPECT_EQ(filter.Text().rfind("invalid MQTT topic filter", 0), 0u) << filter.Text();
        }
    }
}

// With nothing listening, the error names the client that MQType selected, and neither a
// queue nor a clean-up function comes back.
TEST(NewMQ, ChoosesClientAndFailsWithoutBroker) {
    struct Case {
        std::string type;
        std::string prefix;
    };
    // The match ignores case but not spaces, so " RABBIT" falls back to MQTT.
    const Case cases[] = {
        {"rabbit", "创建AMQP客户端错误: "}, {"RABBIT", "创建AMQP客户端错误: "},  {"", "创建MQTT客户端错误: "},
        {"mqtt", "创建MQTT客户端错误: "},   {" RABBIT", "创建MQTT客户端错误: "},
    };
    // Both configs point at a port that nothing listens on, so whichever client is chosen fails to
    // connect.
    testsupport::ClosedPort closed;
    const int port = closed.Port();
    config::MQTT mqtt_cfg{"127.0.0.1", port, "", ""};
    config::RabbitMQ rabbit_cfg;
    rabbit_cfg.Host = "127.0.0.1";
    rabbit_cfg.Port = port;
    rabbit_cfg.Username = rabbit_cfg.Password = "guest";
    for (const auto& c : cases) {
        config::MQ cfg;
        cfg.MQType = c.type;
        auto [mq, cleanup, err] = NewMQ(cfg, mqtt_cfg, rabbit_cfg);
        ASSERT_TRUE(err) << c.type;
        EXPECT_EQ(err.Text().rfind(c.prefix, 0), 0u) << err.Text();
        // The prefix must be followed by the underlying cause.
        EXPECT_GT(err.Text().size(), c.prefix.size()) << "the cause is missing";
        EXPECT_EQ(mq, nullptr);
        EXPECT_FALSE(cleanup);
    }
}

}  // namespace
}  // namespace service::mq
