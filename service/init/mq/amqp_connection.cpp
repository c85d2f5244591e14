#include "service/init/mq/amqp_connection.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>

namespace service::mq {
namespace {

struct StateDeleter {
    void operator()(amqp_connection_state_t s) const noexcept { amqp_destroy_connection(s); }
};
using StatePtr = std::unique_ptr<amqp_connection_state_t_, StateDeleter>;

amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

Error StatusError(int status) { return errors::Plain(amqp_error_string2(status)); }

timeval ToTimeval(std::chrono::microseconds d) {
    if (d.count() < 0) d = {};
    return timeval{static_cast<time_t>(d.count() / 1000000), static_cast<suseconds_t>(d.count() % 1000000)};
}

constexpr int kMaxFramesPerRound = 64;

}  // namespace

// What only the I/O thread touches.
struct AmqpConnection::Impl {
    StatePtr state;
    int wake_fd = -1;
    Error dead;  // set once the connection is lost
    uint16_t last_channel = 0;
    struct ChannelState {
        std::string tag;  // of its consumer, if any
        std::shared_ptr<DeliveryStream> stream;
    };
    std::map<uint16_t, ChannelState> channels;

    ~Impl() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void EndChannel(uint16_t ch) {
        auto it = channels.find(ch);
        if (it == channels.end()) return;
        if (it->second.stream) it->second.stream->End();
        channels.erase(it);
    }

    void MarkDead(Error err) {
        if (dead) return;
        dead = std::move(err);
        for (auto& [id, c] : channels) {
            if (c.stream) c.stream->End();
        }
        channels.clear();
    }

    // Turns an RPC reply into an error, answering a close from the broker as the protocol asks.
    Error Check(uint16_t ch, amqp_rpc_reply_t r) {
        switch (r.reply_type) {
            case AMQP_RESPONSE_NORMAL:
                return {};
            case AMQP_RESPONSE_NONE:
                MarkDead(errors::Plain("missing RPC reply type"));
                return dead;
            case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
                Error err = StatusError(r.library_error);
                // A time-out leaves the connection usable; anything else does not.
                if (r.library_error != AMQP_STATUS_TIMEOUT) MarkDead(err);
                return err;
            }
            case AMQP_RESPONSE_SERVER_EXCEPTION:
                return ServerClose(ch, r.reply);
        }
        return errors::Plain("unknown RPC reply type");
    }

    Error ServerClose(uint16_t ch, const amqp_method_t& method) {
        if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
            auto* m = static_cast<amqp_channel_close_t*>(method.decoded);
            Error err = errors::Errorf("server channel error {}, message: {}", m->reply_code, Text(m->reply_text));
            amqp_channel_close_ok_t ok{};
            amqp_send_method(state.get(), ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            EndChannel(ch);
            return err;
        }
        if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto* m = static_cast<amqp_connection_close_t*>(method.decoded);
            Error err = errors::Errorf("server connection error {}, message: {}", m->reply_code, Text(m->reply_text));
            amqp_connection_close_ok_t ok{};
            amqp_send_method(state.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            MarkDead(err);
            return err;
        }
        return errors::Errorf("unexpected method 0x{:08x} from the broker", method.id);
    }

    Error CheckStatus(int status) {
        if (status == AMQP_STATUS_OK) return {};
        Error err = StatusError(status);
        MarkDead(err);
        return err;
    }

    Result<uint16_t> AllocChannel() {
        int max = amqp_get_channel_max(state.get());
        if (max <= 0) max = 65535;
        // Round robin, so that a late answer for a closed channel never meets its successor.
        for (int i = 0; i < max; ++i) {
            uint16_t id = static_cast<uint16_t>(last_channel % max + 1);
            last_channel = id;
            if (!channels.contains(id)) return {id, {}};
        }
        return {0, errors::Plain("no free channel id")};
    }

    void HandleFrame(const amqp_frame_t& frame) {
        if (frame.frame_type != AMQP_FRAME_METHOD) return;
        uint16_t ch = frame.channel;
        switch (frame.payload.method.id) {
            case AMQP_BASIC_DELIVER_METHOD: {
                auto* d = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
                std::string key = Text(d->routing_key);
                amqp_message_t msg;
                amqp_rpc_reply_t r = amqp_read_message(state.get(), ch, &msg, 0);
                if (Check(ch, r)) return;
                std::string body = Text(msg.body);
                amqp_destroy_message(&msg);
                auto it = channels.find(ch);
                if (it != channels.end() && it->second.stream)
                    it->second.stream->Push({std::move(key), std::move(body)});
                amqp_maybe_release_buffers_on_channel(state.get(), ch);
                return;
            }
            case AMQP_BASIC_CANCEL_METHOD: {
                // The broker cancelled the consumer (its queue went): the channel has no use left.
                auto it = channels.find(ch);
                if (it != channels.end() && it->second.stream) it->second.stream->End();
                // The channel ends whatever the broker answers to its close; a lost connection
                // is marked dead by Check and met by the next call.
                (void)Check(ch, amqp_channel_close(state.get(), ch, AMQP_REPLY_SUCCESS));
                EndChannel(ch);
                return;
            }
            case AMQP_CHANNEL_CLOSE_METHOD:
            case AMQP_CONNECTION_CLOSE_METHOD:
                // Answered and recorded on the channel or the connection; no caller waits here.
                (void)ServerClose(ch, frame.payload.method);
                return;
            default:
                return;
        }
    }

