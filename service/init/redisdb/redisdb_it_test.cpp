#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/pipeline.h"
#include "service/init/redisdb/redis_client.h"
#include "service/logger/logger.h"
#include "testing/servers/redis.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisCluster;
using testsupport::RedisServer;

const Context kBg = Context::Background();

// One server with a password and a local socket, and one cluster, shared by every test.
struct Servers {
    static testsupport::RedisServerOptions SingleOptions() {
        testsupport::RedisServerOptions o;
        o.password = "secret";
        o.unix_socket = true;
        return o;
    }
    RedisServer single{SingleOptions()};
    RedisCluster cluster;
};
Servers& Shared() {
    static Servers servers;
    return servers;
}

config::Redis SingleConfig() {
    config::Redis c;
    c.Addrs = std::vector<std::string>{Shared().single.Addr()};
    c.Password = "secret";
    return c;
}
config::Redis ClusterConfig() {
    config::Redis c;
    c.Type = "cluster";
    c.Addrs = Shared().cluster.Addrs();
    return c;
}

// A client that is closed when the test ends.
struct Opened {
    explicit Opened(config::Redis cfg) : db(NewRedisDB(std::move(cfg))) {}
    ~Opened() {
        if (db.cleanup) db.cleanup();
    }
    Client& operator*() const { return *db.value; }
    Client* operator->() const { return db.value.get(); }
    service::Opened<Client> db;
};

template <class T>
std::string Show(const Result<T>& r);
std::string Show(const std::string& s) { return s; }
std::string Show(int64_t i) { return std::to_string(i); }
std::string Show(bool b) { return b ? "true" : "false"; }
std::string Show(const std::vector<std::optional<std::string>>& v) {
    std::string out = "[";
    for (const auto& e : v) out += (out.size() > 1 ? " " : "") + (e ? *e : std::string("<null>"));
    return out + "]";
}
std::string Show(const std::map<std::string, std::string>& m) {
    std::string out = "{";
    for (const auto& [k, v] : m) out += (out.size() > 1 ? " " : "") + k + "=" + v;
    return out + "}";
}
// The value, or "nil" for the nil reply itself (by identity), or "err: " and the text.
template <class T>
std::string Show(const Result<T>& r) {
    if (r.err.Is(Nil())) return "nil";
    if (r.err) return "err: " + r.err.Text().substr(0, 9);
    return Show(r.value);
}

class RedisModes : public testing::TestWithParam<std::string> {
  protected:
    config::Redis Config() const { return GetParam() == "single" ? SingleConfig() : ClusterConfig(); }
    // The server that holds the key.
    RedisServer& NodeFor(const std::string& key) const {
        auto& cluster = Shared().cluster;
        return GetParam() == "single" ? Shared().single : cluster.Node(cluster.NodeOf(cluster.KeySlot(key)));
    }
};

