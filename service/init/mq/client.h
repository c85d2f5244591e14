#pragma once
// The message queue connector: one connection to an MQTT or a RabbitMQ broker behind a small
// publish and subscribe interface addressed by lists of topic parts. Implementations are safe
// for concurrent use by many threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/opened.h"

namespace service::mq {

// The consumer callback: the topic (MQTT) or routing key (RabbitMQ) of the received message,
// that text split into parts, and the payload bytes. MQTT may call it for several messages at
// once, so it must be safe for concurrent calls.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

class MQ {
  public:
    virtual ~MQ() = default;

    // Subscribes and hands every matching message to `handler`; returns once the
    // subscription stands. split_n limits the parts handed over (see SplitN).
    virtual Error Consume(const Context& ctx, const std::vector<std::string>& topic_params, int64_t split_n,
                          Handler handler) = 0;
    // Sends `payload` to the joined topic or routing key.
    virtual Error Publish(const Context& ctx, const std::vector<std::string>& topic_params,
                          std::string_view payload) = 0;
    // Ends a subscription made by Consume with the same parts.
    virtual Error UnSubscription(const Context& ctx, const std::vector<std::string>& topic_params) = 0;
};

// Opens RabbitMQ when cfg.MQType in upper case is exactly "RABBIT", else MQTT. Gives the queue
// and its clean-up function, or an error and neither.
Opened<MQ> NewMQ(config::MQ cfg, config::MQTT mqtt_cfg, config::RabbitMQ rabbit_cfg);

}  // namespace service::mq
