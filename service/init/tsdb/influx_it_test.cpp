// The InfluxDB 1.x store against a real influxd.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/init/tsdb/influx.h"
#include "service/init/tsdb/new_tsdb.h"
#include "testing/servers/influxdb.h"
#include "testing/support/cell_print.h"

namespace service::tsdb {

namespace {

// Runs against one influxd started for the whole suite, with a listener for database udpdb; every
// test is skipped when influxd is not available.
class InfluxIt : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Skipping here leaves server_ null, which SetUp checks so that each test is skipped too.
        if (!testsupport::InfluxdServer::Available()) GTEST_SKIP() << "influxd not installed";
        server_ = new testsupport::InfluxdServer("udpdb");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP();
    }
    // Opens the store through NewTSDB as the service does; an empty address falls back to the
    // suite server's URL, and the timeout is 5.
    static Opened<TSDB> Open(const std::string& protocol = "", const std::string& addr = "") {
        config::TSDB cfg;
        cfg.Influx.Protocol = protocol;
        cfg.Influx.Addr = addr.empty() ? server_->Url() : addr;
        cfg.Influx.Timeout = 5;
        return NewTSDB(cfg);
    }
    static testsupport::InfluxdServer* server_;
};
testsupport::InfluxdServer* InfluxIt::server_ = nullptr;

// A default_well row at the given minute past midnight, 2024-03-01 UTC, with id and record tags
// and YW, YY and IA fields.
Row Point(const std::string& id, const std::string& record, int minute, double yw, double yy, double ia) {
    Row r;
    r.TableName = "default_well";
    r.Ts = timex::Time::Date(2024, 3, 1, 0, minute, 0, 0, timex::Location::UTC());
    r.Tags = {{"id", id}, {"record", record}};
    r.Fields = {{"YW", yw}, {"YY", yy}, {"IA", ia}};
    return r;
}

TEST_F(InfluxIt, WrittenPointsComeBackFromTheReportStatements) {
    auto [store, cleanup, err] = Open();
    ASSERT_FALSE(err) << err.Text();
    server_->Query("CREATE DATABASE report");
    const Context ctx = Context::Background();
    std::vector<Row> rows = {Point("w1", "r1", 0, 10, 1, 0.5), Point("w1", "r1", 5, 20, 3, 2),
                             Point("w1", "r1", 12, 30, 5, 3), Point("w2", "r9", 1, 7.25, 2.5, 0)};
    ASSERT_FALSE(store->Write(ctx, "report", rows));

    // Means over the hour, grouped by id and record: w1's YW values 10, 20 and 30 average to 20,
    // and its YY values 1, 3 and 5 average to 3; w2's single point gives 7.25. Cells keep the
    // server's number text, so they are compared with Cell::Number.
    auto [means, qerr] = store->Query(ctx, "report",
                                      "SELECT mean(\"YW\") AS \"YW\", mean(\"YY\") AS \"YY\" FROM \"default_well\" "
                                      "WHERE time >= '2024-03-01T00:00:00Z' AND time <= '2024-03-01T01:00:00Z' "
                                      "GROUP BY \"id\",\"record\"");
    ASSERT_FALSE(qerr) << qerr.Text();
    ASSERT_EQ(means.size(), 1u);
    ASSERT_EQ(means[0].Series.size(), 2u);
    const Series& w1 = means[0].Series[0];
    EXPECT_EQ(w1.Name, "default_well");
    EXPECT_EQ(w1.Tags.at("id"), "w1");
    EXPECT_EQ(w1.Tags.at("record"), "r1");
    EXPECT_EQ(w1.Columns, (std::vector<std::string>{"time", "YW", "YY"}));
    ASSERT_EQ(w1.Values.size(), 1u);
    EXPECT_EQ(w1.Values[0][0], Cell::Text("2024-03-01T00:00:00Z"));
    EXPECT_EQ(w1.Values[0][1], Cell::Number("20"));
    EXPECT_EQ(w1.Values[0][2], Cell::Number("3"));
    EXPECT_EQ(means[0].Series[1].Values[0][1], Cell::Number("7.25"));

    // Ten-minute buckets over [00:00, 00:30): w1's IA maximum is 2 in the first bucket (minutes 0
    // and 5 hold 0.5 and 2), 3 in the second (minute 12), and null for the empty 00:20 bucket.
    auto [maxes, merr] = store->Query(ctx, "report",
                                      "SELECT max(\"IA\") FROM \"default_well\" WHERE time >= '2024-03-01T00:00:00Z' "
                                      "AND time < '2024-03-01T00:30:00Z' GROUP BY time(10m),\"id\",\"record\"");
    ASSERT_FALSE(merr) << merr.Text();
    const Series& m1 = maxes[0].Series[0];
    EXPECT_EQ(m1.Columns, (std::vector<std::string>{"time", "max"}));
    ASSERT_EQ(m1.Values.size(), 3u);
    EXPECT_EQ(m1.Values[0][1], Cell::Number("2"));
    EXPECT_EQ(m1.Values[1][1], Cell::Number("3"));
    EXPECT_TRUE(m1.Values[2][1].IsNull());  // an empty bucket
    cleanup();
}

TEST_F(InfluxIt, RefusedStatementGivesTheServersError) {
    auto [store, cleanup, err] = Open();
    ASSERT_FALSE(err);
    // A statement with bad syntax and an unknown database each come back carrying the server's own
    // error text.
    auto [res, qerr] = store->Query(Context::Background(), "report", "SELECT FROM WHERE");
    EXPECT_TRUE(res.empty());
    EXPECT_NE(qerr.Text().find("error parsing query"), std::string::npos) << qerr.Text();
    auto [none, nerr] = store->Query(Context::Background(), "missing_db", "SELECT * FROM x");
    EXPECT_NE(nerr.Text().find("database not found"), std::string::npos) << nerr.Text();
    cleanup();
}

TEST_F(InfluxIt, DatagramsArriveInTheListenersDatabase) {
    // With the udp protocol, writes go as datagrams to the server's UDP port, and the client
    // refuses queries.
    auto [store, cleanup, err] = Open("udp", "127.0.0.1:" + std::to_string(server_->UdpPort()));
    ASSERT_FALSE(err) << err.Text();
    auto [res, qerr] = store->Query(Context::Background(), "udpdb", "SELECT * FROM x");
    EXPECT_EQ(qerr.Text(), "Querying via UDP is not supported");
    std::vector<Row> rows;
    // Forty rows make a payload over 512 bytes. The database argument given to Write is a
    // placeholder, because the rows land in the listener's database, udpdb.
    for (int i = 0; i < 40; ++i) rows.push_back(Point(fmt::format("u{}", i), "r", i, i, i, i));  // > 512 bytes
    ASSERT_FALSE(store->Write(Context::Background(), "ignored", rows));
    std::string answer;
    // Datagram delivery is not acknowledged, so the test polls up to 100 times at 50 ms (about 5
    // s) until the count reads 40.
    for (int i = 0; i < 100; ++i) {
        answer = server_->Query("SELECT count(\"YW\") FROM \"default_well\"", "udpdb");
        if (answer.find("40]") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(answer.find("40]"), std::string::npos) << answer;
    cleanup();
}

}  // namespace
}  // namespace service::tsdb
