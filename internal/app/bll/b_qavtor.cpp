#include "internal/app/bll/b_qavtor.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/app/bll/verbose.h"
#include "internal/app/config/config.h"
#include "service/logger/logger.h"
#include "service/util/stdio/stdio.h"
#include "service/util/timex/timex.h"

namespace app::bll {

namespace logger = service::logger;
using service::Error;

namespace {

constexpr std::chrono::seconds kProjectListTimeout{5};
constexpr size_t kGroupWells = 200;
// A multitable insert may name at most 999 target columns: 142 rows of seven make 994.
constexpr size_t kStatementRows = 142;
// Project reports running at the same time; each holds a few threads and connections.
constexpr size_t kProjectTasks = 8;

// Takes the value rows of every series that has an "id" tag and a non-empty "record" tag,
// results and series in order; other series are skipped. The walk `W` sees a series' head in
// Open, each of its rows in Take, and Done after its last row (called directly: Take runs for
// every row).
template <class W>
class UsableSeries : public service::tsdb::SeriesVisitor {
  public:
    void OnSeries(const service::tsdb::Series& head) final {
        Close();
        auto id = head.Tags.find("id");
        auto rec = head.Tags.find("record");
        if (id == head.Tags.end() || rec == head.Tags.end() || rec->second.empty()) return;
        usable_ = true;
        id_ = id->second;
        record_ = rec->second;
        static_cast<W*>(this)->Open(head);
    }
    void OnRow(std::span<const service::tsdb::Cell> row) final {
        if (usable_) static_cast<W*>(this)->Take(row);
    }
    // Ends the series being taken; called once the walk is over.
    void Close() {
        if (usable_) static_cast<W*>(this)->Done();
        usable_ = false;
    }

  protected:
    std::string id_, record_;

  private:
    bool usable_ = false;
};

// The entry of a well in a map by well id. The store gives a well's series one after another,
// in the order of their ids, so the map is searched again only when the well changes, and a new
// well is tried at the end first.
template <class Map>
class LastWell {
  public:
    typename Map::mapped_type& In(Map& wells, const std::string& id) {
        if (entry_ == nullptr || id != id_) {
            entry_ = &wells.try_emplace(wells.end(), id)->second;
            id_ = id;
        }
        return *entry_;
    }

