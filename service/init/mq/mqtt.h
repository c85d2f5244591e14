#pragma once
// The MQTT 3.1.1 side of the message queue connector.

#include <memory>
#include <string>

#include "service/init/mq/client.h"

namespace mqtt {
class async_client;
}

namespace service::mq {

// An MQ over one connected MQTT client. Messages are routed to the handler of every
// subscription whose filter matches their topic, each on a task of its own (delivery order is
// not kept). Safe for concurrent use.
class Mqtt : public MQ {
  public:
    struct State;
    explicit Mqtt(std::shared_ptr<State> state) : state_(std::move(state)) {}

    Error Consume(const Context& ctx, const std::vector<std::string>& topic_params, int64_t split_n,
                  Handler handler) override;
    Error Publish(const Context& ctx, const std::vector<std::string>& topic_params, std::string_view payload) override;
    Error UnSubscription(const Context& ctx, const std::vector<std::string>& topic_params) override;

  private:
    std::shared_ptr<State> state_;
};

// Creates the client for the broker of `cfg`, connects it directly (never through a proxy of
// the environment) and returns the queue with its clean-up function (disconnect with a 250 ms
// quiesce time, then at most kHandlerWait for handlers still running), or
// "创建MQTT客户端错误: ...".
Opened<MQ> NewMQTT(const config::MQTT& cfg);

// True when the MQTT topic filter (with "+" and "#" wildcards) matches `topic`. A topic that
// starts with "$" is matched by no filter whose first level is a wildcard.
bool TopicMatches(std::string_view filter, std::string_view topic);

// The MQTT 3.1.1 rules for a topic name (Publish) and a topic filter (Consume, UnSubscription):
// both non-empty, well-formed UTF-8 without NUL, at most 65535 bytes; a name holds no wildcard,
// a filter has "+" only as a whole level and "#" only as the whole last level. A broker drops
// the connection of a client that sends one it refuses, so they are checked before sending.
Error CheckTopicName(std::string_view topic);
Error CheckTopicFilter(std::string_view filter);

}  // namespace service::mq
