#pragma once
// The TDengine store behind the time-series store interface, around the SQL handle that
// the TDengine connector opened (taos/driver.h).

#include <chrono>
#include <memory>
#include <utility>

#include "service/init/taos/driver.h"
#include "service/init/tsdb/tsdb.h"

namespace service::tsdb {

// TDengine.
class Taos final : public TSDB {
  public:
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
    void insertControl(const Context& ctx, const std::string& database, const Row& row) noexcept;
    static Error insert(const std::shared_ptr<taos::DB>& cli, const Context& ctx, const std::string& database,
                        const Row& row);
    Result<std::pair<std::vector<std::string>, Rows>> query(const Context& ctx, const std::string& sqlString);

    std::shared_ptr<taos::DB> cli_;
    int64_t maxConn_;
};

// The store around the TDengine handle, inserting with at most max_conn rows in progress (no
// bound when it is not positive). The connector's clean-up function, not the store, closes it.
std::shared_ptr<TSDB> NewTaos(std::shared_ptr<taos::DB> cli, int64_t max_conn);

}  // namespace service::tsdb
