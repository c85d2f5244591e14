// The TDengine driver layer: the SQL handle over the shared pool, and the REST driver
// against an in-memory stand-in for the server's REST interface.

#include "service/init/taos/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "testing/fakes/raw_http.h"
#include "testing/fakes/taos.h"
#include "testing/support/proxy_env.h"

namespace service::taos {
namespace {

// A driver that throws: the pool turns it into an error and closes that connection; a
// throwing connect gives its slot back as well.
TEST(TaosPool, ThrowingDriverCostsNoSlot) {
    struct Counts {
        std::atomic<int> opened{0}, closed{0};
    };
    auto counts = std::make_shared<Counts>();
    struct ThrowingConn : taos::Conn {
        std::shared_ptr<Counts> counts;
        Error Exec(const Context&, const std::string&) override { throw std::runtime_error("boom"); }
        Result<std::unique_ptr<taos::Rows>> Query(const Context&, const std::string&) override {
            throw std::runtime_error("bust");
        }
        Error Close() override {
            ++counts->closed;
            return {};
        }
    };
    struct ThrowingDriver : taos::Driver {
        std::shared_ptr<Counts> counts;
        std::atomic<bool> refused_once{false};
        Error Check(const std::string&) override { return {}; }
        Result<std::unique_ptr<taos::Conn>> Open(const std::string&) override {
            if (!refused_once.exchange(true)) throw std::runtime_error("no socket");
            ++counts->opened;
            auto c = std::make_unique<ThrowingConn>();
            c->counts = counts;
            return {std::move(c), {}};
        }
    };
    auto driver = std::make_shared<ThrowingDriver>();
    driver->counts = counts;
    taos::Register("throwing", driver);
    auto [db, err] = taos::DB::Open("throwing", "");
    ASSERT_FALSE(err);
    db->SetMaxOpenConns(1);
    const auto ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
    EXPECT_EQ(db->Exec(ctx, "x").Text(), "sql: driver failed: no socket");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(db->Exec(ctx, "x").Text(), "sql: driver failed: boom");
        EXPECT_EQ(db->Query(ctx, "x").err.Text(), "sql: driver failed: bust");
    }
    EXPECT_EQ(counts->opened, 6);
    EXPECT_EQ(counts->closed, 6);
    EXPECT_FALSE(db->Close());
    taos::Register("throwing", nullptr);
}

// A row wider than the answer's column list: scanning its NULL names no column instead of
// reading past the list.
TEST(TaosRestDriver, NullInARowWithoutColumnsIsAScanError) {
    testsupport::FakeTaos server;
    server.Answer("SELECT id", R"({"code":0,"data":[[1,null]]})");
    auto [db, err] = taos::DB::Open("taosSql", server.DSN());
    ASSERT_FALSE(err) << err.Text();
    auto [rows, qerr] = db->Query(Context::Background(), "SELECT id, department FROM db.t");
    ASSERT_FALSE(qerr) << qerr.Text();
    ASSERT_TRUE(rows->Next());
    std::string a, b;
    EXPECT_EQ(rows->Scan({&a, &b}).Text(),
              "sql: Scan error on column index 1, name \"\": converting NULL to string is unsupported");
    EXPECT_FALSE(db->Close());
}

// An answer is read up to the driver's bound: one that announces more is refused before its
// body is read, and the statement fails naming the bound.
TEST(TaosRestDriver, AnswerLargerThanTheBoundIsNotRead) {
    testsupport::RawHttpServer server;
    const std::string length = std::to_string(kMaxAnswerBytes + 1);
    server.Script({testsupport::RawAnswer{
        "HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: " + length + "\r\n\r\n"}});
    auto [db, err] = DB::Open("taosSql", "root:pw@http(" + server.HostPort() + ")/db");
    ASSERT_FALSE(err) << err.Text();
    auto [rows, qerr] = db->Query(Context::Background().WithTimeout(std::chrono::seconds(5)), "SELECT 1");
    EXPECT_NE(qerr.Text().find("the answer's body is larger than 1073741824 bytes (1024 MiB), the most that is read"),
              std::string::npos)
        << qerr.Text();
    EXPECT_FALSE(db->Close());
}

// A deadline less than a millisecond away still bounds the request: it becomes a time-out of
// one millisecond, not the zero that means none, so a slow answer is not waited for.
TEST(TaosRestDriver, DeadlineBelowAMillisecondStillTimesOut) {
    testsupport::FakeTaos server;
    server.DelayWhen("SELECT", 500);
    server.Answer("SELECT", R"({"code":0,"column_meta":[["v","INT",4]],"data":[[1]]})");
    auto [db, err] = taos::DB::Open("taosSql", server.DSN());
    ASSERT_FALSE(err) << err.Text();
    bool requested = false;
    for (int attempt = 0; attempt < 20 && !requested; ++attempt) {
        Error e = db->Exec(Context::Background().WithTimeout(std::chrono::microseconds(900)), "SELECT 1");
        if (e.Text() == "context deadline exceeded") continue;  // it ran out before the request was made
        requested = true;
        EXPECT_NE(e.Text().find("Timeout was reached"), std::string::npos) << e.Text();
    }
    EXPECT_TRUE(requested);
    EXPECT_FALSE(db->Close());
}

// Statements go through the proxy of the environment, but to a loopback server directly.
TEST(TaosRestDriver, ProxyOfTheEnvironmentServesAllButLoopbackHosts) {
    testsupport::RawHttpServer proxy;
    proxy.Script({testsupport::RawAnswer::Status(200, "Content-Type: application/json\r\n", R"({"code":0})")});
    testsupport::FakeTaos server;
    testsupport::ProxyEnv env("http://" + proxy.HostPort());
    const auto ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    auto local = DB::Open("taosSql", server.DSN());
    ASSERT_FALSE(local.err) << local.err.Text();
    EXPECT_FALSE(local.value->Exec(ctx, "CREATE DATABASE a"));
    EXPECT_EQ(server.Statements().size(), 1u);
    EXPECT_EQ(proxy.Connections(), 0);
    EXPECT_FALSE(local.value->Close());

    auto remote = DB::Open("taosSql", "root:pw@http(taos.test:6041)/db");
    ASSERT_FALSE(remote.err) << remote.err.Text();
    EXPECT_FALSE(remote.value->Exec(ctx, "CREATE DATABASE b"));
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_TRUE(proxy.Requests()[0].starts_with("POST http://taos.test:6041/rest/sql/db HTTP/1.1\r\n"))
        << proxy.Requests()[0];
    EXPECT_FALSE(remote.value->Close());
}

}  // namespace
}  // namespace service::taos
