#include "service/init/redisdb/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/redis_client.h"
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

// The ranges of a CLUSTER SLOTS reply, each served by the node at `port`.
SlowAnswer SlotRanges(int port, const std::vector<std::pair<std::string, std::string>>& ranges) {
    std::string out = fmt::format("*{}\r\n", ranges.size());
    for (const auto& [first, last] : ranges) {
        out += "*3\r\n" + first + "\r\n" + last + "\r\n*2\r\n" + BulkReply("127.0.0.1") + ":" + std::to_string(port) +
               "\r\n";
    }
    return {out};
}

// A slot map with a range outside 0..16383, reversed or overlapping another is refused whole,
// at once: the start-up check fails with the reason and no key is routed by such a map.
TEST(RedisCluster, SlotMapWithABadRangeIsRefused) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> ranges;
        std::string error;  // empty: the map is read
    };
    const std::string from = "redis: CLUSTER SLOTS from 127.0.0.1:{port} ";
    // The far start comes last: read slot by slot it would not end for years.
    const std::vector<Case> cases = {
        {{{":0", ":8191"}, {":8192", ":16383"}}, ""},
        {{{":0", ":16384"}}, "has a slot range from 0 to 16384 (slots are 0 to 16383)"},
        {{{":16384", ":16384"}}, "has a slot range from 16384 to 16384 (slots are 0 to 16383)"},
        {{{":9000", ":100"}}, "has a slot range from 9000 to 100 (slots are 0 to 16383)"},
        {{{":0", ":9000000000000000000"}}, "has a slot range from 0 to 9000000000000000000 (slots are 0 to 16383)"},
        {{{":-1", ":16383"}}, "has a slot range from -1 to 16383 (slots are 0 to 16383)"},
        {{{":0", ":9000"}, {":8000", ":16383"}}, "names slot 8000 twice"},
        {{{"$1\r\n0", ":16383"}}, "has a slot range that is not two integers"},
        {{{":-9000000000000000000", ":5"}}, "has a slot range from -9000000000000000000 to 5 (slots are 0 to 16383)"},
    };
    for (const auto& t : cases) {
        int port = 0;
        SlowRedisServer server([&](const std::vector<std::string>& args) -> SlowAnswer {
            if (args[0] == "CLUSTER") return SlotRanges(port, t.ranges);
            if (args[0] == "PING") return {"+PONG\r\n"};
            return {BulkReply("v")};
        });
        port = server.Port();
        const std::string what = t.ranges.front().first + "-" + t.ranges.front().second;
        auto [c, took] = Timed([&] { return std::make_unique<Opened>(ConfigFor("cluster", server.Addr())); });
        EXPECT_LT(took, 5s) << what;
        if (t.error.empty()) {
            ASSERT_TRUE(c->db.err.Ok()) << what << ": " << c->db.err.Text();
            EXPECT_EQ((*c)->Get(kBg, "k").value, "v") << what;
            continue;
        }
        std::string want = "Redis客户端Ping错误: " + from + t.error;
        want.replace(want.find("{port}"), 6, std::to_string(port));
        EXPECT_EQ(c->db.err.Text(), want) << what;
        EXPECT_EQ(c->db.value, nullptr) << what;
    }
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

// A command that timed out may still run at the server, so it is not sent again: the read
// time-out ends the call once, with the command sent once.
TEST(RedisRetry, TimedOutCommandIsNotSentAgain) {
    std::atomic<int> gets{0};
    SlowRedisServer server([&](const std::vector<std::string>&) -> SlowAnswer {
        ++gets;
        return {BulkReply("late"), 1000ms};
    });
    Options options;
    options.read_timeout = 200ms;
    SingleNode node(Address::Parse(server.Addr()), options);
    auto [got, took] = Timed([&] { return node.Do(kBg, cmd::Get("k")); });
    EXPECT_TRUE(IsTimeout(got.err)) << got.err.Text();
    EXPECT_LT(took, 700ms);
    EXPECT_EQ(gets.load(), 1);
    EXPECT_EQ(server.Connections(), 1);
}

// A command whose connection was lost is sent again up to 3 times, each time on a new
// connection: a server that hangs up 3 times and then answers is reached at the fourth send.
TEST(RedisRetry, CommandOnALostConnectionIsSentUpToFourTimes) {
    for (const int hang_ups : {3, 4}) {
        std::atomic<int> gets{0};
        SlowRedisServer server([&](const std::vector<std::string>&) -> SlowAnswer {
            if (++gets <= hang_ups) return {"", 0ms, 0ms, true};
            return {BulkReply("v")};
        });
        SingleNode node(Address::Parse(server.Addr()), Options{});
        auto [got, err] = node.Do(kBg, cmd::Get("k"));
        if (hang_ups == 3) {
            ASSERT_TRUE(err.Ok()) << err.Text();
            EXPECT_EQ(got.str, "v");
        } else {
            EXPECT_TRUE(IsNetError(err) && !IsTimeout(err)) << err.Text();
        }
        EXPECT_EQ(gets.load(), 4) << hang_ups << " hang-ups";
        EXPECT_EQ(server.Connections(), 4) << hang_ups << " hang-ups";
    }
}

// PoolSize bounds the connections: callers beyond it wait for one to come back.
TEST(RedisPool, PoolSizeBoundsTheConnectionsOfConcurrentCalls) {
    SlowRedisServer server([](const std::vector<std::string>& args) -> SlowAnswer {
        if (args[0] == "PING") return {"+PONG\r\n"};
        return {BulkReply("v"), 500ms};
    });
    config::Redis cfg = ConfigFor("", server.Addr());
    cfg.PoolSize = 2;
    Opened c(cfg);
    ASSERT_TRUE(c.db.err.Ok()) << c.db.err.Text();
    std::atomic<int> ok{0};
    std::vector<std::thread> calls;
    for (int i = 0; i < 6; ++i) {
        calls.emplace_back([&] { ok += c->Get(kBg, "k").value == "v" ? 1 : 0; });
    }
    for (auto& t : calls) t.join();
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(server.Connections(), 2);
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
