#include "internal/app/bll/b_qavtor.h"

#include <algorithm>
#include <thread>
#include <typeindex>

#include "internal/app/bll/answers.h"
#include "internal/app/bll/tasks.h"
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
// A multitable insert may name at most 999 target columns: the most rows that fit in them.
constexpr size_t kStatementRows = 999 / kReportColumns.size();
// The threads that run the projects' steps (node lists, statements, inserts) at the same time.
// The one-second pauses and the waits for an answer that another task fetches hold none, so
// this bounds only the threads and the requests in flight, not the projects under way.
constexpr size_t kWorkers = 8;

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
    args.reserve(group.size() * kReportColumns.size());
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

namespace {

// The kMeanYY and kMeanYW means of each usable row, the last row of a well's record winning.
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

// Counts per well and record the ten-minute buckets whose kMaxIA is above 1 (only their
// number matters, so a bucket's time is not read). As in setInfluxResult, the last kMaxIA
// cell of a row that holds a number gives its maximum; without one it is 0.
class ProductionWalk final : public UsableSeries<ProductionWalk> {
  public:
    std::map<std::string, std::map<std::string, int64_t>> buckets;

  private:
    friend UsableSeries<ProductionWalk>;
    void Open(const service::tsdb::Series& head) {
        ia_.clear();
        for (size_t i = 0; i < head.Columns.size(); ++i) {
            if (head.Columns[i] == kMaxIA) ia_.push_back(i);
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
    std::vector<size_t> ia_;  // the kMaxIA columns of the series being taken
    int64_t counted_ = 0;
    LastWell<decltype(buckets)> well_;
};
constexpr std::string_view kMeanLabel = "获取回压、油温sql: ";
constexpr std::string_view kProductionLabel = "获取生产时间sql: ";

// Writes a statement under its label to standard output, before it is run.
void PrintStatement(std::string_view label, const std::string& sql) {
    std::string line(label);
    line.append(sql).push_back('\n');
    (void)service::stdio::Write(service::stdio::kOut, line);
}

// Runs a statement and walks its answer to the end with a walk of type W: the walk, or the
// store's error as the report words it.
template <class W>
service::Result<W> WalkStatement(service::tsdb::TSDB& store, const std::string& sql) {
    W walk;
    Error err = store.QueryEach(service::Context::Background(), config::C.TSDB.DBName, sql, walk);
    walk.Close();
    if (err) return {{}, service::errors::New("influx数据库查询错误，" + err.Text(), err)};
    return {std::move(walk), {}};
}

// The two answers of the report, as the rows read them.
service::Result<MeanResults> MeanAnswer(service::tsdb::TSDB& store, const std::string& sql) {
    auto [walk, err] = WalkStatement<MeanWalk>(store, sql);
    return {std::move(walk.out), err};
}

service::Result<ProductionHours> ProductionAnswer(service::tsdb::TSDB& store, const std::string& sql) {
    auto [walk, err] = WalkStatement<ProductionWalk>(store, sql);
    if (err) return {{}, err};
    ProductionHours out;
    for (const auto& [id, records] : walk.buckets) {
        auto& well = out[id];
        for (const auto& [record, n] : records) well.emplace_hint(well.end(), record, HoursOfBuckets(n));
    }
    return {std::move(out), {}};
}

template <class T>
using AnswerOf = service::Result<T> (*)(service::tsdb::TSDB&, const std::string&);

// Runs a statement for every task that shares its answer and fills the answer, also when the
// run throws (the waiting tasks then fail with the exception's text).
template <class T>
void RunShared(SharedAnswer& answer, AnswerOf<T> run, service::tsdb::TSDB& store, const std::string& sql) {
    std::shared_ptr<const void> value;
    Error err;
    try {
        auto [v, e] = run(store, sql);
        if (e) {
            err = std::move(e);
        } else {
            value = std::make_shared<const T>(std::move(v));
        }
    } catch (const std::exception& ex) {
        answer.Fill(nullptr, service::errors::New(ex.what()));
        throw;
    } catch (...) {
        answer.Fill(nullptr, service::errors::New("unknown exception"));
        throw;
    }
    answer.Fill(std::move(value), std::move(err));
}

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

// The report of one project, run in steps: the node list and both answers, then the wells
// group by group, with a pause after each flush point. With shared answers it asks for them
// there and waits, parked, while another task fetches one (`wake` resumes it); without, it
// runs both statements itself and never waits. Not thread-safe: one step at a time.
class ProjectReport {
  public:
    ProjectReport(ServiceMeasure& job, std::string project, SharedAnswers* answers, std::function<void()> wake)
        : job_(job), project_(std::move(project)), answers_(answers), wake_(std::move(wake)) {}

    Next Step();
    // The project's failure, once a step has given Done.
    const Error& Failure() const { return failure_; }
    const std::string& Project() const { return project_; }

  private:
    enum class Stage { kNodes, kMeans, kHours, kWells };

    template <class T>
    bool Fetch(std::string_view label, const std::string& sql, AnswerOf<T> run, std::shared_ptr<const T>& value,
               Error& err);
    Next Wells();
    Next Flush(size_t position);
    Next End(Error failure);

    ServiceMeasure& job_;
    const std::string project_;
    SharedAnswers* const answers_;
    const std::function<void()> wake_;

    Stage stage_ = Stage::kNodes;
    std::vector<entity::Device> wells_;
    Window window_;
    std::string date_;
    std::shared_ptr<SharedAnswer> asked_;  // the answer being waited for
    std::shared_ptr<const MeanResults> means_;
    std::shared_ptr<const ProductionHours> hours_;
    std::vector<ReportRow> group_;  // the rows since the last flush point
    size_t next_well_ = 0;
    bool flush_again_ = false;  // the last well also closed a group of kGroupWells
    Error failure_;
};

// Gets the answer of `sql`: false when another task runs it and this one has to wait until it
// is woken, and then call again. The label is written once, before the statement is asked for.
template <class T>
bool ProjectReport::Fetch(std::string_view label, const std::string& sql, AnswerOf<T> run,
                          std::shared_ptr<const T>& value, Error& err) {
    if (!asked_) {
        PrintStatement(label, sql);
        if (answers_ == nullptr) {
            auto [v, e] = run(*job_.TSDBClient, sql);
            err = std::move(e);
            if (!err) value = std::make_shared<const T>(std::move(v));
            return true;
        }
        auto entry = answers_->Enter(std::type_index(typeid(T)), config::C.TSDB.DBName, sql);
        asked_ = std::move(entry.answer);
        if (entry.first) RunShared(*asked_, run, *job_.TSDBClient, sql);
    }
    std::shared_ptr<const void> shared;
    if (!asked_->TakeOrWait(wake_, shared, err)) return false;
    asked_.reset();
    value = std::static_pointer_cast<const T>(std::move(shared));
    return true;
}

Next ProjectReport::Step() {
    switch (stage_) {
        case Stage::kNodes: {
            logger::Debugf("项目[{}]的单井数据日报处理开始......", project_);
            auto [wells, err] = job_.findNodesByModelId(config::C.WellModelId, project_);
            if (err) return End(service::errors::New("根据采油井modelId获取采油井列表失败，" + err.Text(), err));
            wells_ = std::move(wells);
            logger::Infof("项目[{}]的采油井信息:{}", project_, Verbose(wells_));
            logger::Infof("项目[{}]的采油井总数:{}", project_, wells_.size());
            // One clock reading gives both statements their window and the rows their date.
            const auto at = job_.now();
            window_ = ReportWindow(at);
            date_ = LocalDate(at);
            stage_ = Stage::kMeans;
            [[fallthrough]];
        }
        case Stage::kMeans: {
            Error err;
            if (!Fetch<MeanResults>(kMeanLabel, MeanStatement(config::C.WellModelId, window_), MeanAnswer, means_,
                                    err)) {
                return Next::Woken();
            }
            if (err) return End(QueryFailed("获取回压、油温信息错误：" + err.Text(), err));
            logger::Infof("回压、油温总数：{}", means_->size());
            stage_ = Stage::kHours;
            [[fallthrough]];
        }
        case Stage::kHours: {
            Error err;
            if (!Fetch<ProductionHours>(kProductionLabel, ProductionStatement(config::C.WellModelId, window_),
                                        ProductionAnswer, hours_, err)) {
                return Next::Woken();
            }
            if (err) return End(QueryFailed("获取生产时间信息错误：" + err.Text(), err));
            logger::Infof("生产时间总数：{}", hours_->size());
            stage_ = Stage::kWells;
            [[fallthrough]];
        }
        case Stage::kWells:
            break;
    }
    return Wells();
}

// Walks the wells up to the next flush point.
Next ProjectReport::Wells() {
    if (flush_again_) {
        flush_again_ = false;
        return Flush(wells_.size() - 1);
    }
    while (next_well_ < wells_.size()) {
        const size_t i = next_well_++;
        AppendWellRows(wells_[i].Id, date_, *means_, *hours_, group_);
        const bool group_end = (i + 1) % kGroupWells == 0;
        const bool last = i + 1 == wells_.size();
        flush_again_ = group_end && last;
        if (group_end || last) return Flush(i);
    }
    return End({});
}

// Sends the group when it holds rows, then pauses; the rows of a failed group are dropped.
Next ProjectReport::Flush(size_t position) {
    if (!group_.empty()) {
        if (Error e = InsertGroup(*job_.Mysql, group_)) {
            logger::Errorf("批量插入日报数据错误：{}", e.Text());
        } else {
            logger::Infof("批量插入日报数据成功：{}", position);
        }
    }
    group_.clear();
    return Next::After(job_.pause());
}

// Ends the report and lets go of its wells, answers and rows.
Next ProjectReport::End(Error failure) {
    failure_ = std::move(failure);
    wells_ = {};
    means_.reset();
    hours_.reset();
    group_ = {};
    return Next::Done();
}

// A project's report as a task of Start; its failure is logged with the project's id.
class ProjectTask final : public Task {
  public:
    ProjectTask(ServiceMeasure& job, std::string project, SharedAnswers& answers, Tasks& tasks)
        : report_(job, std::move(project), &answers, [this, &tasks] { tasks.Wake(this); }) {}

    Next Step() noexcept override {
        try {
            Next next = report_.Step();
            if (next.kind == Next::kDone && report_.Failure()) {
                logger::Errorf("项目[{}]启动失败:{}", report_.Project(), report_.Failure().Text());
            }
            return next;
        } catch (const std::exception& ex) {
            logger::Errorf("项目[{}]启动失败:{}", report_.Project(), ex.what());
        } catch (...) {
            logger::Errorf("项目[{}]启动失败:{}", report_.Project(), "unknown exception");
        }
        return Next::Done();
    }

  private:
    ProjectReport report_;
};

}  // namespace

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