    // Reads what the broker sent, without blocking; also sends and checks heartbeats.
    void ReadFrames() {
        for (int i = 0; i < kMaxFramesPerRound && !dead; ++i) {
            amqp_frame_t frame;
            timeval zero{0, 0};
            int rc = amqp_simple_wait_frame_noblock(state.get(), &frame, &zero);
            if (rc == AMQP_STATUS_TIMEOUT) return;
            if (rc != AMQP_STATUS_OK) {
                MarkDead(StatusError(rc));
                return;
            }
            HandleFrame(frame);
        }
    }

    // Waits until the socket or the wake-up descriptor is readable, or `timeout_ms` passes.
    void WaitReadable(int timeout_ms) {
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, POLLIN, 0}};
        int n = 1;
        if (!dead) {
            if (amqp_frames_enqueued(state.get()) || amqp_data_in_buffer(state.get())) return;
            fds[1].fd = amqp_get_sockfd(state.get());
            n = 2;
        }
        ::poll(fds, n, dead ? -1 : timeout_ms);
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
        }
    }
};

void DeliveryStream::Push(Delivery d) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    items_.push_back(std::move(d));
    cv_.notify_one();
}

void DeliveryStream::End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
}

std::optional<Delivery> DeliveryStream::Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Delivery d = std::move(items_.front());
    items_.pop_front();
    return d;
}

Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Dial(const AmqpAddress& address, int heartbeat_seconds,
                                                             std::chrono::seconds timeout) {
    auto start = std::chrono::steady_clock::now();
    if (address.port < 0 || address.port > 65535) return {nullptr, errors::Errorf("invalid port {}", address.port)};
    auto impl = std::make_unique<Impl>();
    impl->state.reset(amqp_new_connection());
    if (!impl->state) return {nullptr, errors::Plain("out of memory")};
    amqp_socket_t* socket = amqp_tcp_socket_new(impl->state.get());
    if (socket == nullptr) return {nullptr, errors::Plain("out of memory")};
    timeval tv = ToTimeval(timeout);
    if (int rc = amqp_socket_open_noblock(socket, address.host.c_str(), static_cast<int>(address.port), &tv);
        rc != AMQP_STATUS_OK) {
        return {nullptr, StatusError(rc)};
    }
    tv = ToTimeval(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout - (std::chrono::steady_clock::now() - start)));
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    amqp_set_handshake_timeout(impl->state.get(), &tv);
    amqp_rpc_reply_t r =
        amqp_login(impl->state.get(), address.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, heartbeat_seconds,
                   AMQP_SASL_METHOD_PLAIN, address.user.c_str(), address.password.c_str());
    if (Error err = impl->Check(0, r)) return {nullptr, err};

    impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake_fd < 0) return {nullptr, errors::Plain("eventfd failed")};
    std::shared_ptr<AmqpConnection> conn(new AmqpConnection(std::move(impl)));
    return {conn, {}};
}

AmqpConnection::AmqpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    io_ = std::thread([this] {
        while (true) {
            std::deque<std::function<void()>> batch;
            bool stop;
            {
                std::lock_guard lock(mu_);
                batch.swap(tasks_);
                stop = stopped_;
            }
            for (auto& t : batch) t();
            if (stop) return;
            impl_->WaitReadable(200);
            if (!impl_->dead) impl_->ReadFrames();
        }
    });
}

// The clean-up function closes the connection and reports; a second close only says it is closed.
AmqpConnection::~AmqpConnection() { (void)Close(); }

Error AmqpConnection::Run(std::function<Error()> fn) {
    std::promise<Error> done;
    auto result = done.get_future();
    {
        std::lock_guard lock(mu_);
        if (stopped_) return errors::Plain("connection closed");
        tasks_.push_back([this, &fn, &done] { done.set_value(impl_->dead ? impl_->dead : fn()); });
    }
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(impl_->wake_fd, &one, sizeof one);
    return result.get();
}

Error AmqpConnection::Close() {
    {
        std::lock_guard lock(mu_);
        if (closing_) return errors::Plain("connection closed");
        closing_ = true;
    }
    // On a lost connection this is the error that ended it.
    Error err = Run([this] {
        Error e = impl_->Check(0, amqp_connection_close(impl_->state.get(), AMQP_REPLY_SUCCESS));
        impl_->MarkDead(errors::Plain("connection closed"));
        return e;
    });
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(impl_->wake_fd, &one, sizeof one);
    io_.join();
    // Every delivery stream has ended: a task ends as soon as its handler returns. A handler
    // that runs the clean-up itself does not wait for its own task.
    workers_->WaitFor(kHandlerWait);
    return err;
}

