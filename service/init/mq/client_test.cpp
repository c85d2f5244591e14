#include "service/init/mq/client.h"

#include <gtest/gtest.h>

#include "service/init/mq/mqtt.h"
#include "testing/support/process.h"

namespace service::mq {
namespace {

TEST(TopicMatches, Wildcards) {
    struct Case {
        std::string filter, topic;
        bool want;
    };
    const Case cases[] = {
        {"a/b", "a/b", true}, {"a/b", "a/c", false},   {"a/b", "a/b/c", false},  {"a/b/c", "a/b", false},
        {"a/+", "a/b", true}, {"a/+", "a/b/c", false}, {"+/b", "/b", true},      {"a/#", "a/b/c", true},
        {"a/#", "a", true},   {"#", "x/y", true},      {"a/+/c", "a/x/c", true}, {"a/+/c", "a/x/d", false},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
}

// With nothing listening, the error names the client that MQType selected, and neither a
// queue nor a clean-up function comes back.
TEST(NewMQ, ChoosesClientAndFailsWithoutBroker) {
    struct Case {
        std::string type;
        std::string prefix;
    };
    const Case cases[] = {
        {"rabbit", "创建AMQP客户端错误: "}, {"RABBIT", "创建AMQP客户端错误: "},  {"", "创建MQTT客户端错误: "},
        {"mqtt", "创建MQTT客户端错误: "},   {" RABBIT", "创建MQTT客户端错误: "},
    };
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
        EXPECT_GT(err.Text().size(), c.prefix.size()) << "the cause is missing";
        EXPECT_EQ(mq, nullptr);
        EXPECT_FALSE(cleanup);
    }
}

}  // namespace
}  // namespace service::mq
