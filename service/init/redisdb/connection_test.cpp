#include "service/init/redisdb/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/redis_cluster.h"
#include "testing/fakes/slow_redis.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;
using testsupport::BulkReply;
using testsupport::SlowAnswer;
using testsupport::SlowRedisServer;

const Context kBg = Context::Background();

// "trick" as a bulk reply is 11 bytes: 3 s at one byte every 300 ms.
const std::string kTrickled = "trick";

// Runs the call and gives its result and how long it took.
template <class Call>
auto Timed(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    return std::pair{std::move(result), std::chrono::steady_clock::now() - start};
}

// A client made by NewRedisDB, closed when the test ends.
struct Opened {
    explicit Opened(config::Redis cfg) : db(NewRedisDB(std::move(cfg))) {}
    ~Opened() {
        if (db.cleanup) db.cleanup();
    }
    Client* operator->() const { return db.value.get(); }
    service::Opened<Client> db;
};

config::Redis ConfigFor(const std::string& type, const std::string& addr) {
    config::Redis c;
    c.Type = type;
    c.Addrs = std::vector<std::string>{addr};
    return c;
}

// What a node of a one-node cluster answers about its slots: all of them are its own.
SlowAnswer AllSlots(int port) {
    return {"*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n" + BulkReply("127.0.0.1") + ":" + std::to_string(port) + "\r\n"};
}

// Answers PING and CLUSTER SLOTS at once, and anything else with `other`.
SlowRedisServer::Handler Node(const int* port, std::function<SlowAnswer()> other) {
    return [port, other = std::move(other)](const std::vector<std::string>& args) -> SlowAnswer {
        if (args[0] == "PING") return {"+PONG\r\n"};
        if (args[0] == "CLUSTER") return AllSlots(*port);
        return other();
    };
}

TEST(RedisDeadline, EndsATrickledReplyAtTheDeadlineAndDropsTheConnection) {
    int port = 0;
    std::atomic<bool> trickle{true};
    SlowRedisServer server(Node(&port, [&]() -> SlowAnswer {
        if (trickle) return {BulkReply(kTrickled), 0ms, 300ms};
        return {BulkReply("fast")};
    }));
    port = server.Port();
    Opened c(ConfigFor("", server.Addr()));
    ASSERT_TRUE(c.db.err.Ok()) << c.db.err.Text();

    auto [got, took] = Timed([&] { return c->HGet(kBg.WithTimeout(500ms), "h", "f"); });
    EXPECT_EQ(got.err.Text(), "context deadline exceeded") << got.value;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 1500ms);

    // The connection left in the middle of a reply is not handed out again.
    trickle = false;
    auto next = c->HGet(kBg, "h", "f");
    EXPECT_TRUE(next.err.Ok()) << next.err.Text();
    EXPECT_EQ(next.value, "fast");
    EXPECT_EQ(server.Connections(), 2);
}

// A retry after a lost connection and a cluster redirection go on with what is left of the
// caller's time, not with a fresh budget: the first leg takes 400 ms of the 1 s deadline, so a
// fresh budget would end after 1.4 s and a retry without a deadline after 2 s. The 600 ms left
// leave room for the retry to start on a loaded machine.
TEST(RedisDeadline, RetriesAndRedirectionsKeepTheCallersDeadline) {
    struct Case {
        std::string what, type;
        bool moved;  // else the first GET loses its connection and is retried
    };
    for (const auto& t : std::vector<Case>{
             {"single server, retried", "", false},
             {"cluster, retried", "cluster", false},
             {"cluster, after MOVED", "cluster", true},
         }) {
        int port_a = 0, port_b = 0;
        std::atomic<int> gets_a{0}, gets_b{0};
        // Each step of this trickle fits in what is left of the deadline; the whole does not.
        const SlowAnswer trickled{BulkReply(kTrickled), 0ms, 150ms};
        SlowRedisServer b(Node(&port_b, [&] {
            ++gets_b;
            return trickled;
        }));
        port_b = b.Port();
        SlowRedisServer a(Node(&port_a, [&]() -> SlowAnswer {
            if (gets_a++ > 0) return trickled;
            if (t.moved) return {"-MOVED " + std::to_string(KeySlot("k")) + " " + b.Addr() + "\r\n", 400ms};
            SlowAnswer lost{"", 400ms};
            lost.hang_up = true;
            return lost;
        }));
        port_a = a.Port();
        Opened c(ConfigFor(t.type, a.Addr()));
        ASSERT_TRUE(c.db.err.Ok()) << t.what << ": " << c.db.err.Text();

        auto [got, took] = Timed([&] { return c->Get(kBg.WithTimeout(1000ms), "k"); });
        EXPECT_EQ(got.err.Text(), "context deadline exceeded") << t.what << ": " << got.value;
        EXPECT_GE(took, 1000ms) << t.what;
        EXPECT_LT(took, 1300ms) << t.what;
        // The second leg was taken: the command went to B, or to A once more.
        EXPECT_EQ(t.moved ? gets_b.load() : gets_a.load(), t.moved ? 1 : 2) << t.what;
    }
}

// Without a deadline the configured read time-out bounds the whole reply: a slow reply that
// ends within it is read, one that would take longer fails with a time-out.
TEST(RedisDeadline, ReadTimeOutBoundsTheWholeReplyOfACallWithoutDeadline) {
    int port = 0;
    SlowRedisServer server(Node(&port, [] { return SlowAnswer{BulkReply(kTrickled), 0ms, 100ms}; }));
    port = server.Port();
    struct Case {
        std::chrono::milliseconds read_timeout;
        bool ok;
    };
    for (const auto& t : {Case{10s, true}, Case{400ms, false}}) {
        Options options;
        options.read_timeout = t.read_timeout;
        Pool pool(Address::Parse(server.Addr()).value, options);
        auto [got, took] = Timed([&] { return pool.Do(kBg, cmd::Get("k")); });
        if (t.ok) {
            ASSERT_TRUE(got.err.Ok()) << got.err.Text();
            EXPECT_EQ(got.value.str, kTrickled);
        } else {
            EXPECT_TRUE(IsTimeout(got.err)) << got.err.Text();
            EXPECT_EQ(got.err.Text(), "redis: read " + server.Addr() + ": i/o timeout");
            EXPECT_LT(took, 900ms);
            // Wrapped as callers make their own errors from it, it stays a time-out.
            const Error once = errors::New("token查询错误: " + got.err.Text(), got.err);
            const Error twice = errors::Wrapf(once, "根据采油井modelId获取采油井列表失败，{}", once.Text());
            EXPECT_EQ(twice.Text(), "根据采油井modelId获取采油井列表失败，token查询错误: " + got.err.Text());
            EXPECT_TRUE(IsTimeout(once));
            EXPECT_TRUE(IsTimeout(twice));
            EXPECT_TRUE(IsNetError(twice));
        }
    }
}

}  // namespace
}  // namespace service::redisdb
