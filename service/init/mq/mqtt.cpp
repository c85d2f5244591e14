#include "service/init/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/init/mq/direct_tunnel.h"
#include "service/init/mq/tasks.h"
#include "service/logger/logger.h"
#include "service/util/quote/quote.h"
#include "service/util/strings/strings.h"
#include "service/util/utf8/utf8.h"

namespace service::mq {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kKeepAlive = std::chrono::seconds(60);
constexpr auto kMinReconnectWait = std::chrono::seconds(1);
constexpr auto kMaxReconnectWait = std::chrono::minutes(10);
constexpr auto kQuiesce = std::chrono::milliseconds(250);
constexpr auto kDisconnectSlack = std::chrono::milliseconds(750);
constexpr size_t kMaxTopicBytes = 65535;

struct Route {
    std::string filter;
    int64_t split_n = -1;
    std::shared_ptr<const Handler> handler;
};

// Runs an operation of the client and turns its exceptions into an error.
template <class F>
Error Guard(F&& f) {
    try {
        f();
        return {};
    } catch (const std::exception& e) {
        return errors::Plain(e.what());
    }
}

// The rules that a topic name and a topic filter share; `kind` names which one it is.
Error CheckTopicText(std::string_view topic, std::string_view kind) {
    if (topic.empty()) return errors::Errorf("invalid MQTT {}: empty", kind);
    if (topic.size() > kMaxTopicBytes) {
        return errors::Errorf("invalid MQTT {}: {} bytes, more than {}", kind, topic.size(), kMaxTopicBytes);
    }
    if (topic.find('\0') != std::string_view::npos) {
        return errors::Errorf("invalid MQTT {} {}: holds a NUL character", kind, quote::Quote(topic));
    }
    if (!utf8::Valid(topic)) return errors::Errorf("invalid MQTT {} {}: not UTF-8", kind, quote::Quote(topic));
    return {};
}

}  // namespace

Error CheckTopicName(std::string_view topic) {
    if (Error err = CheckTopicText(topic, "topic")) return err;
    if (topic.find_first_of("+#") != std::string_view::npos) {
        return errors::Errorf("invalid MQTT topic {}: a topic to publish to holds no wildcard + or #",
                              quote::Quote(topic));
    }
    return {};
}

Error CheckTopicFilter(std::string_view filter) {
    if (Error err = CheckTopicText(filter, "topic filter")) return err;
    auto levels = strings::Split(filter, '/');
    for (size_t i = 0; i < levels.size(); ++i) {
        std::string_view level = levels[i];
        if (level.find('#') != std::string_view::npos && (level != "#" || i + 1 != levels.size())) {
            return errors::Errorf("invalid MQTT topic filter {}: # stands only as the whole last level",
                                  quote::Quote(filter));
        }
        if (level.find('+') != std::string_view::npos && level != "+") {
            return errors::Errorf("invalid MQTT topic filter {}: + stands only as a whole level", quote::Quote(filter));
        }
    }
    return {};
}

struct Mqtt::State {
    std::atomic<bool> closing{false};
    std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();

    std::mutex mu;  // guards routes
    std::vector<Route> routes;

    void Deliver(const mqtt::const_message_ptr& msg) {
        if (closing.load()) return;
        auto topic = std::make_shared<const std::string>(msg->get_topic());
        auto payload = std::make_shared<const std::string>(msg->get_payload_str());
        std::lock_guard lock(mu);
        for (const auto& route : routes) {
            if (!TopicMatches(route.filter, *topic)) continue;
            tasks->Spawn([handler = route.handler, n = route.split_n, topic, payload] {
                auto parts = strings::SplitN(*topic, '/', n);
                (*handler)(*topic, {parts.begin(), parts.end()}, *payload);
            });
        }
    }

    void SetRoute(Route route) {
        std::lock_guard lock(mu);
        for (auto& r : routes) {
            if (r.filter == route.filter) {
                r = std::move(route);
                return;
            }
        }
        routes.push_back(std::move(route));
    }

    void RemoveRoute(const std::string& filter) {
        std::lock_guard lock(mu);
        std::erase_if(routes, [&](const Route& r) { return r.filter == filter; });
    }

    // The client's way to the broker; it outlives the client.
    std::unique_ptr<DirectTunnel> tunnel;
    // Last, so that it goes first: its callbacks use the members above.
    std::unique_ptr<mqtt::async_client> client;
};