TEST_P(RedisModes, Operations) {
    Opened c(Config());
    ASSERT_TRUE(c.db.err.Ok()) << c.db.err.Text();
    // Keys spread over many slots so that in a cluster every node is reached.
    const std::string p = "ops:" + GetParam() + ":";
    struct Step {
        std::string what;
        std::function<std::string()> run;
        std::string want;
    };
    const std::vector<Step> steps = {
        {"Get absent", [&] { return Show(c->Get(kBg, p + "s")); }, "nil"},
        {"Set", [&] { return Show(c->Set(kBg, p + "s", "v1", 0s)); }, "OK"},
        {"Get", [&] { return Show(c->Get(kBg, p + "s")); }, "v1"},
        {"SetNX taken", [&] { return Show(c->SetNX(kBg, p + "s", "v2", 0s)); }, "false"},
        {"SetNX taken, with expiry", [&] { return Show(c->SetNX(kBg, p + "s", "v2", 10s)); }, "false"},
        {"SetNX free, with expiry", [&] { return Show(c->SetNX(kBg, p + "t", "w", 1500ms)); }, "true"},
        {"SetNX free", [&] { return Show(c->SetNX(kBg, p + "u", "x", 0s)); }, "true"},
        {"Exists", [&] { return Show(c->Exists(kBg, {p + "s"})); }, "1"},
        {"Exists absent", [&] { return Show(c->Exists(kBg, {p + "nothing"})); }, "0"},
        {"Del", [&] { return Show(c->Del(kBg, {p + "u"})); }, "1"},
        {"Del absent", [&] { return Show(c->Del(kBg, {p + "u"})); }, "0"},
        {"HSet",
         [&] {
             return Show(c->HSet(kBg, p + "h", {{"a", "1"}, {"b", "2"}, {"empty", ""}}));
         },
         "3"},
        {"HSet existing",
         [&] {
             return Show(c->HSet(kBg, p + "h", {{"a", "9"}, {"c", "3"}}));
         },
         "1"},
        {"HMSet",
         [&] {
             return Show(c->HMSet(kBg, p + "h", {{"a", "1"}}));
         },
         "true"},
        {"HGet", [&] { return Show(c->HGet(kBg, p + "h", "a")); }, "1"},
        {"HGet empty text", [&] { return Show(c->HGet(kBg, p + "h", "empty")); }, ""},
        {"HGet absent field", [&] { return Show(c->HGet(kBg, p + "h", "zz")); }, "nil"},
        {"HGet absent hash", [&] { return Show(c->HGet(kBg, p + "nohash", "a")); }, "nil"},
        {"HGet on a string", [&] { return Show(c->HGet(kBg, p + "s", "a")); }, "err: WRONGTYPE"},
        {"HSetNX free", [&] { return Show(c->HSetNX(kBg, p + "h", "d", "4")); }, "true"},
        {"HSetNX taken", [&] { return Show(c->HSetNX(kBg, p + "h", "d", "5")); }, "false"},
        {"HMGet",
         [&] {
             return Show(c->HMGet(kBg, p + "h", {"d", "zz", "empty", "a"}));
         },
         "[4 <null>  1]"},
        {"HDel",
         [&] {
             return Show(c->HDel(kBg, p + "h", {"b", "c", "zz"}));
         },
         "2"},
        {"HGetAll", [&] { return Show(c->HGetAll(kBg, p + "h")); }, "{a=1 d=4 empty=}"},
        {"HGetAll absent", [&] { return Show(c->HGetAll(kBg, p + "nohash")); }, "{}"},
        {"Set keeps TTL", [&] { return Show(c->Set(kBg, p + "t", "w2", KeepTTL)); }, "OK"},
        {"Get on a hash", [&] { return Show(c->Get(kBg, p + "h")); }, "err: WRONGTYPE"},
    };
    for (const auto& s : steps) EXPECT_EQ(s.run(), s.want) << s.what;

    // The expiry reached the server: PX 1500 survived the KEEPTTL set, EX 7 is whole seconds.
    int pttl = std::stoi(NodeFor(p + "t").Command({"PTTL", p + "t"}));
    EXPECT_GT(pttl, 1000);
    EXPECT_LE(pttl, 1500);
    ASSERT_EQ(Show(c->Set(kBg, p + "e", "x", 7s)), "OK");
    EXPECT_EQ(NodeFor(p + "e").Command({"TTL", p + "e"}), "7");
}

TEST_P(RedisModes, NegativeExpirationStoresWithoutExpiry) {
    Opened c(Config());
    ASSERT_TRUE(c.db.err.Ok()) << c.db.err.Text();
    const std::string p = "neg:" + GetParam() + ":";
    ASSERT_EQ(Show(c->Set(kBg, p + "a", "1", -5s)), "OK");
    ASSERT_EQ(Show(c->Set(kBg, p + "b", "2", -2ns)), "OK");
    ASSERT_EQ(Show(c->SetNX(kBg, p + "c", "3", -1ms)), "true");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Show(c->Get(kBg, p + "a")), "1");
    EXPECT_EQ(Show(c->Get(kBg, p + "b")), "2");
    EXPECT_EQ(Show(c->Get(kBg, p + "c")), "3");
    for (const char* k : {"a", "b", "c"}) EXPECT_EQ(NodeFor(p + k).Command({"PTTL", p + k}), "-1") << k;
}