  private:
    typename Map::mapped_type* entry_ = nullptr;
    std::string id_;
};

// A report query that failed: its text is logged at error level and ends the task.
Error QueryFailed(const std::string& text, Error cause) {
    logger::Errorf("{}", text);
    return service::errors::New(text, std::move(cause));
}

}  // namespace

std::vector<app::Value> BoundValues(std::span<ReportRow> group) {
    std::vector<app::Value> args;
    args.reserve(group.size() * 7);
    auto number = [](const std::optional<double>& v) { return v ? app::Value(*v) : app::Value(); };
    for (auto& row : group) {
        args.emplace_back(std::move(row.ID));
        args.emplace_back(std::move(row.RQ));
        args.emplace_back(std::move(row.JH));
        args.push_back(number(row.YY));
        args.push_back(number(row.JKWD));
        args.push_back(number(row.SCSJ));
        args.emplace_back(std::move(row.ZCSX));
    }
    return args;
}

Error ServiceMeasure::Start() {
    std::vector<entity::Project> projects;
    service::api::Headers headers;
    auto [code, err] =
        APIClient->FindProjectQuery(headers, kProjectListTimeout, service::api::Query(service::json::Value::object()),
                                    service::api::Target(&projects));
    if (err) {
        if (code != 500) return service::errors::Wrapf(err, "查询项目状态 [{}] 错误: {}", code, err.Text());
        logger::Infof("查询项目状态 [{}] 错误: {}, 进入默认项目", code, err.Text());
        projects.push_back(entity::Project{"default", ""});
    }
    if (projects.empty()) projects.push_back(entity::Project{"default", ""});
    logger::Debugf("项目数:{}", projects.size());

    // One task per project, run in list order by a few workers; a task that ends frees its
    // worker for the next project.
    auto task = [this](const std::string& id) {
        try {
            if (Error e = addProject(id)) logger::Errorf("项目[{}]启动失败:{}", id, e.Text());
        } catch (const std::exception& ex) {
            logger::Errorf("项目[{}]启动失败:{}", id, ex.what());
        } catch (...) {
            logger::Errorf("项目[{}]启动失败:{}", id, "unknown exception");
        }
    };
    std::atomic<size_t> next{0};
    std::vector<std::thread> tasks;
    tasks.reserve(std::min(kProjectTasks, projects.size()));
    while (tasks.size() < std::min(kProjectTasks, projects.size())) {
        tasks.emplace_back([&] {
            for (size_t i = next++; i < projects.size(); i = next++) task(projects[i].ID);
        });
    }
    for (auto& t : tasks) t.join();
    return {};
}

service::Result<std::vector<entity::Device>> ServiceMeasure::findNodesByModelId(const std::string& modelId,
                                                                                const std::string& projectId) {
    std::string text =
        R"({"filter":{"modelId":")" + modelId + R"("},"project":{"measure":1,"department":1},"withCount":true})";
    service::json::Value query;
    if (Error e = service::json::Parse(text, query)) return {{}, e};
    service::api::Headers headers{{"x-request-project", projectId}};
    std::vector<entity::Device> devices;
    if (Error e = APIClient->FindNodeQuery(headers, service::api::Query(query), service::api::Target(&devices))) {
        return {{}, e};
    }
    return {std::move(devices), {}};
}

Error ServiceMeasure::addProject(const std::string& projectId) {
    logger::Debugf("项目[{}]的单井数据日报处理开始......", projectId);
    auto [wells, err] = findNodesByModelId(config::C.WellModelId, projectId);
    if (err) return service::errors::New("根据采油井modelId获取采油井列表失败，" + err.Text(), err);
    logger::Infof("项目[{}]的采油井信息:{}", projectId, Verbose(wells));
    logger::Infof("项目[{}]的采油井总数:{}", projectId, wells.size());

    // One clock reading gives both queries their window and the rows their date.
    const auto at = now();
    const Window window = ReportWindow(at);
    auto [means, mean_err] = findHYAndYW(window);
    if (mean_err) return QueryFailed("获取回压、油温信息错误：" + mean_err.Text(), mean_err);
    logger::Infof("回压、油温总数：{}", means.size());

    auto [hours, hours_err] = findSCSJ(window);
    if (hours_err) return QueryFailed("获取生产时间信息错误：" + hours_err.Text(), hours_err);
    logger::Infof("生产时间总数：{}", hours.size());

    const std::string date = LocalDate(at);
    std::vector<ReportRow> group;
    for (size_t i = 0; i < wells.size(); ++i) {
        AppendWellRows(wells[i].Id, date, means, hours, group);
        if ((i + 1) % kGroupWells == 0) flush(group, i);
        if (i + 1 == wells.size()) flush(group, i);
    }
    return {};
}

namespace {

// Sends a group in statements of at most kStatementRows rows inside one transaction, so that
// it lands whole or not at all; the rows' texts are moved.
Error InsertGroup(app::SqlEngine& engine, std::vector<ReportRow>& group) {
    auto [tx, err] = engine.Begin();
    if (err) return err;
    for (size_t from = 0; from < group.size(); from += kStatementRows) {
        std::span<ReportRow> rows(group.data() + from, std::min(kStatementRows, group.size() - from));
        if (Error e = tx->Exec(InsertStatement(rows.size()), BoundValues(rows))) return e;  // rolled back by tx
    }
    return tx->Commit();
}

}  // namespace

void ServiceMeasure::flush(std::vector<ReportRow>& group, size_t position) {
    if (!group.empty()) {
        if (Error e = InsertGroup(*Mysql, group)) {
            logger::Errorf("批量插入日报数据错误：{}", e.Text());
        } else {
            logger::Infof("批量插入日报数据成功：{}", position);
        }
    }
    pause();
    group.clear();
}

namespace {
// The "HY" and "YW" means of each usable row, the last row of a well's record winning.
class MeanWalk final : public UsableSeries<MeanWalk> {
  public:
    MeanResults out;

