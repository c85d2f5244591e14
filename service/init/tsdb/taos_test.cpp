// The TDengine store against an in-memory stand-in for the server's REST interface.

#include "service/init/tsdb/taos.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/init/taos/driver.h"
#include "service/init/tsdb/new_tsdb.h"
#include "service/logger/logger.h"
#include "testing/fakes/taos.h"
#include "testing/support/cell_print.h"
#include "testing/support/process.h"

namespace service::tsdb {
namespace {

// The TDengine store as NewTSDB opens it: connector, then store.
Opened<TSDB> OpenStore(config::Taos cfg) {
    config::TSDB tsdb;
    tsdb.DBType = "TAOS";
    tsdb.Taos = std::move(cfg);
    return NewTSDB(tsdb);
}

class Capture : public logger::Writer {
  public:
    Error Write(std::string_view line) override {
        std::lock_guard lock(mu);
        lines += line;
        return {};
    }
    bool Has(std::string_view text) {
        std::lock_guard lock(mu);
        return lines.find(text) != std::string::npos;
    }
    std::mutex mu;
    std::string lines;
};

class TaosStore : public ::testing::Test {
  protected:
    void SetUp() override {
        log = std::make_shared<Capture>();
        logger::SetOutput(log);
        logger::SetLevel(logger::kDebug);
        Open(0);
    }
    void TearDown() override {
        if (cleanup) cleanup();
        logger::SetOutput(logger::Stderr());
        Taos::SetInsertWaitForTest(std::chrono::seconds(10));
    }
    void Open(int64_t max_conn) {
        if (cleanup) cleanup();
        config::Taos cfg;
        cfg.Addr = server.DSN();
        cfg.MaxConn = max_conn;
        auto opened = OpenStore(cfg);
        ASSERT_FALSE(opened.err) << opened.err.Text();
        store = opened.value;
        cleanup = opened.cleanup;
    }
    static Row Well(std::map<std::string, FieldValue> fields,
                    std::map<std::string, std::string> tags = {{"id", "w1"}, {"department", "d1"}}) {
        Row r;
        r.TableName = "well";
        r.SubTableName = "w1";
        r.Ts = timex::Time::Date(2024, 3, 1, 9, 30, 5, 123456789, timex::Location::Fixed("X", -5 * 3600));
        r.Tags = std::move(tags);
        r.Fields = std::move(fields);
        return r;
    }
    void Write(const std::vector<Row>& rows) { ASSERT_FALSE(store->Write(Context::Background(), "db", rows)); }

    testsupport::FakeTaos server;
    std::shared_ptr<Capture> log;
    std::shared_ptr<TSDB> store;
    Cleanup cleanup;
};

TEST_F(TaosStore, FirstWriteMakesDatabaseAndSuperTableWithQuotedValues) {
    Write({Well({{"YW", 1.5}, {"n", int64_t{100}}, {"ok", true}, {"note", std::string("it's a \\ 'test'")}})});
    const auto st = server.Super("db.m_well");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->columns,
              (std::vector<std::pair<std::string, std::string>>{
                  {"time", "TIMESTAMP"}, {"YW", "double"}, {"n", "double"}, {"note", "binary(100)"}, {"ok", "bool"}}));
    EXPECT_EQ(st->tags, (std::vector<std::string>{"department", "id"}));
    const auto t = server.Table("db.n_w1");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rows.size(), 1u);
    EXPECT_EQ(t->rows[0].at("time"), "2024-03-01 09:30:05.123");  // its own clock, not converted
    EXPECT_EQ(t->rows[0].at("n"), "100");
    EXPECT_EQ(t->rows[0].at("ok"), "true");
    EXPECT_EQ(t->rows[0].at("note"), "it's a \\ 'test'");
    EXPECT_EQ(t->tags.at("id"), "w1");
    const auto sql = server.Statements();
    ASSERT_EQ(sql.size(), 5u);  // insert, create database, create table, insert, tag query
    EXPECT_EQ(sql[1], "CREATE DATABASE db");
    EXPECT_EQ(sql[4], "SELECT id, department FROM db.n_w1");
    EXPECT_TRUE(log->Has("Database not specified or available"));
    EXPECT_TRUE(log->Has("执行插入 [{TableName:well SubTableName:w1 Ts:2024-03-01 09:30:05.123456789 -0500 X"));
    EXPECT_EQ(server.LastAuthorization(), "Basic cm9vdDp0YW9zZGF0YQ==");
}