// A reply that never comes (a blocking pop on an empty list, a paused server) ends at the
// caller's deadline, and the connection left waiting is not handed out again.
TEST_P(RedisModes, DeadlineBoundsTheWaitForTheReply) {
    Opened c(Config());
    ASSERT_TRUE(c.db.err.Ok()) << c.db.err.Text();
    const std::string key = "deadline:" + GetParam();
    auto timed = [](const std::function<Error()>& call) {
        auto start = std::chrono::steady_clock::now();
        Error err = call();
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(err.Text(), "context deadline exceeded");
        EXPECT_GT(took, 900ms);
        EXPECT_LT(took, 2500ms);
    };
    timed([&] {
        auto pipe = c->Pipeline();
        pipe->Queue(Command{{"BLPOP", key, "0"}});
        return pipe->Exec(kBg.WithTimeout(1s)).err;
    });
    ASSERT_EQ(Show(c->Set(kBg, key + ":v", "after", 0s)), "OK");

    auto& node = NodeFor(key + ":v");
    node.Command({"CLIENT", "PAUSE", "1200"});
    timed([&] { return c->Get(kBg.WithTimeout(1s), key + ":v").err; });
    EXPECT_EQ(Show(c->Get(kBg, key + ":v")), "after");
}

// A write the server does not read (its process stopped, so the socket buffers fill) ends at
// the caller's deadline too, and nothing of the half-sent value is stored.
TEST(RedisConnect, LargeWriteToAStoppedServerEndsAtTheDeadline) {
    RedisServer server;  // its own, as it is stopped
    config::Redis cfg;
    cfg.Addrs = std::vector<std::string>{server.Addr()};
    Opened c(cfg);
    ASSERT_TRUE(c.db.err.Ok()) << c.db.err.Text();
    struct Paused {
        explicit Paused(RedisServer& s) : server(s) { server.Pause(); }
        ~Paused() { server.Resume(); }
        RedisServer& server;
    };
    {
        Paused paused(server);
        const std::string big(8 << 20, 'x');
        auto start = std::chrono::steady_clock::now();
        auto set = c->Set(kBg.WithTimeout(500ms), "big", big, 0s);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(set.err.Text(), "context deadline exceeded");
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 1000ms);  // a time-out per system call gives two of them and more
    }
    EXPECT_EQ(Show(c->Set(kBg, "after", "1", 0s)), "OK");
    EXPECT_EQ(Show(c->Get(kBg, "big")), "nil");
}

TEST_P(RedisModes, PipelinesSendQueuedCommandsTogether) {
    Opened c(Config());
    ASSERT_TRUE(c.db.err.Ok()) << c.db.err.Text();
    const std::string p = "pipe:" + GetParam() + ":";

    auto pipe = c->Pipeline();
    for (int i = 0; i < 20; ++i) pipe->Queue(cmd::Set(p + std::to_string(i), std::to_string(i * i), 0s));
    for (int i = 0; i < 20; ++i) pipe->Queue(cmd::Get(p + std::to_string(i)));
    pipe->Queue(cmd::Get(p + "absent"));
    auto [replies, err] = pipe->Exec(kBg);
    ASSERT_TRUE(err.Ok()) << err.Text();
    ASSERT_EQ(replies.size(), 41u);
    EXPECT_EQ(pipe->Len(), 0u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Show(replies[i].Text()), "OK");
        EXPECT_EQ(Show(replies[20 + i].Text()), std::to_string(i * i));
    }
    EXPECT_EQ(Show(replies[40].Text()), "nil");

    // A transaction: keys under one hash tag so that a cluster runs it on one node.
    auto tx = c->TxPipeline();
    tx->Queue(cmd::HSet(p + "{t}h", {{"f", "1"}}));
    tx->Queue(cmd::HGet(p + "{t}h", "f"));
    tx->Queue(cmd::Del({p + "{t}h"}));
    auto [tx_replies, tx_err] = tx->Exec(kBg);
    ASSERT_TRUE(tx_err.Ok()) << tx_err.Text();
    ASSERT_EQ(tx_replies.size(), 3u);
    EXPECT_EQ(Show(tx_replies[0].Int()), "1");
    EXPECT_EQ(Show(tx_replies[1].Text()), "1");
    EXPECT_EQ(Show(tx_replies[2].Int()), "1");

    // A command the server refuses while queueing aborts the whole transaction.
    auto bad = c->TxPipeline();
    bad->Queue(cmd::Set(p + "{t}x", "1", 0s));
    bad->Queue(Command{{"HSET", p + "{t}x"}});
    auto [bad_replies, bad_err] = bad->Exec(kBg);
    EXPECT_EQ(bad_err.Text().rfind("EXECABORT", 0), 0u) << bad_err.Text();
    EXPECT_EQ(Show(c->Get(kBg, p + "{t}x")), "nil");
}

