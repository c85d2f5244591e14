/*
 * Integration tests that run the MQTT queue against a real Mosquitto broker on loopback. The
 * fixture opens the queue through NewMQ, and the tests check what Inbox collectors receive after
 * subscribing, publishing and unsubscribing. Lifecycle tests start a separate probe process with
 * its own broker, so that a fatal exit on a lost connection, a quiet clean-up and proxy variables
 * in the environment can be watched from outside. Waits are polling loops or short sleeps with a
 * fixed bound, so a failure ends the test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "service/init/mq/client.h"
#include "testing/servers/mosquitto.h"
#include "testing/support/loopback.h"
#include "testing/support/mq.h"

namespace service::mq {
namespace {

using testsupport::MosquittoServer;

// The user name and password are empty, so connecting relies on the broker admitting anonymous
// clients; RefusingBrokerGivesCreationError starts one that does not.
config::MQTT BrokerConfig(int port) { return config::MQTT{"127.0.0.1", port, "", ""}; }

class MqttTest : public BrokerTest<MosquittoServer> {
  protected:
    // The MQTT section goes in the second place; the first, the queue-type section, is left at its
    // defaults.
    Opened<MQ> Open(int port) override { return NewMQ({}, BrokerConfig(port), {}); }
    Context ctx_ = Context::Background();
};

TEST_F(MqttTest, WildcardSubscriptionHandsTheMessagesOwnTopic) {
    Inbox hash, plus;
    // With split_n 2, "plant/w7/temp" splits once into "plant" and "w7/temp"; the -1 on the "+"
    // subscription splits every level.
    ASSERT_FALSE(Mq().Consume(ctx_, {"plant", "#"}, 2, hash.AsHandler()));
    ASSERT_FALSE(Mq().Consume(ctx_, {"plant", "+", "temp"}, -1, plus.AsHandler()));
    // The payload is six bytes with a NUL in the middle, so a copy that stopped at the NUL would
    // fail the equality check.
    ASSERT_FALSE(Mq().Publish(ctx_, {"plant", "w7", "temp"}, std::string("21.5\0x", 6)));

    auto got = hash.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "plant/w7/temp");
    EXPECT_EQ(got[0].parts, (std::vector<std::string>{"plant", "w7/temp"}));
    EXPECT_EQ(got[0].payload, std::string("21.5\0x", 6));
    got = plus.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].parts, (std::vector<std::string>{"plant", "w7", "temp"}));
}

// Each message runs on a task of its own: a handler blocked on one message does not hold
// back the next one.
TEST_F(MqttTest, HandlersRunConcurrently) {
    std::promise<void> second_arrived;
    auto second = second_arrived.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> first_saw_second{false};
    // Both messages go to one subscription. The handler for "1" waits up to 5 s for the handler of
    // "2" to start, which can only happen if the two run at the same time.
    ASSERT_FALSE(Mq().Consume(ctx_, {"conc"}, -1, [&](auto&, auto&, const std::string& payload) {
        if (payload == "1") {
            first_saw_second = second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        } else {
            second_arrived.set_value();
        }
        ++calls;
    }));
    ASSERT_FALSE(Mq().Publish(ctx_, {"conc"}, "1"));
    ASSERT_FALSE(Mq().Publish(ctx_, {"conc"}, "2"));
    // Polls for up to 100 × 50 ms = 5 s, long enough to cover the first handler's own 5 s wait.
    for (int i = 0; i < 100 && calls < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(first_saw_second);
}

TEST_F(MqttTest, UnSubscriptionStopsOnlyThatFilter) {
    Inbox gone, kept;
    ASSERT_FALSE(Mq().Consume(ctx_, {"u", "#"}, -1, gone.AsHandler()));
    ASSERT_FALSE(Mq().Consume(ctx_, {"u", "x"}, -1, kept.AsHandler()));
    // "u/x" matches both filters, so `gone` would receive the message if either its route or the
    // broker subscription had survived.
    ASSERT_FALSE(Mq().UnSubscription(ctx_, {"u", "#"}));
    ASSERT_FALSE(Mq().Publish(ctx_, {"u", "x"}, "p"));
    EXPECT_EQ(kept.WaitFor(1).size(), 1u);
    // Gives a stray delivery to `gone` time to arrive before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gone.Size(), 0u);
}

// A topic or filter the broker would answer by dropping the connection (which ends the
// process) is refused before anything is sent, and the connection goes on serving.
TEST_F(MqttTest, RefusedTopicsNeverReachTheBroker) {
    // Both {} and {""} join to the empty topic; the rest hold a wildcard. The check rfind(prefix,
    // 0) == 0 means the text starts with the prefix.
    const std::vector<std::vector<std::string>> names = {{}, {""}, {"a", "+"}, {"a", "#"}, {"a+b"}, {"x#"}};
    for (const auto& parts : names) {
        Error err = Mq().Publish(ctx_, parts, "p");
        EXPECT_EQ(err.Text().rfind("invalid MQTT topic", 0), 0u) << err.Text();
    }
    // These break the filter rules: "#" that is not the last level, or "#" or "+" that shares a
    // level with other characters.
    const std::vector<std::vector<std::string>> filters = {{}, {"a", "#", "b"}, {"a#"}, {"a", "b+"}};
    auto noop = [](auto&, auto&, auto&) {};
    for (const auto& parts : filters) {
        Error err = Mq().Consume(ctx_, parts, -1, noop);
        EXPECT_EQ(err.Text().rfind("invalid MQTT topic filter", 0), 0u) << err.Text();
        err = Mq().UnSubscription(ctx_, parts);
        EXPECT_EQ(err.Text().rfind("invalid MQTT topic filter", 0), 0u) << err.Text();
    }
    // Give a dropped connection time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Inbox inbox;
    // A fresh round trip after the refused calls shows the connection is still up. A bad packet
    // would have made the broker drop it, and the lost-connection handler would then have ended
    // the process.
    ASSERT_FALSE(Mq().Consume(ctx_, {"after", "#"}, -1, inbox.AsHandler()));
    ASSERT_FALSE(Mq().Publish(ctx_, {"after", "refused"}, "still here"));
    EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

// A message on one of the broker's "$" topics goes to a subscription that names it, never to
// one whose filter starts with a wildcard.
TEST_F(MqttTest, DollarTopicsSkipLeadingWildcards) {
    Inbox all, plus, sys;
    ASSERT_FALSE(Mq().Consume(ctx_, {"#"}, -1, all.AsHandler()));
    // "+" matches the "$SYS" level by text alone, so only the "$" rule in TopicMatches keeps this
    // subscription empty.
    ASSERT_FALSE(Mq().Consume(ctx_, {"+", "broker", "version"}, -1, plus.AsHandler()));
    // The broker keeps its version there and sends it to every new subscriber.
    ASSERT_FALSE(Mq().Consume(ctx_, {"$SYS", "broker", "version"}, -1, sys.AsHandler()));
    auto got = sys.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "$SYS/broker/version");
    // Gives the two wildcard subscriptions time to receive the same message before the test checks
    // that they got none.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(all.Size(), 0u);
    EXPECT_EQ(plus.Size(), 0u);
}

TEST_F(MqttTest, CleanupDoesNotWaitForAStuckHandler) {
    // std::exchange leaves nullptr in the fixture, so the helper runs the clean-up once, itself.
    auto cleanup = std::exchange(conn_.cleanup, nullptr);
    ExpectCleanupLeavesAStuckHandler(Mq(), ctx_, {"stuck", "#"}, {"stuck", "one"}, cleanup);
}

TEST_F(MqttTest, ConcurrentPublishesAllArrive) { ExpectConcurrentPublishesArrive(Mq(), ctx_, {"many", "+"}, "many"); }

TEST(MqttStart, RefusingBrokerGivesCreationError) {
    MosquittoServer refusing(/*allow_anonymous=*/false);
    // The broker refuses the anonymous login, so connect throws inside Guard, and the result
    // carries neither a queue nor a clean-up.
    auto [mq, cleanup, err] = NewMQ({}, BrokerConfig(refusing.Port()), {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("创建MQTT客户端错误: ", 0), 0u) << err.Text();
    EXPECT_EQ(mq, nullptr);
    EXPECT_FALSE(cleanup);
}

