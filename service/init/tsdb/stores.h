/*
 * Declares the three store types behind the TSDB interface, with their factories. Influx forwards
 * queries and writes to an InfluxDB 1.x client and can walk an answer while it is decoded. Influx2
 * holds a v2 client but returns empty results and success everywhere. Taos runs SQL against a
 * TDengine handle and writes rows through insertControl, each insert waiting a bounded time. All
 * three return an empty result with no error from QueryFilter.
 */
#pragma once
// The three stores behind the TSDB interface.

#include <chrono>
#include <memory>

#include "service/init/influxdb/client.h"
#include "service/init/influxdb/v2/client.h"
#include "service/init/taos/pool.h"
#include "service/init/tsdb/tsdb.h"

namespace service::tsdb {

// InfluxDB 1.x.
class Influx final : public TSDB {
  public:
    explicit Influx(std::shared_ptr<influxdb::Client> cli) : cli_(std::move(cli)) {}
    Result<std::vector<QueryResult>> Query(const Context& ctx, const std::string& database,
                                           const std::string& query) override;
    Result<std::vector<QueryResult>> QueryFilter(const Context&, const std::string&, const Filter&) override {
        return {};
    }
    Error Write(const Context& ctx, const std::string& database, const std::vector<Row>& rows) override;
    // Walks the answer while it is decoded; no cell of it is kept.
    Error QueryEach(const Context& ctx, const std::string& database, const std::string& query,
                    SeriesVisitor& visit) override;

  private:
    std::shared_ptr<influxdb::Client> cli_;
};

// InfluxDB 2.x: queries and writes carry nothing yet (empty results, success).
class Influx2 final : public TSDB {
  public:
    explicit Influx2(std::shared_ptr<influxdb::v2::Client> cli) : cli_(std::move(cli)) {}
    Result<std::vector<QueryResult>> Query(const Context&, const std::string&, const std::string&) override {
        return {};
    }
    Result<std::vector<QueryResult>> QueryFilter(const Context&, const std::string&, const Filter&) override {
        return {};
    }
    Error Write(const Context&, const std::string&, const std::vector<Row>&) override { return {}; }

  private:
    std::shared_ptr<influxdb::v2::Client> cli_;
};

// TDengine.
class Taos final : public TSDB {
  public:
    // max_conn is stored as given; NewTSDB passes the configured Taos MaxConn.
    Taos(std::shared_ptr<taos::DB> cli, int64_t max_conn) : cli_(std::move(cli)), maxConn_(max_conn) {}
    Result<std::vector<QueryResult>> Query(const Context& ctx, const std::string& database,
                                           const std::string& sql) override;
    Result<std::vector<QueryResult>> QueryFilter(const Context&, const std::string&, const Filter&) override {
        return {};
    }
    // Never fails: each row's failure is logged.
    Error Write(const Context& ctx, const std::string& database, const std::vector<Row>& rows) override;

    // Test seam: how long insertControl waits for one insert (10 s in the product).
    static void SetInsertWaitForTest(std::chrono::milliseconds wait);

  private:
    // Declared noexcept, in keeping with Write never failing: a row's failure cannot leave this
    // method as an exception.
    void insertControl(const Context& ctx, const std::string& database, const Row& row) noexcept;
    // Static, so it works only through the handle it is passed, never through the store's own
    // members.
    static Error insert(const std::shared_ptr<taos::DB>& cli, const Context& ctx, const std::string& database,
                        const Row& row);
    // Yields the column names paired with the rows for one SQL string; no database name is passed.
    Result<std::pair<std::vector<std::string>, tsdb::Rows>> query(const Context& ctx, const std::string& sqlString);

    std::shared_ptr<taos::DB> cli_;
    int64_t maxConn_;
};

std::shared_ptr<TSDB> NewInflux(std::shared_ptr<influxdb::Client> cli);
std::shared_ptr<TSDB> NewInflux2(std::shared_ptr<influxdb::v2::Client> cli);
// Each factory moves its client into a new store and returns it behind the shared TSDB interface.
std::shared_ptr<TSDB> NewTaos(std::shared_ptr<taos::DB> cli, int64_t maxConn);

}  // namespace service::tsdb