bool TopicMatches(std::string_view filter, std::string_view topic) {
    // Topics such as "$SYS/..." are the broker's own: a leading wildcard does not reach them.
    if (topic.starts_with('$') && (filter.starts_with('#') || filter.starts_with('+'))) return false;
    while (true) {
        auto f_end = filter.find('/');
        auto t_end = topic.find('/');
        std::string_view f_level = filter.substr(0, f_end);
        std::string_view t_level = topic.substr(0, t_end);
        if (f_level == "#") return true;
        if (f_level != "+" && f_level != t_level) return false;
        if (f_end == std::string_view::npos || t_end == std::string_view::npos) {
            // "a/#" also matches "a" itself.
            return f_end == t_end || (t_end == std::string_view::npos && filter.substr(f_end + 1) == "#");
        }
        filter.remove_prefix(f_end + 1);
        topic.remove_prefix(t_end + 1);
    }
}

Error Mqtt::Consume(const Context&, const std::vector<std::string>& topic_params, int64_t split_n, Handler handler) {
    std::string filter = strings::Join(topic_params, "/");
    if (Error err = CheckTopicFilter(filter)) return err;
    // The route stands before the subscription, so no message that follows the
    // acknowledgement is missed.
    state_->SetRoute({filter, split_n, std::make_shared<const Handler>(std::move(handler))});
    Error err = Guard([&] { state_->client->subscribe(filter, 0)->wait(); });
    if (err) state_->RemoveRoute(filter);
    return err;
}

Error Mqtt::Publish(const Context&, const std::vector<std::string>& topic_params, std::string_view payload) {
    std::string topic = strings::Join(topic_params, "/");
    if (Error err = CheckTopicName(topic)) return err;
    return Guard([&] { state_->client->publish(topic, payload.data(), payload.size(), 0, false)->wait(); });
}

Error Mqtt::UnSubscription(const Context&, const std::vector<std::string>& topic_params) {
    std::string filter = strings::Join(topic_params, "/");
    if (Error err = CheckTopicFilter(filter)) return err;
    state_->RemoveRoute(filter);
    return Guard([&] { state_->client->unsubscribe(filter)->wait(); });
}

Opened<MQ> NewMQTT(const config::MQTT& cfg) {
    auto state = std::make_shared<Mqtt::State>();
    auto [tunnel, tunnel_err] = DirectTunnel::Open(cfg.Host, cfg.Port, kConnectTimeout);
    if (tunnel_err) return {nullptr, nullptr, errors::Errorf("创建MQTT客户端错误: {:+}", tunnel_err)};
    state->tunnel = std::move(tunnel);
    Error err = Guard([&] {
        // MQTT 3.1.1 only, no persistence, the empty client identifier.
        state->client =
            std::make_unique<mqtt::async_client>(cfg.DNS(), "", mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
        Mqtt::State* raw = state.get();
        state->client->set_message_callback([raw](mqtt::const_message_ptr msg) { raw->Deliver(msg); });
        state->client->set_connection_lost_handler([raw](const std::string& cause) {
            if (raw->closing.load()) return;
            std::string text = cause.empty() ? std::string("connection lost") : cause;
            // On a task of its own, beside the client's own start of reconnection.
            std::thread([text] { logger::Fatalf("MQTT Lost错误: {}", text); }).detach();
        });

        mqtt::connect_options opts;
        opts.set_mqtt_version(MQTTVERSION_3_1_1);
        opts.set_clean_session(true);
        opts.set_automatic_reconnect(kMinReconnectWait, kMaxReconnectWait);
        opts.set_user_name(cfg.Username);
        opts.set_password(cfg.Password);
        opts.set_connect_timeout(kConnectTimeout);
        opts.set_keep_alive_interval(kKeepAlive);
        // Plain TCP straight to the broker: without a proxy of its own the client would take
        // the environment's (see DirectTunnel).
        opts.set_http_proxy(state->tunnel->ProxyAddress());
        state->client->connect(opts)->wait();
    });
    if (err) {
        if (state->client) state->closing = true;
        return {nullptr, nullptr, errors::Wrapf(err, "创建MQTT客户端错误: {:+}", err)};
    }
    auto cleanup = [state] {
        state->closing = true;
        // The clean-up disconnects without a message: a failed disconnect leaves nothing to do.
        // The client gives up waiting for what is in flight after the quiesce time; the wait for
        // its answer has a bound of its own, in case the client's threads are stuck.
        (void)Guard([&] { state->client->disconnect(kQuiesce)->wait_for(kQuiesce + kDisconnectSlack); });
        // A handler still running after that keeps what it uses (its function, topic and
        // payload, the task group) alive itself, and may go on after the clean-up returned.
        state->tasks->WaitFor(kHandlerWait);
        state->tunnel->Close();
    };
    return {std::make_shared<Mqtt>(state), cleanup, {}};
}

}  // namespace service::mq
