#pragma once
// The RabbitMQ (AMQP 0-9-1) side of the message queue connector.

#include <memory>
#include <string>

#include "service/init/mq/amqp_connection.h"
#include "service/init/mq/client.h"

namespace service::mq {

// An open channel of a connection.
struct Channel {
    std::shared_ptr<AmqpConnection> conn;
    uint16_t id = 0;
};

// An MQ over one open AMQP connection. Every operation opens the channel it works on; the
// exchange and queue names come from the call context ("exchange", "queue"). Safe for
// concurrent use.
class Rabbit : public MQ {
  public:
    explicit Rabbit(std::shared_ptr<AmqpConnection> conn) : conn_(std::move(conn)) {}

    Error Consume(const Context& ctx, const std::vector<std::string>& topic_params, int64_t split_n,
                  Handler handler) override;
    Error Publish(const Context& ctx, const std::vector<std::string>& topic_params, std::string_view payload) override;
    // Cancels the consumers of this connection whose tag is the joined parts and closes their channels.
    Error UnSubscription(const Context& ctx, const std::vector<std::string>& topic_params) override;

    // Declares a durable queue, deleted with its last consumer, not exclusive.
    Result<QueueInfo> NewQueue(const Channel& channel, const std::string& queue_name);
    // Declares a durable "topic" exchange, not deleted automatically, not internal.
    Error NewExchange(const Channel& channel, const std::string& exchange);

  private:
    Result<Channel> OpenChannel();

    std::shared_ptr<AmqpConnection> conn_;
};

Rabbit NewRabbit(std::shared_ptr<AmqpConnection> conn);

// Connects to the broker of `cfg` and returns the queue with its clean-up function, or
// "创建AMQP客户端错误: ...".
Opened<MQ> NewRabbitMQ(const config::RabbitMQ& cfg);

}  // namespace service::mq