TEST_P(RedisModes, ManyThreadsShareOneClient) {
    auto cfg = Config();
    cfg.PoolSize = 3;  // fewer connections than threads: callers wait for each other
    Opened c(cfg);
    ASSERT_TRUE(c.db.err.Ok()) << c.db.err.Text();
    const std::string key = "threads:" + GetParam();
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < 16; ++i) fields.emplace_back(fmt::format("f{}", i), fmt::format("v{}", i));
    ASSERT_TRUE(c->HSet(kBg, key, fields).err.Ok());

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto r = c->HGet(kBg, key, fmt::format("f{}", t));
                if (r.err || r.value != fmt::format("v{}", t)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, RedisModes, testing::Values("single", "cluster"));

TEST(RedisConnect, TypeSelectsTheClient) {
    struct Case {
        std::string type;
        bool cluster;
    };
    for (const auto& c : std::vector<Case>{{"cluster", true},
                                           {"Cluster", true},
                                           {"CLUSTER", true},
                                           {"", false},
                                           {" CLUSTER", false},
                                           {"CLUSTERS", false}}) {
        config::Redis cfg = ClusterConfig();
        cfg.Type = c.type;
        Opened db(cfg);
        ASSERT_TRUE(db.db.err.Ok()) << c.type << ": " << db.db.err.Text();
        EXPECT_EQ(dynamic_cast<RedisClusterClient*>(db.db.value.get()) != nullptr, c.cluster) << c.type;
        EXPECT_EQ(dynamic_cast<RedisClient*>(db.db.value.get()) != nullptr, !c.cluster) << c.type;
    }
}

TEST(RedisConnect, SingleServerUsesTheFirstAddressOrASocket) {
    testsupport::ClosedPort closed;
    for (const auto& addrs : std::vector<std::vector<std::string>>{{Shared().single.Addr(), closed.Addr(), "nowhere:1"},
                                                                   {Shared().single.SocketPath()}}) {
        config::Redis cfg = SingleConfig();
        cfg.Addrs = addrs;
        Opened db(cfg);
        ASSERT_TRUE(db.db.err.Ok()) << addrs[0] << ": " << db.db.err.Text();
        EXPECT_EQ(Show(db->Set(kBg, "first:" + addrs[0], "1", 0s)), "OK");
    }
}

TEST(RedisConnect, FailedPingGivesTheErrorAndACleanUp) {
    testsupport::ClosedPort closed;
    const std::string refused = closed.Addr();
    struct Case {
        std::string what, type;
        std::vector<std::string> addrs;
        std::string password;
        std::string server_text;  // the server's own reason, when it gave one
    };
    const std::vector<Case> cases = {
        {"refused", "", {refused}, "", ""},
        {"refused cluster", "cluster", {refused}, "", ""},
        // The refused AUTH at dial, not the NOAUTH that a command after it would meet.
        {"wrong password", "", {Shared().single.Addr()}, "wrong", "WRONGPASS invalid username-password pair"},
        {"no password", "", {Shared().single.Addr()}, "", "NOAUTH Authentication required."},
        {"no address", "", {}, "", ""},
        {"cluster without seeds", "cluster", {}, "", ""},
        {"not a cluster", "cluster", {Shared().single.Addr()}, "secret", ""},
    };
    for (const auto& c : cases) {
        config::Redis cfg;
        cfg.Type = c.type;
        cfg.Addrs = c.addrs;
        cfg.Password = c.password;
        auto db = NewRedisDB(cfg);
        EXPECT_EQ(db.value, nullptr) << c.what;
        ASSERT_TRUE(db.cleanup) << c.what;
        EXPECT_EQ(db.err.Text().rfind("Redis客户端Ping错误: ", 0), 0u) << c.what << ": " << db.err.Text();
        EXPECT_GT(db.err.Text().size(), std::string("Redis客户端Ping错误: ").size()) << c.what;
        if (!c.server_text.empty()) {
            EXPECT_EQ(db.err.Text().rfind("Redis客户端Ping错误: " + c.server_text, 0), 0u) << db.err.Text();
        }
        db.cleanup();
    }
}