TEST_F(TaosStore, MissingTableThenMissingColumnsAreMade) {
    server.AddDatabase("db");
    Write({Well({{"YW", 1.0}})});
    EXPECT_TRUE(log->Has("Table does not exist"));
    // "yw" matches the existing YW column whatever its case; only "IA" is added.
    Write({Well({{"yw", 2.0}, {"IA", std::string("x")}})});
    EXPECT_TRUE(log->Has("invalid column name"));
    const auto st = server.Super("db.m_well");
    ASSERT_EQ(st->columns.size(), 3u);
    EXPECT_EQ(st->columns[2], (std::pair<std::string, std::string>{"IA", "binary(100)"}));
    EXPECT_EQ(server.Table("db.n_w1")->rows.size(), 2u);
}

TEST_F(TaosStore, RecoveryFailuresAndTheTableTestOrder) {
    struct Case {
        const char* fail_on;
        const char* error;
        const char* message;
    } cases[] = {
        {"INSERT", "Table does not exist; invalid column name", "创建表后插入 [INSERT INTO db.n_w1"},
        {"INSERT", "disk full", "插入 [INSERT INTO db.n_w1"},
        {"CREATE STABLE", "no room", "create table SQL [CREATE STABLE IF NOT EXISTS db.m_well"},
    };
    for (const Case& c : cases) {
        testsupport::FakeTaos fresh;
        fresh.AddDatabase("db");
        fresh.FailWhen(c.fail_on, c.error);
        config::Taos cfg;
        cfg.Addr = fresh.DSN();
        auto [s, clean, err] = OpenStore(cfg);
        ASSERT_FALSE(err);
        ASSERT_FALSE(s->Write(Context::Background(), "db", {Well({{"v", 1.0}})}));
        EXPECT_TRUE(log->Has(c.message)) << c.message << "\n" << log->lines;
        clean();
    }
}

TEST_F(TaosStore, OnlyChangedIdAndDepartmentTagsAreUpdated) {
    Write({Well({{"v", 1.0}})});
    Write({Well({{"v", 2.0}}, {{"id", "w1"}, {"department", "d2"}})});
    auto sql = server.Statements();
    EXPECT_EQ(sql.back(), "ALTER TABLE db.n_w1 SET TAG department='d2'");
    EXPECT_EQ(server.Table("db.n_w1")->tags.at("department"), "d2");
    EXPECT_TRUE(log->Has("修改表tag值 [ALTER TABLE db.n_w1 SET TAG department='d2'] 执行成功"));

    server.FailWhen("SET TAG", "tag locked");
    Write({Well({{"v", 3.0}}, {{"id", "w9"}, {"department", "d2"}})});
    EXPECT_TRUE(log->Has("修改表tag值 [ALTER TABLE db.n_w1 SET TAG id='w9'] 执行错误: [0x2600] tag locked,"));
    EXPECT_EQ(server.Table("db.n_w1")->rows.size(), 3u);
}

TEST_F(TaosStore, SuperTableWithoutTheTagsFailsAfterStoring) {
    Write({Well({{"v", 1.0}}, {{"site", "s1"}})});
    EXPECT_EQ(server.Table("db.n_w1")->rows.size(), 1u);
    EXPECT_TRUE(log->Has("查询 [SELECT id, department FROM db.n_w1] 表tag数据错误: [0x2602] invalid column name: id"));
}

TEST_F(TaosStore, UnsafeNamesAndEmptyRowsSendNothing) {
    for (Row r : {Well({{"v", 1.0}}), Well({{"v;drop", 1.0}}), Well({{"v", 1.0}}, {{"id x", "1"}}), Well({})}) {
        if (r.Fields.count("v") && r.Tags.count("id")) r.SubTableName = "w1 ; DROP DATABASE db";
        Write({r});
    }
    EXPECT_TRUE(server.Statements().empty());
    EXPECT_TRUE(log->Has("w1 ; DROP DATABASE db"));
    EXPECT_TRUE(log->Has("v;drop"));
    ASSERT_FALSE(store->Write(Context::Background(), "db; x", {Well({{"v", 1.0}})}));
    EXPECT_TRUE(server.Statements().empty());
}

