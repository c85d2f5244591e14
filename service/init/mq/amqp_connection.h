#pragma once
// One AMQP 0-9-1 connection with a single owner: an I/O thread that alone touches the
// client's connection state, so calls from many threads, consumers' deliveries and
// heartbeats never interleave on the socket. Safe for concurrent use.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/mq/tasks.h"

namespace service::mq {

struct Delivery {
    std::string routing_key;
    std::string body;
};

// The deliveries of one consumer, in arrival order; ends when its channel, its consumer or
// the connection goes. Safe for concurrent use.
class DeliveryStream {
  public:
    void Push(Delivery d);
    void End();
    // Blocks for the next delivery; nullopt once the stream has ended and is drained.
    std::optional<Delivery> Pop();

  private:
    std::mutex mu_;  // guards items_, ended_
    std::condition_variable cv_;
    std::deque<Delivery> items_;
    bool ended_ = false;
};

struct QueueInfo {
    std::string Name;
    uint32_t Messages = 0;
    uint32_t Consumers = 0;
};

// Where a connection goes and whom it logs in as. Every text reaches the broker as it is:
// nothing is escaped or unescaped on the way.
struct AmqpAddress {
    std::string host;
    int64_t port = 0;  // 0 to 65535
    std::string user;
    std::string password;
    std::string vhost;
};

class AmqpConnection : public std::enable_shared_from_this<AmqpConnection> {
  public:
    struct Impl;

    // Connects with PLAIN login, locale "en_US", the given heartbeat, and `timeout` bounding
    // the TCP connect and the opening handshake.
    static Result<std::shared_ptr<AmqpConnection>> Dial(const AmqpAddress& address, int heartbeat_seconds,
                                                        std::chrono::seconds timeout);
    ~AmqpConnection();
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;

    // Closes the connection, ends every delivery stream and waits for the consumers' tasks,
    // at most kHandlerWait: a task whose handler is still running then goes on by itself.
    // Returns the error of the close handshake (also when the connection was already lost).
    Error Close();

    Result<uint16_t> OpenChannel();
    // Closes a channel; nothing happens for a channel that is no longer open.
    Error CloseChannel(uint16_t channel);

    Result<QueueInfo> QueueDeclare(uint16_t channel, const std::string& name, bool durable, bool auto_delete,
                                   bool exclusive);
    Error ExchangeDeclare(uint16_t channel, const std::string& name, const std::string& type, bool durable,
                          bool auto_delete, bool internal);
    Error QueueBind(uint16_t channel, const std::string& queue, const std::string& exchange, const std::string& key);
    Error Qos(uint16_t channel, uint16_t prefetch_count);
    // Starts a consumer with automatic acknowledgement whose deliveries go to `stream`.
    Error Consume(uint16_t channel, const std::string& queue, const std::string& tag,
                  std::shared_ptr<DeliveryStream> stream);
    // Publishes a transient "text/plain" message.
    Error Publish(uint16_t channel, const std::string& exchange, const std::string& routing_key,
                  const std::string& body);
    // Cancels every consumer of this connection with the tag and closes its channel.
    Error CancelConsumers(const std::string& tag);

    // Starts a task of the connection that runs `fn`; Close waits for it, for a bounded time.
    // `fn` must not use the connection: it may outlive it.
    void StartTask(std::function<void()> fn);

  private:
    explicit AmqpConnection(std::unique_ptr<Impl> impl);
    // Runs `fn` on the I/O thread and returns its error.
    Error Run(std::function<Error()> fn);

    std::unique_ptr<Impl> impl_;
    std::thread io_;

    std::mutex mu_;  // guards tasks_, closing_, stopped_
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
    bool stopped_ = false;
    const std::shared_ptr<TaskGroup> workers_ = std::make_shared<TaskGroup>();
};

}  // namespace service::mq