  private:
    friend UsableSeries<MeanWalk>;
    void Open(const service::tsdb::Series& head) { columns_ = &head.Columns; }
    void Done() {}
    void Take(std::span<const service::tsdb::Cell> row) {
        auto [values, row_err] = ServiceMeasure::setHYANDYW(*columns_, row);
        if (!row_err) well_.In(out, id_)[record_] = std::move(values);
    }
    const std::vector<std::string>* columns_ = nullptr;
    LastWell<MeanResults> well_;
};

// Prints the statement under its label and walks its answer to the end with a walk of type W:
// the walk, or the store's error as the report words it.
template <class W>
service::Result<W> WalkStatement(service::tsdb::TSDB& store, const std::string& label, const std::string& sql) {
    (void)service::stdio::Write(service::stdio::kOut, label + sql + "\n");
    W walk;
    Error err = store.QueryEach(service::Context::Background(), config::C.TSDB.DBName, sql, walk);
    walk.Close();
    if (err) return {{}, service::errors::New("influx数据库查询错误，" + err.Text(), err)};
    return {std::move(walk), {}};
}
}  // namespace

service::Result<MeanResults> ServiceMeasure::findHYAndYW(const Window& window) {
    auto [walk, err] =
        WalkStatement<MeanWalk>(*TSDBClient, "获取回压、油温sql: ", MeanStatement(config::C.WellModelId, window));
    return {std::move(walk.out), err};
}

service::Result<std::map<std::string, double>> ServiceMeasure::setHYANDYW(const std::vector<std::string>& columns,
                                                                          std::span<const service::tsdb::Cell> values) {
    std::map<std::string, double> out;
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
        const std::string& name = columns[i];
        if (name != "HY" && name != "YW") continue;
        if (!service::tsdb::HoldsNumber(values[i])) continue;
        auto [v, err] = service::tsdb::NumberOf(values[i]);
        if (err) return {{}, err};
        out[name] = v;
    }
    return {std::move(out), {}};
}

namespace {
// Counts per well and record the ten-minute buckets whose "max_IA" is above 1 (only their
// number matters, so a bucket's time is not read). As in setInfluxResult, the last
// "max_IA" cell of a row that holds a number gives its maximum; without one it is 0.
class ProductionWalk final : public UsableSeries<ProductionWalk> {
  public:
    std::map<std::string, std::map<std::string, int64_t>> buckets;

  private:
    friend UsableSeries<ProductionWalk>;
    void Open(const service::tsdb::Series& head) {
        ia_.clear();
        for (size_t i = 0; i < head.Columns.size(); ++i) {
            if (head.Columns[i] == "max_IA") ia_.push_back(i);
        }
        counted_ = 0;
    }
    void Take(std::span<const service::tsdb::Cell> row) {
        double max_ia = 0;
        for (size_t i : ia_) {
            if (i >= row.size()) break;
            double v = 0;
            if (service::tsdb::HoldsNumber(row[i]) && service::tsdb::ReadNumber(row[i], v)) max_ia = v;
        }
        counted_ += max_ia > 1 ? 1 : 0;  // a branch on the value would be mispredicted about as often as taken
    }
    void Done() {
        if (counted_ > 0) well_.In(buckets, id_)[record_] += counted_;
    }
    std::vector<size_t> ia_;  // the "max_IA" columns of the series being taken
    int64_t counted_ = 0;
    LastWell<decltype(buckets)> well_;
};
}  // namespace

service::Result<ProductionHours> ServiceMeasure::findSCSJ(const Window& window) {
    auto [walk, err] = WalkStatement<ProductionWalk>(
        *TSDBClient, "获取生产时间sql: ", ProductionStatement(config::C.WellModelId, window));
    if (err) return {{}, err};
    ProductionHours out;
    for (const auto& [id, records] : walk.buckets) {
        auto& well = out[id];
        for (const auto& [record, n] : records) well.emplace_hint(well.end(), record, HoursOfBuckets(n));
    }
    return {std::move(out), {}};
}

Error ServiceMeasure::setInfluxResult(entity::TYM& result, const std::string& flag, const service::tsdb::Cell& val) {
    using Kind = service::tsdb::Cell::Kind;
    if (flag == "time") {
        if (val.GetKind() == Kind::kTime) {
            result.Time =
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(val.GetTimeNanos())));
            return {};
        }
        if (!val.IsText()) return service::errors::Plain("time is not a text");
        auto [t, err] = service::timex::ParseRFC3339(val.View());
        if (err) return err;
        result.Time = t;
        return {};
    }
    if (flag == "max_IA") {
        if (!service::tsdb::HoldsNumber(val)) return service::errors::New("IA非数值");
        auto [v, err] = service::tsdb::NumberOf(val);
        if (err) return err;
        result.MaxIA = v;
    }
    return {};
}

}  // namespace app::bll