class Lines : public logger::Writer {
  public:
    Error Write(std::string_view line) override {
        std::lock_guard lock(mu);
        text += line;
        return {};
    }
    std::mutex mu;
    std::string text;
};

TEST(RedisConnect, CleanUpClosesOnceAndLogsALaterFailure) {
    for (auto cfg : {SingleConfig(), ClusterConfig()}) {
        auto db = NewRedisDB(cfg);
        ASSERT_TRUE(db.err.Ok()) << db.err.Text();
        auto lines = std::make_shared<Lines>();
        logger::SetOutput(lines);
        db.cleanup();
        EXPECT_EQ(lines->text, "");
        EXPECT_EQ(Show(db.value->Get(kBg, "k")), "err: redis: cl");
        EXPECT_EQ(db.value->Get(kBg, "k").err.Text(), "redis: client is closed");
        db.cleanup();  // a second close fails, and says so
        EXPECT_NE(lines->text.find("redis close error: redis: client is closed"), std::string::npos) << lines->text;
        logger::SetOutput(logger::Stderr());
    }
}

TEST(RedisConnect, DoneContextStopsACommand) {
    Opened c(SingleConfig());
    auto [ctx, cancel] = kBg.WithCancel();
    cancel();
    EXPECT_EQ(c->HGet(ctx, "k", "f").err.Text(), "context canceled");
    EXPECT_EQ(c->HGet(kBg.WithTimeout(-1s), "k", "f").err.Text(), "context deadline exceeded");
}

TEST(RedisCluster, RedirectionsReachMovedKeys) {
    auto& cluster = Shared().cluster;
    Opened c(ClusterConfig());
    ASSERT_TRUE(c.db.err.Ok()) << c.db.err.Text();
    // Keys on different slots, one on each node.
    const std::vector<std::string> keys = {"{moved}k", "{asked}k", "{stays}k"};
    for (const auto& k : keys) ASSERT_EQ(Show(c->Set(kBg, k, "v:" + k, 0s)), "OK");

    // Moved for good: the old node answers MOVED and the client follows and learns the new map.
    const int moved_slot = cluster.KeySlot(keys[0]);
    const size_t moved_to = (cluster.NodeOf(moved_slot) + 1) % 3;
    cluster.MoveSlot(moved_slot, moved_to, true);
    EXPECT_EQ(Show(c->Get(kBg, keys[0])), "v:{moved}k");
    EXPECT_EQ(Show(c->HSet(kBg, "{moved}h", {{"f", "1"}})), "1");
    EXPECT_EQ(cluster.Node(moved_to).Command({"HGET", "{moved}h", "f"}), "1");

    // Being moved: the old node answers ASK for keys already gone; the client asks the new one.
    const int asked_slot = cluster.KeySlot(keys[1]);
    const size_t asked_to = (cluster.NodeOf(asked_slot) + 1) % 3;
    cluster.MoveSlot(asked_slot, asked_to, false);
    EXPECT_EQ(Show(c->Get(kBg, keys[1])), "v:{asked}k");
    EXPECT_EQ(Show(c->Get(kBg, "{asked}absent")), "nil");

    // A pipeline over all three slots still gets every answer, in order.
    auto pipe = c->Pipeline();
    for (const auto& k : keys) pipe->Queue(cmd::Get(k));
    auto [replies, err] = pipe->Exec(kBg);
    ASSERT_TRUE(err.Ok()) << err.Text();
    ASSERT_EQ(replies.size(), 3u);
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(Show(replies[i].Text()), "v:" + keys[i]);

    // Finish the move so later tests see a stable cluster.
    const std::string to_id = cluster.NodeId(asked_to);
    for (size_t i = 0; i < 3; ++i)
        cluster.Node(i).Command({"CLUSTER", "SETSLOT", std::to_string(asked_slot), "NODE", to_id});
}

