// The InfluxDB 1.x store, against a small HTTP server in the test process that answers
// what a test sets.

#include "service/init/tsdb/influx.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/init/tsdb/new_tsdb.h"
#include "testing/fakes/influxdb.h"
#include "testing/fakes/raw_http.h"
#include "testing/support/cell_print.h"
#include "testing/support/process.h"

namespace service::tsdb {

using testsupport::FakeInflux;

namespace {

// Writes down what a walk hands over: series heads and rows, in order.
struct Recorder : SeriesVisitor {
    // One line per series head and per row, so two walks can be compared as plain strings.
    std::string text;
    // A head line holds the name, each tag as key=value in the map's iteration order, then the
    // column names.
    void OnSeries(const Series& head) override {
        text += "series " + head.Name + " tags";
        for (const auto& [k, v] : head.Tags) text += " " + k + "=" + v;
        text += " columns";
        for (const auto& c : head.Columns) text += " " + c;
        text += "\n";
    }
    void OnRow(std::span<const Cell> row) override {
        text += "row";
        // Cells are printed with gtest's PrintToString, so any difference in how two cells print
        // shows up in the text.
        for (const Cell& c : row) text += fmt::format(" {}", ::testing::PrintToString(c));
        text += "\n";
    }
};

// Only the address is set; every other InfluxDB option keeps its default.
config::Influx Config(const std::string& url) {
    config::Influx cfg;
    cfg.Addr = url;
    return cfg;
}

// The InfluxDB 1.x store as NewTSDB opens it: connector, then store.
Opened<TSDB> OpenStore(config::Influx cfg) {
    // DBType stays unset, so NewTSDB falls through to InfluxDB 1.x.
    config::TSDB tsdb;
    tsdb.Influx = std::move(cfg);
    return NewTSDB(tsdb);
}

// Opening pings the server, and a 200 in place of 204 fails the open. The result then has no store
// and no clean-up, and the error carries the status and the body. The fake records "10s" as the
// ping's query.
TEST(InfluxStore, PingMustAnswer204) {
    FakeInflux fake;
    fake.ping_status_ = 200;
    fake.ping_body_ = "not the leader";
    auto [store, cleanup, err] = OpenStore(Config(fake.Url()));
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(cleanup, nullptr);
    EXPECT_EQ(err.Text(), "Influx客户端Ping错误: received status code 200 from server: not the leader");
    EXPECT_EQ(fake.ping_query_, "10s");
}

TEST(InfluxStore, BadAddressesAreRefusedBeforeAnyTraffic) {
    // An unsupported scheme and an unparsable URL both fail when the client is created, under the
    // creation error prefix.
    for (const std::string addr : {"ftp://127.0.0.1:1", "::not a url"}) {
        auto [store, cleanup, err] = OpenStore(Config(addr));
        EXPECT_EQ(store, nullptr);
        EXPECT_EQ(err.Text().rfind("创建Influx客户端错误: ", 0), 0u) << addr << ": " << err.Text();
    }
    config::Influx udp;
    udp.Protocol = "udp";
    udp.Addr = "no-such-host.invalid:1";
    // A UDP address whose host cannot resolve (.invalid is a reserved name) also fails at
    // creation.
    EXPECT_EQ(OpenStore(udp).err.Text().rfind("创建Influx客户端错误: ", 0), 0u);
}

// Each case scripts the fake's next answer, then checks that Query and QueryEach report the same
// error text.
TEST(InfluxStore, AnswersAreReadByTheResultRules) {
    FakeInflux fake;
    auto [store, cleanup, err] = OpenStore(Config(fake.Url()));
    ASSERT_FALSE(err) << err.Text();
    const Context ctx = Context::Background();
    struct Case {
        const char* name;
        int status;
        std::string answer;
        std::string error;  // empty: success
        size_t results;
    };
    // The top-level error beats statement errors, and the first failing statement wins. An empty
    // object is success with no results. Bad JSON and a row narrower than its columns are decode
    // errors. A failing status reports the body's error text when there is one, else the status
    // code.
    const Case cases[] = {
        {"top-level error wins", 200, R"({"results":[{"statement_id":0}],"error":"boom"})", "boom", 0},
        {"first failing statement", 200,
         R"({"results":[{"statement_id":0},{"statement_id":1,"error":"second"},{"statement_id":2,"error":"third"}]})",
         "second", 0},
        {"no results", 200, R"({})", "", 0},
        {"not JSON", 200, "<html>", "unable to decode json", 0},
        {"status without error text", 500, R"({"results":[]})", "received status code 500", 0},
        {"status with error text", 400, R"({"error":"bad statement"})", "bad statement", 0},
        {"rows of another width", 200, R"({"results":[{"series":[{"columns":["a","b"],"values":[[1]]}]}]})",
         "unable to decode json", 0},
    };
    for (const Case& c : cases) {
        fake.Answer(c.status, c.answer);
        auto [res, qerr] = store->Query(ctx, "db", "SELECT 1");
        if (c.error.empty()) {
            EXPECT_FALSE(qerr) << c.name << ": " << qerr.Text();
        } else {
            EXPECT_NE(qerr.Text().find(c.error), std::string::npos) << c.name << ": " << qerr.Text();
        }
        // Every case, including the successful empty answer, yields zero results.
        EXPECT_EQ(res.size(), c.results) << c.name;
        Recorder walked;
        // The streaming walk must fail with exactly the text Query gave, and must give an empty
        // text on success.
        EXPECT_EQ(store->QueryEach(ctx, "db", "SELECT 1", walked).Text(), qerr.Text()) << c.name;
    }
    cleanup();
}

// The decoder takes answers up to 4 GiB less a byte; a longer one is refused as soon as it is
// announced, without reading it.
TEST(InfluxStore, AnswerLargerThanTheDecoderTakesIsNotRead) {
    // The raw server answers the ping with 204. Each of the two queries then gets a header
    // announcing 4294967296 bytes (2^32, one over the limit) and no body; one huge answer serves
    // Query and the other serves QueryEach.
    testsupport::RawHttpServer server;
    const testsupport::RawAnswer huge{
        "HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 4294967296\r\n\r\n"};
    server.Script({testsupport::RawAnswer::Status(204), huge, huge});
    // A login written into the address stays out of the error, which names the request.
    config::Influx cfg = Config("http://admin:SECRETINF@" + server.HostPort());
    cfg.Timeout = 5;
    auto [store, cleanup, err] = OpenStore(cfg);
    ASSERT_FALSE(err) << err.Text();
    const std::string want = "the answer's body is larger than 4294967295 bytes, the most that is read";
    auto [res, qerr] = store->Query(Context::Background(), "db", "SELECT 1");
    EXPECT_NE(qerr.Text().find(want), std::string::npos) << qerr.Text();
    EXPECT_EQ(qerr.Text().find("SECRETINF"), std::string::npos) << qerr.Text();
    // The user name stays in the request shown in the error, while the password is replaced by
    // asterisks.
    EXPECT_NE(qerr.Text().find("admin:******@"), std::string::npos) << qerr.Text();
    Recorder walked;
    EXPECT_EQ(store->QueryEach(Context::Background(), "db", "SELECT 1", walked).Text(), qerr.Text());
    cleanup();
}

// Each answer is read twice: once by Query and then replayed with Walk, and once by QueryEach as
// it is decoded. The two records must be equal.
TEST(InfluxStore, WalkHandsOverWhatQueryReturns) {
    FakeInflux fake;
    auto [store, cleanup, err] = OpenStore(Config(fake.Url()));
    ASSERT_FALSE(err) << err.Text();
    const Context ctx = Context::Background();
    const std::string answers[] = {
        // The server's order, two statements, an escaped text, a null row and a null series.
        R"({"results":[{"statement_id":0,"series":[{"name":"m","tags":{"id":"w1","record":"A"},)"
        R"("columns":["time","v","s"],"values":[["t0",1.50,"a\"b"],["t1",null,"x"]],"partial":true},null]},)"
        R"({"statement_id":1,"series":[{"name":"n","columns":["time","v"],"values":[["t2",-3e2]]}]}]})",
        // Rows before the head is complete are handed over once it is.
        R"({"results":[{"series":[{"values":[["t0",7],["t1",8]],"name":"m","columns":["time","v"],)"
        R"("tags":{"id":"w2"}},{"tags":{"id":"w3"},"values":[[true]],"columns":["b"]}]}]})",
        // A head without rows, and rows without columns.
        R"({"results":[{"series":[{"name":"m","tags":{"id":"w4"},"columns":["a"]},{"values":[[1,2]]}]}]})",
        // Tags that change from series to series: one value, more keys (a long value), fewer, none,
        // unordered, null, and keys written with escapes.
        R"({"results":[{"series":[{"name":"m","tags":{"id":"w1","record":"A"},"columns":["v"],"values":[[1]]},)"
        R"({"name":"m","tags":{"id":"w1","record":"B"},"columns":["v"],"values":[[2]]},)"
        R"({"tags":{"id":"a-well-id-longer-than-any-short-text","record":"B","zone":"z"},"columns":["v"],)"
        R"("values":[[3]]},{"tags":{"id":"w2"},"columns":["v"],"values":[[4]]},{"columns":["v"],"values":[[5]]},)"
        R"({"tags":{"record":"C","id":"w3"},"columns":["v"],"values":[[6]]},)"
        R"({"tags":null,"columns":["v"],"values":[[7]]},)"
        R"({"tags":{"i\u0064":"w5","r\u0065cord":"w\"6"},"columns":["v"],"values":[[9]]}]}]})",
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        fake.Answer(200, answer);
        auto [res, qerr] = store->Query(ctx, "db", "SELECT 1");
        ASSERT_FALSE(qerr) << qerr.Text();
        Recorder want, got;
        // Walk over the kept results gives the expected sequence; QueryEach must produce the same
        // one without keeping the answer.
        Walk(res, want);
        ASSERT_FALSE(store->QueryEach(ctx, "db", "SELECT 1", got));
        EXPECT_EQ(got.text, want.text);
        // Stops two empty records from passing as equal.
        EXPECT_NE(got.text.find("row"), std::string::npos);
    }
    // A ragged row and rows wider than the columns fail the walk, rows met afterwards or not.
    for (const char* bad : {R"({"results":[{"series":[{"columns":["a"],"values":[[1],[1,2],[3]]}]}]})",
                            R"({"results":[{"series":[{"values":[[1,2]],"columns":["a"]}]}]})"}) {
        // The first bad case has valid rows before and after the two-cell row. In the second, the
        // rows arrive before the columns, so the mismatch can only be found once the head is
        // complete.
        fake.Answer(200, bad);
        Recorder walked;
        EXPECT_NE(store->QueryEach(ctx, "db", "SELECT 1", walked).Text().find("unable to decode json"),
                  std::string::npos)
            << bad;
    }
    cleanup();
}