    // One task per project, all admitted at once; the answers of the statements are kept
    // for the report and freed with it.
    SharedAnswers answers;
    Tasks::Run(projects.size(), kWorkers, [&](size_t i, Tasks& tasks) -> std::unique_ptr<Task> {
        return std::make_unique<ProjectTask>(*this, projects[i].ID, answers, tasks);
    });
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
    ProjectReport report(*this, projectId, nullptr, {});
    for (Next next = report.Step(); next.kind != Next::kDone; next = report.Step()) {
        std::this_thread::sleep_for(next.after);
    }
    return report.Failure();
}

service::Result<MeanResults> ServiceMeasure::findHYAndYW(const Window& window) {
    const std::string sql = MeanStatement(config::C.WellModelId, window);
    PrintStatement(kMeanLabel, sql);
    return MeanAnswer(*TSDBClient, sql);
}

service::Result<std::map<std::string, double>> ServiceMeasure::setHYANDYW(const std::vector<std::string>& columns,
                                                                          std::span<const service::tsdb::Cell> values) {
    std::map<std::string, double> out;
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
        const std::string& name = columns[i];
        if (name != kMeanYY && name != kMeanYW) continue;
        if (!service::tsdb::HoldsNumber(values[i])) continue;
        auto [v, err] = service::tsdb::NumberOf(values[i]);
        if (err) return {{}, err};
        out[name] = v;
    }
    return {std::move(out), {}};
}

service::Result<ProductionHours> ServiceMeasure::findSCSJ(const Window& window) {
    const std::string sql = ProductionStatement(config::C.WellModelId, window);
    PrintStatement(kProductionLabel, sql);
    return ProductionAnswer(*TSDBClient, sql);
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
    if (flag == kMaxIA) {
        if (!service::tsdb::HoldsNumber(val)) return service::errors::New("IA非数值");
        auto [v, err] = service::tsdb::NumberOf(val);
        if (err) return err;
        result.MaxIA = v;
    }
    return {};
}

}  // namespace app::bll