void AmqpConnection::StartTask(std::function<void()> fn) { workers_->Spawn(std::move(fn)); }

Result<uint16_t> AmqpConnection::OpenChannel() {
    uint16_t id = 0;
    Error err = Run([&]() -> Error {
        auto [ch, e] = impl_->AllocChannel();
        if (e) return e;
        amqp_channel_open(impl_->state.get(), ch);
        if (Error rpc = impl_->Check(ch, amqp_get_rpc_reply(impl_->state.get()))) return rpc;
        impl_->channels[ch] = {};
        id = ch;
        return {};
    });
    return {id, err};
}

Error AmqpConnection::CloseChannel(uint16_t channel) {
    return Run([&]() -> Error {
        if (!impl_->channels.contains(channel)) return {};
        Error e = impl_->Check(channel, amqp_channel_close(impl_->state.get(), channel, AMQP_REPLY_SUCCESS));
        impl_->EndChannel(channel);
        return e;
    });
}

Result<QueueInfo> AmqpConnection::QueueDeclare(uint16_t channel, const std::string& name, bool durable,
                                               bool auto_delete, bool exclusive) {
    QueueInfo info;
    Error err = Run([&]() -> Error {
        auto* ok = amqp_queue_declare(impl_->state.get(), channel, Bytes(name), 0, durable, exclusive, auto_delete,
                                      amqp_empty_table);
        if (Error e = impl_->Check(channel, amqp_get_rpc_reply(impl_->state.get()))) return e;
        info = {Text(ok->queue), ok->message_count, ok->consumer_count};
        return {};
    });
    return {info, err};
}

Error AmqpConnection::ExchangeDeclare(uint16_t channel, const std::string& name, const std::string& type, bool durable,
                                      bool auto_delete, bool internal) {
    return Run([&] {
        amqp_exchange_declare(impl_->state.get(), channel, Bytes(name), Bytes(type), 0, durable, auto_delete, internal,
                              amqp_empty_table);
        return impl_->Check(channel, amqp_get_rpc_reply(impl_->state.get()));
    });
}

Error AmqpConnection::QueueBind(uint16_t channel, const std::string& queue, const std::string& exchange,
                                const std::string& key) {
    return Run([&] {
        amqp_queue_bind(impl_->state.get(), channel, Bytes(queue), Bytes(exchange), Bytes(key), amqp_empty_table);
        return impl_->Check(channel, amqp_get_rpc_reply(impl_->state.get()));
    });
}

Error AmqpConnection::Qos(uint16_t channel, uint16_t prefetch_count) {
    return Run([&] {
        amqp_basic_qos(impl_->state.get(), channel, 0, prefetch_count, 0);
        return impl_->Check(channel, amqp_get_rpc_reply(impl_->state.get()));
    });
}

Error AmqpConnection::Consume(uint16_t channel, const std::string& queue, const std::string& tag,
                              std::shared_ptr<DeliveryStream> stream) {
    return Run([&]() -> Error {
        amqp_basic_consume(impl_->state.get(), channel, Bytes(queue), Bytes(tag), 0, 1, 0, amqp_empty_table);
        if (Error e = impl_->Check(channel, amqp_get_rpc_reply(impl_->state.get()))) return e;
        // Deliveries read after this point find their stream; none can come before consume-ok.
        auto it = impl_->channels.find(channel);
        if (it == impl_->channels.end()) return errors::Plain("channel closed");
        it->second = {tag, stream};
        return {};
    });
}

Error AmqpConnection::Publish(uint16_t channel, const std::string& exchange, const std::string& routing_key,
                              const std::string& body) {
    return Run([&] {
        amqp_basic_properties_t props{};
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
        props.content_type = amqp_cstring_bytes("text/plain");
        props.delivery_mode = 1;
        return impl_->CheckStatus(amqp_basic_publish(impl_->state.get(), channel, Bytes(exchange), Bytes(routing_key),
                                                     0, 0, &props, Bytes(body)));
    });
}

Error AmqpConnection::CancelConsumers(const std::string& tag) {
    return Run([&]() -> Error {
        std::vector<uint16_t> ids;
        for (auto& [id, c] : impl_->channels) {
            if (c.stream && c.tag == tag) ids.push_back(id);
        }
        Error first;
        for (uint16_t id : ids) {
            // Closing the channel cancels its consumer; the delivery task ends with the stream.
            Error e = impl_->Check(id, amqp_channel_close(impl_->state.get(), id, AMQP_REPLY_SUCCESS));
            impl_->EndChannel(id);
            if (e && !first) first = e;
            if (impl_->dead) break;
        }
        return first;
    });
}

}  // namespace service::mq