// The keys Results and Statement_ID differ in case from the usual spelling, yet they still decode.
// Messages, partial flags, escaped tags and texts, booleans and nulls must survive a copy kept
// after the original results go out of scope.
TEST(InfluxStore, CellsKeepTheServersNumberTextAndSurviveCopies) {
    FakeInflux fake;
    fake.Answer(200, R"({"Results":[{"Statement_ID":3,"series":[{"name":"m","tags":{"id":"w\"1"},)"
                     R"("columns":["time","v","s","b"],"values":[["2024-01-01T00:00:00Z",12.50,"a\nb",true],)"
                     R"(["2024-01-01T00:10:00Z",null,"x",false]],"partial":true}],)"
                     R"("messages":[{"level":"warning","text":"deprecated"}]}]})");
    auto [store, cleanup, err] = OpenStore(Config(fake.Url()));
    ASSERT_FALSE(err);
    std::vector<QueryResult> kept;
    {
        auto [res, qerr] = store->Query(Context::Background(), "db", "SELECT 1");
        ASSERT_FALSE(qerr) << qerr.Text();
        kept = res;  // the copy must outlive the original answer
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].StatementId, 3);
    ASSERT_EQ(kept[0].Messages.size(), 1u);
    EXPECT_EQ(kept[0].Messages[0].Text, "deprecated");
    const Series& s = kept[0].Series.at(0);
    EXPECT_EQ(s.Tags.at("id"), "w\"1");
    EXPECT_TRUE(s.Partial);
    ASSERT_EQ(s.Values.size(), 2u);
    EXPECT_TRUE(s.Values[0][1].IsNumber());
    // A number cell keeps the server's text 12.50 rather than a reformatted 12.5.
    EXPECT_EQ(s.Values[0][1].View(), "12.50");
    EXPECT_EQ(s.Values[0][2], Cell::Text("a\nb"));
    EXPECT_EQ(s.Values[0][3], Cell::Bool(true));
    EXPECT_TRUE(s.Values[1][1].IsNull());
    EXPECT_EQ(s.Values[1][0], Cell::Text("2024-01-01T00:10:00Z"));
    cleanup();
}

