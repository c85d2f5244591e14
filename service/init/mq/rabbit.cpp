#include "service/init/mq/rabbit.h"

#include "service/logger/logger.h"
#include "service/util/strings/strings.h"

namespace service::mq {
namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr auto kDialTimeout = std::chrono::seconds(30);

// A text stored under `key`; absent, or of another kind, counts as missing.
std::optional<std::string> ContextText(const Context& ctx, const std::string& key) {
    const std::any* v = ctx.Value(ContextKey(key));
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
    if (const auto* c = std::any_cast<const char*>(v); c && *c) return std::string(*c);
    return std::nullopt;
}

// The broker address and login of `cfg`: its fields unchanged, except that an empty VHost
// stands for the broker's default virtual host "/".
AmqpAddress DialAddress(const config::RabbitMQ& cfg) {
    return {cfg.Host, cfg.Port, cfg.Username, cfg.Password, cfg.VHost.empty() ? "/" : cfg.VHost};
}

}  // namespace

Result<Channel> Rabbit::OpenChannel() {
    auto [id, err] = conn_->OpenChannel();
    return {Channel{conn_, id}, err};
}

Result<QueueInfo> Rabbit::NewQueue(const Channel& channel, const std::string& queue_name) {
    return channel.conn->QueueDeclare(channel.id, queue_name, true, true, false);
}

Error Rabbit::NewExchange(const Channel& channel, const std::string& exchange) {
    return channel.conn->ExchangeDeclare(channel.id, exchange, "topic", true, false, false);
}

Error Rabbit::Publish(const Context& ctx, const std::vector<std::string>& topic_params, std::string_view payload) {
    auto [ch, err] = OpenChannel();
    if (err) return err;
    // The channel serves this one publication.
    auto exchange = ContextText(ctx, "exchange");
    if (!exchange) {
        (void)conn_->CloseChannel(ch.id);  // nothing was sent on it: the missing name is the error
        return errors::New("context exchange not found");
    }
    err = conn_->Publish(ch.id, *exchange, strings::Join(topic_params, "."), std::string(payload));
    // The broker refuses a publication (say, to a missing exchange) by closing the channel; when
    // its close meets ours, that refusal is returned. Nothing waits for it otherwise.
    Error close_err = conn_->CloseChannel(ch.id);
    return err ? err : close_err;
}

Error Rabbit::Consume(const Context& ctx, const std::vector<std::string>& topic_params, int64_t split_n,
                      Handler handler) {
    auto [ch, err] = OpenChannel();
    if (err) return err;
    auto fail = [this, id = ch.id](Error e) {
        (void)conn_->CloseChannel(id);  // the failure that came first is the one returned
        return e;
    };
    auto queue_name = ContextText(ctx, "queue");
    if (!queue_name) return fail(errors::New("context queue not found"));
    auto exchange = ContextText(ctx, "exchange");
    if (!exchange) return fail(errors::New("context exchange not found"));

    auto [queue, qerr] = NewQueue(ch, *queue_name);
    if (qerr) return fail(qerr);
    if (Error e = NewExchange(ch, *exchange)) return fail(e);
    std::string key = strings::Join(topic_params, ".");
    if (Error e = conn_->QueueBind(ch.id, queue.Name, *exchange, key)) return fail(e);
    if (Error e = conn_->Qos(ch.id, 1)) return fail(e);
    auto stream = std::make_shared<DeliveryStream>();
    if (Error e = conn_->Consume(ch.id, queue.Name, key, stream)) return fail(e);

    conn_->StartTask([stream, handler = std::move(handler), split_n] {
        while (auto d = stream->Pop()) {
            auto parts = strings::SplitN(d->routing_key, '.', split_n);
            handler(d->routing_key, {parts.begin(), parts.end()}, d->body);
        }
    });
    return {};
}

Error Rabbit::UnSubscription(const Context&, const std::vector<std::string>& topic_params) {
    auto [ch, err] = OpenChannel();
    if (err) return err;
    err = conn_->CancelConsumers(strings::Join(topic_params, "."));
    Error close_err = conn_->CloseChannel(ch.id);
    return err ? err : close_err;
}

Rabbit NewRabbit(std::shared_ptr<AmqpConnection> conn) { return Rabbit(std::move(conn)); }

Opened<MQ> NewRabbitMQ(const config::RabbitMQ& cfg) {
    // Dialled from the section's fields, so that no character of a name or password is read as
    // part of an address.
    auto [conn, err] = AmqpConnection::Dial(DialAddress(cfg), kHeartbeatSeconds, kDialTimeout);
    if (err) return {nullptr, nullptr, errors::Wrapf(err, "创建AMQP客户端错误: {:+}", err)};
    auto cleanup = [conn = conn] {
        if (Error e = conn->Close()) logger::Errorf("rabbitmq close error: {}", e);
    };
    return {std::make_shared<Rabbit>(NewRabbit(conn)), cleanup, {}};
}

}  // namespace service::mq
