#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "service/init/mq/client.h"
#include "service/util/json/json.h"
#include "testing/servers/rabbitmq.h"
#include "testing/support/mq.h"

namespace service::mq {
namespace {

using testsupport::RabbitMqServer;

config::MQ RabbitType() {
    config::MQ cfg;
    cfg.MQType = "rabbit";
    return cfg;
}

config::RabbitMQ BrokerConfig(int port, std::string password = "guest") {
    config::RabbitMQ cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = port;
    cfg.Username = "guest";
    cfg.Password = std::move(password);
    return cfg;
}

Context With(const std::string& queue, const std::string& exchange) {
    Context ctx = Context::Background();
    if (!queue.empty()) ctx = ctx.WithValue(std::string("queue"), std::string(queue));
    if (!exchange.empty()) ctx = ctx.WithValue(std::string("exchange"), std::string(exchange));
    return ctx;
}

class RabbitTest : public BrokerTest<RabbitMqServer> {
  protected:
    Opened<MQ> Open(int port) override { return NewMQ(RabbitType(), {}, BrokerConfig(port)); }
};

TEST_F(RabbitTest, RoundTripHandsRoutingKeyAndParts) {
    Inbox inbox;
    auto ctx = With("q.rt", "ex.rt");
    ASSERT_FALSE(Mq().Consume(ctx, {"well", "#"}, 2, inbox.AsHandler()));
    ASSERT_FALSE(Mq().Publish(ctx, {"well", "w1", "yy"}, std::string("3.5\0z", 5)));
    auto got = inbox.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "well.w1.yy");
    EXPECT_EQ(got[0].parts, (std::vector<std::string>{"well", "w1.yy"}));
    EXPECT_EQ(got[0].payload, std::string("3.5\0z", 5));
}

TEST_F(RabbitTest, MissingContextValues) {
    auto noop = [](auto&, auto&, auto&) {};
    struct Case {
        const char* name;
        Error err;
        const char* want;
    };
    const Case cases[] = {
        {"publish without exchange", Mq().Publish(With("q.ctx", ""), {"a"}, "x"), "context exchange not found"},
        {"consume without both", Mq().Consume(Context::Background(), {"a"}, -1, noop), "context queue not found"},
        {"consume with queue only", Mq().Consume(With("q.ctx", ""), {"a"}, -1, noop), "context exchange not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want) << c.name;
    // Made with a recorded call stack (reading it is slow, so once).
    EXPECT_NE(cases[0].err.Verbose(), cases[0].err.Text());
    // The connection stays usable after the refused calls.
    Inbox inbox;
    ASSERT_FALSE(Mq().Consume(With("q.ctx", "ex.ctx"), {"a"}, -1, inbox.AsHandler()));
    ASSERT_FALSE(Mq().Publish(With("", "ex.ctx"), {"a"}, "x"));
    EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

// The broker refuses a publication to a missing exchange by closing the channel. Whether that
// close or our own comes first is a race, so the refusal shows only sometimes; either way the
// connection must stay usable.
TEST_F(RabbitTest, PublishToMissingExchangeLeavesConnectionUsable) {
    Error err = Mq().Publish(With("", "ex.never-declared"), {"a"}, "x");
    if (err) {
        EXPECT_NE(err.Text().find("404"), std::string::npos) << err.Text();
    }
    EXPECT_FALSE(Mq().Publish(With("", "amq.topic"), {"a"}, "x"));
}

// The same tag on two channels gives two consumers sharing the queue; UnSubscription ends both.
TEST_F(RabbitTest, SameTagTwoConsumersAndUnSubscription) {
    auto ctx = With("q.two", "ex.two");
    Inbox first, second;
    ASSERT_FALSE(Mq().Consume(ctx, {"t", "*"}, -1, first.AsHandler()));
    ASSERT_FALSE(Mq().Consume(ctx, {"t", "*"}, -1, second.AsHandler()));
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(Mq().Publish(ctx, {"t", std::to_string(i)}, "m"));
    for (int i = 0; i < 100 && first.Size() + second.Size() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(first.Size() + second.Size(), 4u);
    EXPECT_GT(first.Size(), 0u);
    EXPECT_GT(second.Size(), 0u);

    ASSERT_FALSE(Mq().UnSubscription(ctx, {"t", "*"}));
    Inbox after;
    ASSERT_FALSE(Mq().Consume(ctx, {"t", "*"}, -1, after.AsHandler()));
    ASSERT_FALSE(Mq().Publish(ctx, {"t", "x"}, "late"));
    EXPECT_EQ(after.WaitFor(1).size(), 1u);
    EXPECT_EQ(first.Size() + second.Size(), 4u);
}

TEST_F(RabbitTest, CleanupDoesNotWaitForAStuckHandler) {
    auto cleanup = std::exchange(conn_.cleanup, nullptr);
    ExpectCleanupLeavesAStuckHandler(Mq(), With("q.stuck", "ex.stuck"), {"stuck", "#"}, {"stuck", "one"}, cleanup);
}

TEST_F(RabbitTest, ConcurrentPublishesAllArrive) {
    ExpectConcurrentPublishesArrive(Mq(), With("q.many", "ex.many"), {"m", "#"}, "m");
}

// The virtual host and the login reach the broker as written: an empty VHost and "/" are the
// default virtual host, any other value names one (characters that mean something in an
// address included), and so may a user name and a password.
TEST_F(RabbitTest, VHostAndLoginReachTheBrokerAsWritten) {
    const std::string vhost = "plant/a%2f:b";
    const std::string user = "qa@user:%41/x", password = "p@ss/w:rd%2F%";
    // One rabbitmqctl run (each starts a virtual machine of its own, which takes seconds).
    const json::Value all = {{"configure", ".*"}, {"write", ".*"}, {"read", ".*"}};
    json::Value on_named = all, for_user = all;
    on_named["user"] = "guest";
    on_named["vhost"] = vhost;
    for_user["user"] = user;
    for_user["vhost"] = "/";
    const json::Value definitions = {
        {"vhosts", json::Value::array({{{"name", vhost}}})},
        {"users", json::Value::array({{{"name", user}, {"password", password}, {"tags", json::Value::array()}}})},
        {"permissions", json::Value::array({on_named, for_user})},
    };
    testsupport::TempDir dir("qavtor-rabbit-definitions");
    testsupport::WriteFile(dir.File("definitions.json"), definitions.dump());
    broker_->Ctl({"import_definitions", dir.File("definitions.json")});
    // The broker may still be applying the definitions when the command returns: wait until
    // the named virtual host takes guest and the new user logs in (each once is enough).
    auto login = [&](const std::string& u, const std::string& p, const std::string& v) {
        auto cfg = BrokerConfig(broker_->Port(), p);
        cfg.Username = u;
        cfg.VHost = v;
        return NewMQ(RabbitType(), {}, cfg);
    };
    using Login = std::tuple<std::string, std::string, std::string>;
    for (const auto& [u, p, v] : {Login{"guest", "guest", vhost}, Login{user, password, "/"}}) {
        Error last;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
            auto opened = login(u, p, v);
            last = opened.err;
            if (!last) {
                opened.cleanup();
                break;
            }
        }
        ASSERT_FALSE(last) << "the imported definitions never took effect for " << u << " on " << v << ": "
                           << last.Text();
    }

    struct Case {
        const char* name;
        std::string vhost, user, password;
    };
    const Case cases[] = {
        {"empty vhost", "", "guest", "guest"},
        {"slash", "/", "guest", "guest"},
        {"named vhost", vhost, "guest", "guest"},
        {"login with @/:%", "", user, password},
    };
    // A consumer on the default virtual host; what a connection publishes there reaches it.
    auto ctx = With("q.vhost", "ex.vhost");
    Inbox on_default;
    ASSERT_FALSE(Mq().Consume(ctx, {"v", "#"}, -1, on_default.AsHandler()));
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [mq, cleanup, err] = login(c.user, c.password, c.vhost);
        ASSERT_FALSE(err) << err.Text();
        if (c.vhost == vhost) {
            // The exchange of the same name on the named virtual host is another one.
            Inbox on_named;
            ASSERT_FALSE(mq->Consume(ctx, {"v", "#"}, -1, on_named.AsHandler()));
            ASSERT_FALSE(mq->Publish(ctx, {"v", "named"}, c.name));
            EXPECT_EQ(on_named.WaitFor(1).size(), 1u);
        } else {
            ASSERT_FALSE(mq->Publish(ctx, {"v", "default"}, c.name));
            ++expected;
        }
        cleanup();
    }
    auto got = on_default.WaitFor(expected);
    std::vector<std::string> payloads;
    for (const auto& r : got) payloads.push_back(r.payload);
    EXPECT_EQ(payloads, (std::vector<std::string>{"empty vhost", "slash", "login with @/:%"}));

    // A virtual host that does not exist is refused by the broker, under its own name.
    auto cfg = BrokerConfig(broker_->Port());
    cfg.VHost = "no-such-vhost";
    auto [mq, cleanup, err] = NewMQ(RabbitType(), {}, cfg);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("no-such-vhost"), std::string::npos) << err.Text();
}

TEST_F(RabbitTest, WrongPasswordGivesCreationError) {
    auto [mq, cleanup, err] = NewMQ(RabbitType(), {}, BrokerConfig(broker_->Port(), "wrong"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("创建AMQP客户端错误: ", 0), 0u) << err.Text();
    EXPECT_EQ(mq, nullptr);
    EXPECT_FALSE(cleanup);
}

// A loopback relay between the client and the broker that can cut the connection or put
// bytes that are no AMQP frame into what the client reads.
class Relay {
  public:
    explicit Relay(int upstream_port) : upstream_port_(upstream_port) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Pump(); });
    }
    ~Relay() {
        cut_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    int Port() const { return port_; }
    void Cut() { cut_ = true; }
    void Garble() { garble_ = true; }

  private:
    void Pump() {
        pollfd lp{listen_fd_, POLLIN, 0};
        while (!cut_ && ::poll(&lp, 1, 50) == 0) {
        }
        if (cut_) return;
        int client = ::accept(listen_fd_, nullptr, nullptr);
        int up = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(upstream_port_);
        ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        char buf[16384];
        while (!cut_) {
            if (garble_) {
                // A heartbeat frame whose end marker is wrong.
                const unsigned char bad[] = {8, 0, 0, 0, 0, 0, 0, 0x00};
                [[maybe_unused]] auto w = ::write(client, bad, sizeof bad);
                garble_ = false;
                garbled_ = true;
            }
            pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0) break;
                [[maybe_unused]] auto w = ::write(up, buf, n);
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::read(up, buf, sizeof buf);
                if (n <= 0) break;
                if (!garbled_) [[maybe_unused]]
                    auto w = ::write(client, buf, n);
            }
        }
        ::close(client);
        ::close(up);
    }

    int upstream_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> cut_{false}, garble_{false};
    bool garbled_ = false;
    std::thread thread_;
};

// A broker connection that drops or turns to garbage ends the consumer and fails the next
// operation with the client's error, and the clean-up still returns.
TEST_F(RabbitTest, BrokenConnectionFailsOperationsWithoutHanging) {
    for (bool garble : {false, true}) {
        SCOPED_TRACE(garble ? "malformed frame" : "connection cut");
        Relay relay(broker_->Port());
        auto [mq, cleanup, err] = NewMQ(RabbitType(), {}, BrokerConfig(relay.Port()));
        ASSERT_FALSE(err) << err.Text();
        auto ctx = With("q.broken", "ex.broken");
        Inbox inbox;
        ASSERT_FALSE(mq->Consume(ctx, {"b"}, -1, inbox.AsHandler()));
        if (garble) {
            relay.Garble();
        } else {
            relay.Cut();
        }
        Error pub;
        for (int i = 0; i < 50 && !pub; ++i) {
            pub = mq->Publish(ctx, {"b"}, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(pub) << "operations kept succeeding on a broken connection";
        EXPECT_TRUE(mq->Consume(ctx, {"b"}, -1, inbox.AsHandler()));
        cleanup();
    }
}

}  // namespace
}  // namespace service::mq
