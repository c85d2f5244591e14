#pragma once
// Everything the report service connects to, on loopback, for one test: a real
// redis-server, influxd and mosquitto, the fake MongoDB and platform servers, and the
// stand-in Oracle ODBC driver registered as "oracle" over a SQLite file. Config() gives a
// configuration that points qavtor (or the wiring in-process) at all of them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/util/json/json.h"
#include "testing/fakes/mongodb.h"
#include "testing/fakes/platform.h"
#include "testing/odbc/ini.h"
#include "testing/servers/influxdb.h"
#include "testing/servers/mosquitto.h"
#include "testing/servers/redis.h"
#include "testing/support/process.h"

namespace testsupport {

class ServiceStack {
  public:
    static constexpr const char* kWellModel = "wellmodel";
    static constexpr const char* kDatabase = "report";

    // platform_fixture: see FakePlatform (tokens are stored in Redis by StoreTokens).
    explicit ServiceStack(service::json::Value platform_fixture);
    ~ServiceStack();

    // The configuration record as JSON text; `overrides` is merged over it (objects merged key by key).
    std::string Config(const service::json::Value& overrides = service::json::Value::object()) const;
    service::json::Value ConfigTree(const service::json::Value& overrides = service::json::Value::object()) const;

    // Stores the fixture's tokens in the hash "authToken": one per project and "baseToken".
    void StoreTokens();
    // Writes line-protocol points (precision ns) into the report database.
    void WritePoints(const std::string& lines);

    // The rows that landed in the report table: ID, RQ, JH, YY, JKWD, SCSJ, ZCSX as texts
    // (NULL as nullopt), ordered by JH and ZCSX.
    using Row = std::vector<std::optional<std::string>>;
    std::vector<Row> ReportRows() const;
    std::string OracleFile() const { return dir_.File("oracle.sqlite"); }

    RedisServer& Redis() { return *redis_; }
    InfluxdServer& Influx() { return *influx_; }
    MosquittoServer& Mosquitto() { return *mosquitto_; }
    FakePlatform& Platform() { return *platform_; }
    FakeMongo& Mongo() { return *mongo_; }
    const std::string& Dir() const { return dir_.Path(); }

  private:
    TempDir dir_;
    service::json::Value fixture_;
    std::unique_ptr<RedisServer> redis_;
    std::unique_ptr<InfluxdServer> influx_;
    std::unique_ptr<MosquittoServer> mosquitto_;
    std::unique_ptr<FakeMongo> mongo_;
    std::unique_ptr<FakePlatform> platform_;
    std::unique_ptr<OdbcDrivers> odbc_;
    std::optional<std::string> saved_stub_db_;
};

// Line protocol for one point of the report measurement at a time in nanoseconds.
std::string ReportPoint(const std::string& well, const std::string& record, const std::string& fields, int64_t time_ns);

}  // namespace testsupport