// The probe is a child process connected to its own broker.
struct Probe {
    // Each probe gets its own temporary directory, which holds the stdout and stderr files that
    // Output reads back.
    testsupport::TempDir dir{"qavtor-mq-probe"};
    testsupport::Process process;
    std::string Output() { return testsupport::ReadFile(dir.File("out")) + testsupport::ReadFile(dir.File("err")); }
    void Start(int port, const std::string& mode, std::map<std::string, std::string> env = {}) {
        testsupport::ProcessOptions opts;
        opts.env = std::move(env);
        // The probe binary takes the broker port and a mode, "wait" or "cleanup".
        opts.argv = {std::string(QAVTOR_BINARY_DIR) + "/testing/support/mq_probe/mq_probe", std::to_string(port), mode};
        opts.stdout_path = dir.File("out");
        opts.stderr_path = dir.File("err");
        process = testsupport::Process(opts);
    }
};

TEST(MqttLifecycle, LostBrokerEndsTheProcessWithFatalLine) {
    MosquittoServer broker;
    Probe probe;
    probe.Start(broker.Port(), "wait");
    // Waits up to 5 s for "ready", the sign that the probe has connected.
    for (int i = 0; i < 100 && probe.Output().find("ready") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(probe.Output().find("ready"), std::string::npos) << probe.Output();
    // Stopping the broker drops the probe's connection. Its lost-connection handler calls
    // logger::Fatalf, which shows as exit status 1 and the logged line.
    broker.Stop();
    auto status = probe.process.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "the probe did not end";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(probe.Output().find("MQTT Lost错误: "), std::string::npos) << probe.Output();
}

TEST(MqttLifecycle, CleanupDisconnectsWithoutFatalLine) {
    MosquittoServer broker;
    Probe probe;
    probe.Start(broker.Port(), "cleanup");
    // In "cleanup" mode the clean-up sets `closing` before it disconnects, so the lost-connection
    // handler returns without the fatal line.
    auto status = probe.process.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << probe.Output();
    EXPECT_NE(probe.Output().find("closed"), std::string::npos) << probe.Output();
    EXPECT_EQ(probe.Output().find("MQTT Lost"), std::string::npos) << probe.Output();
}

// With a web proxy in the environment (in both spellings) the broker is still reached
// directly: the connect, the subscription and the clean-up succeed, and nothing of the
// connection, its login least of all, reaches the proxy.
TEST(MqttLifecycle, ProxyInTheEnvironmentIsNotUsed) {
    MosquittoServer broker;
    std::atomic<long> bytes{0};
    // Counts every byte the fake proxy reads. Any accepted connection or any byte means the client
    // went through the proxy.
    testsupport::LoopbackServer proxy([&](int fd) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += n;
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.Port());
    Probe probe;
    probe.Start(broker.Port(), "cleanup",
                {{"http_proxy", url}, {"HTTP_PROXY", url}, {"https_proxy", url}, {"HTTPS_PROXY", url}});
    auto status = probe.process.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << probe.Output();
    EXPECT_NE(probe.Output().find("closed"), std::string::npos) << probe.Output();
    EXPECT_EQ(proxy.Accepted(), 0);
    EXPECT_EQ(bytes, 0);
}

}  // namespace
}  // namespace service::mq