// A slot moved to another master after the client read the slot map: while it migrates,
// each command on a key already moved meets ASK at the old owner and is asked again at the
// new one (the map stays as it was); once it is moved, the first command meets MOVED and
// the client learns the new owner, so later commands go there directly.
TEST(RedisCluster, MigrationMeetsAskThenMovedAndEveryCommandSucceeds) {
    auto& cluster = Shared().cluster;
    Opened c(ClusterConfig());
    ASSERT_TRUE(c.db.err.Ok()) << c.db.err.Text();
    const std::string key = "{migrating}k", hash = "{migrating}h", fresh = "{migrating}new";
    const int slot = cluster.KeySlot(key);
    const size_t from = cluster.NodeOf(slot), to = (from + 1) % 3;
    auto& old_owner = cluster.Node(from);
    auto& new_owner = cluster.Node(to);
    ASSERT_EQ(Show(c->Set(kBg, key, "v1", 0s)), "OK");
    ASSERT_EQ(Show(c->HSet(kBg, hash, {{"f", "1"}})), "1");
    for (size_t i = 0; i < 3; ++i) cluster.Node(i).Command({"CONFIG", "RESETSTAT"});
    auto redirects = [&] {
        return std::to_string(old_owner.ErrorCount("ASK")) + " ASK, " + std::to_string(old_owner.ErrorCount("MOVED")) +
               " MOVED";
    };

    // Migrating, the keys still on the old owner: served there.
    cluster.StartMove(slot, to);
    EXPECT_EQ(Show(c->Get(kBg, key)), "v1");
    EXPECT_EQ(redirects(), "0 ASK, 0 MOVED");

    // The keys moved, the slot still migrating: every command meets ASK, reads and writes alike,
    // also a key that did not exist yet, a pipeline and a transaction.
    cluster.MigrateKey(key, to);
    cluster.MigrateKey(hash, to);
    EXPECT_EQ(Show(c->Get(kBg, key)), "v1");
    EXPECT_EQ(Show(c->Set(kBg, key, "v2", 0s)), "OK");
    EXPECT_EQ(Show(c->HGet(kBg, hash, "f")), "1");
    EXPECT_EQ(Show(c->HSet(kBg, hash, {{"g", "2"}})), "1");
    EXPECT_EQ(Show(c->SetNX(kBg, fresh, "n", 0s)), "true");
    auto pipe = c->Pipeline();
    pipe->Queue(cmd::Get(key));
    pipe->Queue(cmd::HGet(hash, "g"));
    auto piped = pipe->Exec(kBg);
    ASSERT_TRUE(piped.err.Ok()) << piped.err.Text();
    EXPECT_EQ(Show(piped.value.at(0).Text()) + " " + Show(piped.value.at(1).Text()), "v2 2");
    auto tx = c->TxPipeline();
    tx->Queue(cmd::Set(key, "v3", 0s));
    tx->Queue(cmd::HSet(hash, {{"h", "3"}}));
    auto done = tx->Exec(kBg);
    EXPECT_TRUE(done.err.Ok()) << done.err.Text();
    EXPECT_EQ(redirects(), "9 ASK, 0 MOVED");  // 5 commands, 2 in the pipeline, 2 queued in the transaction

    // Moved: one MOVED, then the new owner is asked directly.
    cluster.FinishMove(slot, to);
    EXPECT_EQ(new_owner.Command({"GET", key}), "v3");
    EXPECT_EQ(new_owner.Command({"HGET", hash, "h"}), "3");
    EXPECT_EQ(new_owner.Command({"GET", fresh}), "n");
    EXPECT_EQ(Show(c->Get(kBg, key)), "v3");
    EXPECT_EQ(redirects(), "9 ASK, 1 MOVED");
    EXPECT_EQ(Show(c->Set(kBg, key, "v4", 0s)), "OK");
    EXPECT_EQ(Show(c->HGet(kBg, hash, "g")), "2");
    EXPECT_EQ(Show(c->Del(kBg, {fresh})), "1");
    EXPECT_EQ(redirects(), "9 ASK, 1 MOVED");
    EXPECT_EQ(new_owner.Command({"GET", key}), "v4");
}

TEST(RedisCluster, TransactionAcrossSlotsIsRefused) {
    Opened c(ClusterConfig());
    auto tx = c->TxPipeline();
    tx->Queue(cmd::Set("{a}x", "1", 0s));
    tx->Queue(cmd::Set("{b}x", "1", 0s));
    auto [replies, err] = tx->Exec(kBg);
    EXPECT_FALSE(err.Ok());
    EXPECT_EQ(Show(c->Get(kBg, "{a}x")), "nil");  // nothing was sent
}

}  // namespace
}  // namespace service::redisdb
