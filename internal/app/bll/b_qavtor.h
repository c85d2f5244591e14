#pragma once
// The daily report job: the connections it needs and the one operation that makes the
// whole report once.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/app/bll/report.h"
#include "internal/app/model/entity/e_entity.h"
#include "internal/app/oracle_engine.h"
#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/client.h"
#include "service/init/redisdb/client.h"
#include "service/init/tsdb/tsdb.h"

namespace app::bll {

// The bound values of each row, in the order of kReportColumns; the rows' texts are moved.
std::vector<app::Value> BoundValues(std::span<ReportRow> rows);

// The report job record. It holds references only; the wiring owns the connections.
// One instance is shared by the per-project tasks: every member is safe for concurrent use.
class ServiceMeasure {
  public:
    std::shared_ptr<service::cron::Cron> C;
    std::shared_ptr<service::api::Client> APIClient;
    std::shared_ptr<service::mq::MQ> Mq;
    std::shared_ptr<service::mongodb::Client> DB;
    std::shared_ptr<service::redisdb::Client> RedisDB;
    std::shared_ptr<app::SqlEngine> Mysql;  // the Oracle engine
    std::shared_ptr<service::tsdb::TSDB> TSDBClient;

    // Reads the project list and runs the report of every project in a task of its own, all
    // started at once; returns when all tasks have finished. The tasks share the answers of
    // the time-series statements (one execution per statement and database) and a few
    // worker threads, which a task holds only while it works: its pauses and its waits for
    // an answer that another task is fetching hold none.
    service::Error Start();

    // The report of one project, on the calling thread, with statements of its own.
    service::Error addProject(const std::string& projectId);
    service::Result<std::vector<entity::Device>> findNodesByModelId(const std::string& modelId,
                                                                    const std::string& projectId);
    // The answers of the store within a report window.
    service::Result<MeanResults> findHYAndYW(const Window& window);
    service::Result<ProductionHours> findSCSJ(const Window& window);

    static service::Result<std::map<std::string, double>> setHYANDYW(const std::vector<std::string>& columns,
                                                                     std::span<const service::tsdb::Cell> values);
    static service::Error setInfluxResult(entity::TYM& result, const std::string& flag, const service::tsdb::Cell& val);

    // Seams: the length of the pause at each flush point (asked once per pause), and the clock
    // read once per project for its report window and date. Both are called from several
    // threads at once.
    std::function<std::chrono::steady_clock::duration()> pause = [] { return std::chrono::seconds(1); };
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

}  // namespace app::bll
