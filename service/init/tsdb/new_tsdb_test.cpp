// The store choice by the configured type.

#include "service/init/tsdb/new_tsdb.h"

#include <gtest/gtest.h>

#include "service/util/json/json.h"
#include "testing/fakes/influxdb.h"

namespace service::tsdb {
namespace {

using testsupport::FakeInflux;

// Points only the InfluxDB 1.x address at the fake; the other stores keep their defaults.
config::TSDB Config(const std::string& url) {
    config::TSDB cfg;
    cfg.Influx.Addr = url;
    return cfg;
}

// Only the 1.x store contacts the fake, whose 500 answer makes its Query fail, while the v2 store
// returns an empty success. The v2 address at port 1 is never contacted. "TAOS " with its trailing
// space counts as 1.x.
TEST(NewTSDB, StoreChoiceFollowsTheUpperCasedType) {
    FakeInflux fake;
    struct Case {
        std::string type;
        bool influx1;
    } cases[] = {{"", true}, {"INFLUX", true}, {"TAOS ", true}, {"Influx2", false}, {"influx2", false}};
    for (const Case& c : cases) {
        config::TSDB cfg = Config(fake.Url());
        cfg.DBType = c.type;
        cfg.Influx2.Addr = "http://127.0.0.1:1";
        fake.Answer(500, "{}");
        auto [store, cleanup, err] = NewTSDB(cfg);
        ASSERT_FALSE(err) << c.type << ": " << err.Text();
        auto [res, qerr] = store->Query(Context::Background(), "db", "SELECT 1");
        EXPECT_EQ(static_cast<bool>(qerr), c.influx1) << c.type;  // the v2 store answers nothing, without traffic
        auto [filtered, ferr] = store->QueryFilter(Context::Background(), "db", {});
        // QueryFilter gives an empty result with no error for both kinds of store.
        EXPECT_TRUE(filtered.empty());
        EXPECT_FALSE(ferr);
        cleanup();
    }
}

// "taos" in any case opens the TDengine store: a refused data source gives its error.
TEST(NewTSDB, TaosInAnyCaseOpensTheTDengineStore) {
    // Every spelling reaches the TDengine connector, as its error prefix shows; the connection
    // fails here, so no store is returned.
    for (const char* type : {"taos", "TAOS", "Taos"}) {
        config::TSDB cfg;
        cfg.DBType = type;
        cfg.Taos.Addr = "root:pw@tcp(127.0.0.1:6030)/db";
        auto opened = NewTSDB(cfg);
        EXPECT_EQ(opened.value, nullptr) << type;
        EXPECT_EQ(opened.err.Text().rfind("创建TaosDB客户端错误: ", 0), 0u) << type << ": " << opened.err.Text();
    }
}

}  // namespace
}  // namespace service::tsdb