TEST_F(TaosStore, SlowInsertTimesOutAndStillFinishes) {
    Taos::SetInsertWaitForTest(std::chrono::milliseconds(50));
    server.AddDatabase("db");
    server.DelayWhen("INSERT", 400);
    Write({Well({{"v", 1.0}})});
    EXPECT_TRUE(log->Has("超时"));
    EXPECT_FALSE(log->Has("完成"));
    for (int i = 0; i < 100 && !server.Table("db.n_w1"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(server.Table("db.n_w1"));                         // the late insert recovered and stored its row
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the insert task finish its tag query
}

TEST_F(TaosStore, BoundLimitsRowsInProgress) {
    Open(2);
    server.AddSuperTable("db.m_well", {{{"time", "TIMESTAMP"}, {"v", "double"}}, {"department", "id"}});
    server.DelayWhen("INSERT", 60);
    std::vector<Row> rows;
    for (int i = 0; i < 6; ++i) {
        rows.push_back(Well({{"v", double(i)}}));
        rows.back().SubTableName = fmt::format("w{}", i);
    }
    Write(rows);
    EXPECT_EQ(server.MaxConcurrentInserts(), 2);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(server.Table("db.n_w" + std::to_string(i))) << i;
}

// The connections to a port of 127.0.0.1 still open at the connecting end: established, or
// closed by the server and not yet by the client.
size_t ConnectionsTo(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column heads
    size_t n = 0;
    const std::string remote = fmt::format("0100007F:{:04X}", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (rem == remote && (state == "01" || state == "08")) ++n;
    }
    return n;
}

// A large write without a bound opens a connection for each row in progress, and keeps no
// more of them open afterwards than the pool keeps idle.
TEST_F(TaosStore, LargeWriteLeavesOnlyTheIdleBoundOpen) {
    server.AddSuperTable("db.m_well", {{{"time", "TIMESTAMP"}, {"v", "double"}}, {"department", "id"}});
    // On a loaded machine 300 rows at once can take the stand-in longer than the usual wait
    // for a row; the write is to end only when every row is done.
    Taos::SetInsertWaitForTest(std::chrono::seconds(120));
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) {
        rows.push_back(Well({{"v", double(i)}}));
        rows.back().SubTableName = fmt::format("w{}", i);
    }
    Write(rows);
    EXPECT_EQ(server.Statements().size(), 600u);  // an insert and a tag query for each row
    EXPECT_LE(ConnectionsTo(server.Port()), taos::kMaxIdleConns);
}

TEST_F(TaosStore, QueryNormalisesTimeTextsAndKeepsNumbers) {
    server.Answer(
        "SELECT * FROM db.t",
        R"({"code":0,"column_meta":[["ts","TIMESTAMP",8],["v","DOUBLE",8],["n","BIGINT",8],["s","VARCHAR",20]],)"
        R"("data":[["2024-03-01 08:00:00.5",1.25,7,"a\u0000b"],)"
        R"(["2024-03-01 08:00:00.12",null,8,"x:y"],)"
        R"(["2024-03-01 8:00:00,123",2,9,"2024-04-31 08:00:00.123"],)"
        R"(["2024-03-01 08:00:00",3,10,"2024-03-01 08:00:00.1234"]]})");
    server.Answer("SELECT * FROM db.empty", R"({"code":0,"column_meta":[["ts","TIMESTAMP",8]],"data":[]})");
    auto [res, err] = store->Query(Context::Background(), "ignored", "SELECT * FROM db.t");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(res.size(), 1u);
    const Series& s = res[0].Series.at(0);
    EXPECT_TRUE(s.Name.empty());
    EXPECT_EQ(s.Columns, (std::vector<std::string>{"ts", "v", "n", "s"}));
    ASSERT_EQ(s.Values.size(), 4u);
    const char* times[] = {"2024-03-01T08:00:00.005+08:00", "2024-03-01T08:00:00.012+08:00",
                           "2024-03-01T08:00:00.123+08:00", "2024-03-01 08:00:00"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.Values[i][0], Cell::Text(times[i])) << i;
    EXPECT_EQ(s.Values[0][1], Cell::Float(1.25));
    EXPECT_TRUE(s.Values[1][1].IsNull());
    EXPECT_EQ(s.Values[2][2], Cell::Int(9));
    EXPECT_EQ(s.Values[0][3], Cell::Text("ab"));
    EXPECT_EQ(s.Values[1][3], Cell::Text("x:y"));
    EXPECT_EQ(s.Values[2][3], Cell::Text("2024-04-31 08:00:00.123"));  // no 31 April
    EXPECT_EQ(s.Values[3][3], Cell::Text("2024-03-01 08:00:00.1234"));

    auto [empty, eerr] = store->Query(Context::Background(), "", "SELECT * FROM db.empty");
    ASSERT_FALSE(eerr);
    EXPECT_EQ(empty[0].Series[0].Columns, (std::vector<std::string>{"ts"}));
    EXPECT_TRUE(empty[0].Series[0].Values.empty());

    auto [bad, berr] = store->Query(Context::Background(), "", "SELECT nonsense");
    EXPECT_EQ(berr.Text().rfind("查询错误: [0x2600] syntax error", 0), 0u) << berr.Text();
}

// Answers of the wrong shape are the driver's errors; none of them may cost a connection,
// so more bad answers than the pool holds still leave it serving.
TEST_F(TaosStore, MalformedAnswersAreErrorsAndFreeTheirConnection) {
    Open(2);
    struct Case {
        const char* answer;
        const char* error;
    } cases[] = {
        {R"({"code":"x"})", "\"code\" is not an integer"},
        {R"({"code":null,"desc":"x"})", "\"code\" is not an integer"},
        {R"({"code":1.5,"desc":"x"})", "\"code\" is not an integer"},
        {R"({"code":1e300,"desc":"x"})", "\"code\" is not an integer"},
        {R"({"code":1,"desc":5})", "\"desc\" is not a text"},
        {R"({"code":0,"column_meta":[["ts","TIMESTAMP",8]],"data":[[9223372036855]]})",
         "column \"ts\": TIMESTAMP 9223372036855 is out of range"},
        {R"({"code":0,"column_meta":[["ts","TIMESTAMP",8]],"data":[[-9223372036855]]})",
         "TIMESTAMP -9223372036855 is out of range"},
        {R"({"code":0,"column_meta":[["ts","TIMESTAMP",8]],"data":[[18446744073709551615]]})",
         "TIMESTAMP 18446744073709551615 is out of range"},
    };
    const auto ctx = Context::Background().WithTimeout(std::chrono::seconds(5));  // a lost slot: deadline, not a hang
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string sql = "SELECT * FROM db.bad" + std::to_string(i);
        server.Answer(sql, cases[i].answer);
        for (int round = 0; round < 3; ++round) {
            auto [res, err] = store->Query(ctx, "", sql);
            EXPECT_NE(err.Text().find(cases[i].error), std::string::npos) << cases[i].answer << "\n" << err.Text();
            EXPECT_EQ(err.Text().rfind("查询错误: taosSql: ", 0), 0u) << err.Text();
        }
    }
    server.Answer("SELECT * FROM db.ok", R"({"code":0,"column_meta":[["ts","TIMESTAMP",8]],"data":[[1709280000123]]})");
    auto [res, err] = store->Query(ctx, "", "SELECT * FROM db.ok");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(res[0].Series[0].Values[0][0], Cell::TimeNanos(1709280000123000000));

    // The same answer to the inserts: every row's task logs its error and Write returns.
    server.Answer("INSERT", R"({"code":"x"})");
    std::vector<Row> rows;
    for (int i = 0; i < 3; ++i) {
        rows.push_back(Well({{"v", double(i)}}));
        rows.back().SubTableName = fmt::format("w{}", i);
    }
    ASSERT_FALSE(store->Write(ctx, "db", rows));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(log->Has("插入 [INSERT INTO db.n_w" + std::to_string(i))) << log->lines;
    }
    EXPECT_TRUE(log->Has("数据错误: taosSql: HTTP status 200: \\\"code\\\" is not an integer")) << log->lines;
    EXPECT_FALSE(log->Has("超时"));
}

TEST(TaosConnector, RefusesUnknownDriversAndDataSources) {
    auto [db, err] = taos::DB::Open("noSuchDriver", "x");
    EXPECT_EQ(err.Text(), "sql: unknown driver \"noSuchDriver\"");
    config::Taos cfg;
    cfg.Addr = "root:pw@tcp(127.0.0.1:6030)/db";
    auto opened = OpenStore(cfg);
    EXPECT_EQ(opened.value, nullptr);
    EXPECT_EQ(opened.err.Text().rfind("创建TaosDB客户端错误: taosSql: protocol \"tcp\"", 0), 0u) << opened.err.Text();
    // A valid text opens without contacting anything; statements then fail with the driver's error.
    testsupport::ClosedPort closed;
    cfg.Addr = "root:pw@http(" + closed.Addr() + ")/db";
    auto lazy = OpenStore(cfg);
    ASSERT_FALSE(lazy.err);
    auto [res, qerr] = lazy.value->Query(Context::Background(), "", "SELECT 1");
    EXPECT_EQ(qerr.Text().rfind("查询错误: taosSql: POST", 0), 0u) << qerr.Text();
    lazy.cleanup();
}

}  // namespace
}  // namespace service::tsdb
