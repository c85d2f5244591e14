#pragma once
// The InfluxDB stores behind the time-series store interface.

#include <memory>

#include "service/config/config.h"
#include "service/init/influxdb/client.h"
#include "service/init/influxdb/v2/client.h"
#include "service/init/opened.h"
#include "service/init/tsdb/tsdb.h"

namespace service::influxdb {

// InfluxDB 1.x.
class Influx final : public tsdb::TSDB {
  public:
    explicit Influx(std::shared_ptr<Client> cli) : cli_(std::move(cli)) {}
    Result<std::vector<tsdb::QueryResult>> Query(const Context& ctx, const std::string& database,
                                                 const std::string& query) override;
    Result<std::vector<tsdb::QueryResult>> QueryFilter(const Context&, const std::string&,
                                                       const tsdb::Filter&) override {
        return {};
    }
    Error Write(const Context& ctx, const std::string& database, const std::vector<tsdb::Row>& rows) override;
    // Walks the answer while it is decoded; no cell of it is kept.
    Error QueryEach(const Context& ctx, const std::string& database, const std::string& query,
                    tsdb::SeriesVisitor& visit) override;

  private:
    std::shared_ptr<Client> cli_;
};

// InfluxDB 2.x: queries and writes carry nothing yet (empty results, success).
class Influx2 final : public tsdb::TSDB {
  public:
    explicit Influx2(std::shared_ptr<v2::Client> cli) : cli_(std::move(cli)) {}
    Result<std::vector<tsdb::QueryResult>> Query(const Context&, const std::string&, const std::string&) override {
        return {};
    }
    Result<std::vector<tsdb::QueryResult>> QueryFilter(const Context&, const std::string&,
                                                       const tsdb::Filter&) override {
        return {};
    }
    Error Write(const Context&, const std::string&, const std::vector<tsdb::Row>&) override { return {}; }

  private:
    std::shared_ptr<v2::Client> cli_;
};

// Opens the InfluxDB 1.x client that cfg names (see NewInfluxDB) and the store over it.
Opened<tsdb::TSDB> NewStore(config::Influx cfg);
// Makes the InfluxDB 2.x client and the store over it. Never fails.
Opened<tsdb::TSDB> NewStore(config::Influx2 cfg);

}  // namespace service::influxdb
