/*
 * Tests of the Redis layer. They check how Set and SetNX build their arguments from an expiration,
 * and how KeySlot treats hash tags. They also check how Address::Parse reads address texts, and
 * how UnwrapTransaction gives each queued command a result when the transaction is aborted. Most
 * tests walk a table of cases and stream the failing input into the assertion message, so a
 * failure names its case.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "service/init/redisdb/connection.h"
#include "service/init/redisdb/pipeline.h"
#include "service/init/redisdb/redis_cluster.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;

// Joins a command's arguments with single spaces, so a whole command compares as one text; for
// example, arguments SET, k, v give "SET k v".
std::string Joined(const Command& c) {
    std::string out;
    for (const auto& a : c.args) out += (out.empty() ? "" : " ") + a;
    return out;
}

TEST(RedisCommands, ExpirationOfSetAndSetNX) {
    struct Case {
        std::chrono::nanoseconds expiration;
        std::string set, setnx;
    };
    // The cases expect the following. A zero or negative expiration means no expiry, and SetNX
    // then falls back to plain SETNX. Whole seconds become EX, and anything else becomes PX in
    // milliseconds. Any positive amount under a millisecond rounds up to PX 1, so 500us and 1ns
    // both give PX 1.
    const Case cases[] = {
        {0ns, "SET k v", "SETNX k v"},
        {KeepTTL, "SET k v KEEPTTL", "SET k v KEEPTTL NX"},
        {2s, "SET k v EX 2", "SET k v EX 2 NX"},
        {1500ms, "SET k v PX 1500", "SET k v PX 1500 NX"},
        {1ms, "SET k v PX 1", "SET k v PX 1 NX"},
        {500us, "SET k v PX 1", "SET k v PX 1 NX"},
        {1ns, "SET k v PX 1", "SET k v PX 1 NX"},
        {-2ns, "SET k v", "SETNX k v"},
        {-1ms, "SET k v", "SETNX k v"},
        {-5s, "SET k v", "SETNX k v"},
    };
    for (const auto& c : cases) {
        // The nanosecond count goes into the failure message so a failing row can be told apart.
        EXPECT_EQ(Joined(cmd::Set("k", "v", c.expiration)), c.set) << c.expiration.count();
        EXPECT_EQ(Joined(cmd::SetNX("k", "v", c.expiration)), c.setnx) << c.expiration.count();
    }
}

TEST(RedisCluster, KeySlotHonoursHashTags) {
    EXPECT_EQ(KeySlot("123456789"), 12739);  // the CRC16 check value
    // Keys that share the text between braces land in one slot, and in the same slot as that text
    // on its own.
    EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
    EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
    // The const char* and std::string arguments must give the same slot for the same key.
    EXPECT_EQ(KeySlot("foo{}{bar}"), KeySlot(std::string("foo{}{bar}")));
    EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));  // an empty tag hashes the whole key
    // The tag runs from the first brace to the next closing brace, so "foo{{bar}}zap" hashes as
    // "{bar".
    EXPECT_EQ(KeySlot("foo{{bar}}zap"), KeySlot("{bar"));
}

TEST(RedisAddress, Parse) {
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        int port;
        bool unix_socket;
    };
    // Per the expected results, an empty text gives localhost:6379 and brackets around an IPv6
    // host are removed. A leading slash gives a Unix socket with port 0. A missing port, a
    // non-numeric port or a port above 65535 fails.
    const Case cases[] = {
        {"", true, "localhost", 6379, false},     {"127.0.0.1:7000", true, "127.0.0.1", 7000, false},
        {"[::1]:7001", true, "::1", 7001, false}, {"/tmp/redis.sock", true, "/tmp/redis.sock", 0, true},
        {"localhost", false, "", 0, false},       {"host:port", false, "", 0, false},
        {"host:70000", false, "", 0, false},
    };
    for (const auto& c : cases) {
        auto [a, err] = Address::Parse(c.text);
        EXPECT_EQ(err.Ok(), c.ok) << c.text << ": " << err.Text();
        // Fields of a failed parse are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.unix_socket, c.unix_socket) << c.text;
    }
}

TEST(RedisTransaction, AbortedTransactionReportsEachCommand) {
    auto status = [](const char* s) { return Reply{Reply::Type::kStatus, s, 0, {}}; };
    auto error = [](const char* s) { return Reply{Reply::Type::kError, s, 0, {}}; };
    // The replies are the opening OK, one command queued, one refused while queueing, and the
    // EXECABORT that ends the transaction.
    std::vector<Reply> replies = {status("OK"), status("QUEUED"), error("ERR wrong number of arguments"),
                                  error("EXECABORT Transaction discarded because of previous errors.")};
    // With two commands, the queued one takes the EXECABORT error, and the refused one keeps its
    // own queue-time error.
    auto [out, err] = UnwrapTransaction(replies, 2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(err.Text(), "EXECABORT Transaction discarded because of previous errors.");
    EXPECT_EQ(out[0].Err().Text(), err.Text());
    EXPECT_EQ(out[1].Err().Text(), "ERR wrong number of arguments");
}

}  // namespace
}  // namespace service::redisdb
