#pragma once
// The InfluxDB stores behind the time-series store interface, each around the client its
// connector made (influxdb/client.h, influxdb/v2/client.h).

#include <memory>

#include "service/init/influxdb/client.h"
#include "service/init/influxdb/v2/client.h"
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

// The stores around their clients; the clean-up function of the client's connector, not the
// store, closes the client.
std::shared_ptr<TSDB> NewInflux(std::shared_ptr<influxdb::Client> cli);
std::shared_ptr<TSDB> NewInflux2(std::shared_ptr<influxdb::v2::Client> cli);

}  // namespace service::tsdb