// The table name and the tag key and value contain comma, space and equals signs, which exercises
// line-protocol escaping; the tag with an empty value is left out of the line.
Row Fields(std::map<std::string, FieldValue> fields, timex::Time ts = {}) {
    Row r;
    r.TableName = "m,x y";
    r.Tags = {{"t=a", "v 1"}, {"empty", ""}};
    r.Fields = std::move(fields);
    r.Ts = ts;
    return r;
}

TEST(InfluxStore, WritesOneEscapedBatchInMilliseconds) {
    FakeInflux fake;
    auto [store, cleanup, err] = OpenStore(Config(fake.Url()));
    ASSERT_FALSE(err);
    const Context ctx = Context::Background();
    // An empty batch succeeds and sends no request.
    EXPECT_FALSE(store->Write(ctx, "db", {}));
    EXPECT_TRUE(fake.writes_.empty());

    std::vector<Row> rows = {
        Fields({{"f", 1.5}, {"s", std::string("say \"hi\"\\")}, {"n", int64_t{-3}}, {"ok", true}},
               timex::Time::Unix(1, 999600000)),
        Fields({{"v", 2.0}}),
    };
    ASSERT_FALSE(store->Write(ctx, "db", rows));
    ASSERT_EQ(fake.writes_.size(), 1u);
    // Fields come out sorted by key (f, n, ok, s), integers take an i suffix, and strings escape
    // quotes and backslashes. Unix(1, 999600000) is 1999.6 ms, written as 1999 at ms precision; a
    // zero time writes no timestamp.
    EXPECT_EQ(fake.writes_[0],
              "m\\,x\\ y,t\\=a=v\\ 1 f=1.5,n=-3i,ok=true,s=\"say \\\"hi\\\"\\\\\" 1999\n"
              "m\\,x\\ y,t\\=a=v\\ 1 v=2\n");
    // The write request carries the database, the autogen retention policy and ms precision, as
    // Write sets them.
    EXPECT_EQ(fake.write_params_, "db=db rp=autogen precision=ms");

    const double nan = std::nan("");
    struct Case {
        std::map<std::string, FieldValue> fields;
        timex::Time ts;
        std::string error;
    } cases[] = {
        {{}, {}, "point without fields is unsupported"},
        {{{"", 1.0}}, {}, "invalid field name"},
        {{{"v", nan}}, {}, "NaN is an unsupported value"},
        {{{"v", 1.0 / 0.0}}, {}, "+/-Inf is an unsupported value"},
        {{{"v", 1.0}}, timex::Time::Date(2300, 1, 1, 0, 0, 0, 0, timex::Location::UTC()), "Time outside range"},
    };
    // Each case's error comes from Point::New, raised by the third row of the batch.
    for (const Case& c : cases) {
        // Two good rows come before the bad one, so a refusal must drop the whole batch, not just
        // the bad row.
        std::vector<Row> batch = {Fields({{"v", 1.0}}), Fields({{"v", 2.0}}), Fields(c.fields, c.ts)};
        Error werr = store->Write(ctx, "db", batch);
        EXPECT_NE(werr.Text().find(c.error), std::string::npos) << werr.Text();
    }
    EXPECT_EQ(fake.writes_.size(), 1u);  // a refused row sends nothing
    cleanup();
}

}  // namespace
}  // namespace service::tsdb
