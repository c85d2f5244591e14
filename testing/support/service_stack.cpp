/*
 * Brings up the loopback services one test needs and offers helpers to configure and inspect them.
 * The constructor starts each server in turn, points QAVTOR_ODBC_STUB_DB at a SQLite file in the
 * stack's temporary folder, and creates the report database in influxd; the destructor restores
 * that variable. ConfigTree builds a JSON configuration from the live addresses and ports and
 * merges test overrides over it. StoreTokens and WritePoints seed Redis and influxd, and
 * ReportRows reads back what reached the report table.
 */
#include "testing/support/service_stack.h"

#include <curl/curl.h>
#include <sqlite3.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

using service::json::Value;

namespace {

// Where both sides hold an object under a key, the two are merged key by key; any other value,
// arrays included, replaces the base's, and keys found only in base are kept. For example, base
// Log {Level 5, Format text} merged with Log {Level 1} keeps Format and sets Level to 1.
void Merge(Value& base, const Value& over) {
    for (auto it = over.begin(); it != over.end(); ++it) {
        if (it.value().is_object() && base.contains(it.key()) && base[it.key()].is_object()) {
            Merge(base[it.key()], it.value());
        } else {
            base[it.key()] = it.value();
        }
    }
}

}  // namespace

// dir_ and fixture_ are initialised first because they are declared first, and fixture_ is then
// handed to FakePlatform. A Start result of zero or less is taken as failure.
ServiceStack::ServiceStack(Value platform_fixture) : dir_("qavtor-stack"), fixture_(std::move(platform_fixture)) {
    redis_ = std::make_unique<RedisServer>();
    influx_ = std::make_unique<InfluxdServer>();
    mosquitto_ = std::make_unique<MosquittoServer>();
    mongo_ = std::make_unique<FakeMongo>();
    platform_ = std::make_unique<FakePlatform>(fixture_);
    if (platform_->Start() <= 0) throw std::runtime_error("fake platform did not start");
    odbc_ = std::make_unique<OdbcDrivers>(std::map<std::string, std::string>{{"oracle", OdbcStubLibrary()}});
    // The previous value is saved so the destructor can put it back; a variable that was unset is
    // unset again.
    if (const char* old = std::getenv("QAVTOR_ODBC_STUB_DB")) saved_stub_db_ = old;
    setenv("QAVTOR_ODBC_STUB_DB", OracleFile().c_str(), 1);
    // WritePoints writes into this database, so it must exist before any test writes points.
    influx_->Query(std::string("CREATE DATABASE ") + kDatabase);
}

ServiceStack::~ServiceStack() {
    if (saved_stub_db_) {
        setenv("QAVTOR_ODBC_STUB_DB", saved_stub_db_->c_str(), 1);
    } else {
        unsetenv("QAVTOR_ODBC_STUB_DB");
    }
}

Value ServiceStack::ConfigTree(const Value& overrides) const {
    // Addresses and ports come from the running servers, so each stack's configuration points at
    // its own ports; the Oracle entry is fixed text.
    Value c = {
        {"RunMode", "test"},
        {"PrintConfig", false},
        {"WellModelId", kWellModel},
        {"Log", {{"Level", 5}, {"Format", "text"}, {"Output", "stderr"}}},
        {"Redis", {{"Type", "single"}, {"Addrs", Value::array({redis_->Addr()})}}},
        {"API", {{"Schema", "http"}, {"Host", platform_->Host()}, {"Timeout", 10}}},
        {"MQ", {{"MQType", "MQTT"}}},
        {"MQTT", {{"Host", "127.0.0.1"}, {"Port", mosquitto_->Port()}}},
        {"Mongo", {{"Addr", mongo_->Uri()}}},
        {"Oracle",
         {{"Host", "127.0.0.1"},
          {"Port", 1521},
          {"Username", "report"},
          {"Password", "secret"},
          {"Database", "ORCL"},
          {"MaxOpenConns", 4},
          {"MaxIdleConns", 2}}},
        {"TSDB", {{"DBType", "INFLUX"}, {"DBName", kDatabase}, {"Influx", {{"Addr", influx_->Url()}}}}},
    };
    Merge(c, overrides);
    return c;
}

std::string ServiceStack::Config(const Value& overrides) const { return ConfigTree(overrides).dump(); }

void ServiceStack::StoreTokens() {
    // Nothing is stored when the fixture has no tokens. Each key under tokens becomes a field of
    // the hash authToken, holding a JSON record with the fixture value as the access token; HSET
    // overwrites an existing field.
    if (!fixture_.contains("tokens")) return;
    for (auto it = fixture_["tokens"].begin(); it != fixture_["tokens"].end(); ++it) {
        Value token = {{"tokenType", "Bearer"}, {"expiresAt", 4102444800LL}, {"accessToken", it.value()}};
        redis_->Command({"HSET", "authToken", it.key(), token.dump()});
    }
}

void ServiceStack::WritePoints(const std::string& lines) {
    CURL* curl = curl_easy_init();
    std::string url = influx_->Url() + "/write?db=" + kDatabase;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, lines.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(lines.size()));
    // "*" disables any proxy for this request, so a ProxyEnv set by the test can't route this
    // loopback write elsewhere.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // influxd answers 204 to a successful write. Any other status, or a transport error (which
    // leaves status at 0), throws.
    if (rc != CURLE_OK || status != 204) throw std::runtime_error("influx write failed: " + std::to_string(status));
}

std::vector<ServiceStack::Row> ServiceStack::ReportRows() const {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    // Read-only without create, so a file that doesn't exist yet gives an empty list. The handle
    // is still closed, because open may allocate one even when it fails.
    if (sqlite3_open_v2(OracleFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    // The table name is quoted, so the dot belongs to the name rather than separating a schema.
    const char* sql = "SELECT ID, RQ, JH, YY, JKWD, SCSJ, ZCSX FROM \"PELDORA.QAVTOR\" ORDER BY JH, ZCSX";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row row;
            // Seven columns, matching the SELECT list.
            for (int i = 0; i < 7; ++i) {
                if (sqlite3_column_type(st, i) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                } else if (sqlite3_column_type(st, i) == SQLITE_FLOAT) {
                    char buf[64];
                    // %.17g prints a double so that it round-trips exactly; for example, 0.1
                    // appears as 0.10000000000000001. Integers and texts come through
                    // sqlite3_column_text.
                    snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(st, i));
                    row.emplace_back(buf);
                } else {
                    row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
                }
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

std::string ReportPoint(const std::string& well, const std::string& record, const std::string& fields,
                        int64_t time_ns) {
    // Builds the measurement default_wellmodel with tags id and record, then the fields and the
    // timestamp. For example, ("W1", "r1", "t=1.5", 10) gives "default_wellmodel,id=W1,record=r1
    // t=1.5 10" plus a newline, so several points can be concatenated for WritePoints.
    return std::string("default_") + ServiceStack::kWellModel + ",id=" + well + ",record=" + record + " " + fields +
           " " + std::to_string(time_ns) + "\n";
}

}  // namespace testsupport
