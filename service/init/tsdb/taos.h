#pragma once
// The TDengine store behind the time-series store interface.

#include <chrono>
#include <memory>

#include "service/config/config.h"
#include "service/init/opened.h"
#include "service/init/taos/driver.h"
#include "service/init/tsdb/tsdb.h"

namespace service::taos {

// TDengine.
class Taos final : public tsdb::TSDB {
  public:
    Taos(std::shared_ptr<DB> cli, int64_t max_conn) : cli_(std::move(cli)), maxConn_(max_conn) {}
    Result<std::vector<tsdb::QueryResult>> Query(const Context& ctx, const std::string& database,
                                                 const std::string& sql) override;
    Result<std::vector<tsdb::QueryResult>> QueryFilter(const Context&, const std::string&,
                                                       const tsdb::Filter&) override {
        return {};
    }
    // Never fails: each row's failure is logged.
    Error Write(const Context& ctx, const std::string& database, const std::vector<tsdb::Row>& rows) override;

    // Test seam: how long insertControl waits for one insert (10 s in the product).
    static void SetInsertWaitForTest(std::chrono::milliseconds wait);

  private:
    void insertControl(const Context& ctx, const std::string& database, const tsdb::Row& row) noexcept;
    static Error insert(const std::shared_ptr<taos::DB>& cli, const Context& ctx, const std::string& database,
                        const tsdb::Row& row);
    Result<std::pair<std::vector<std::string>, tsdb::Rows>> query(const Context& ctx, const std::string& sqlString);

    std::shared_ptr<DB> cli_;
    int64_t maxConn_;
};

// Opens the TDengine pool that cfg names (see NewTaosDB) and the store over it, inserting
// with at most cfg.MaxConn rows in progress (no bound when it is not positive).
Opened<tsdb::TSDB> NewStore(config::Taos cfg);

}  // namespace service::taos
