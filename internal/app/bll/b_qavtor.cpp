#include "internal/app/bll/b_qavtor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <system_error>
#include <thread>

#include "internal/app/bll/verbose.h"
#include "internal/app/config/config.h"
#include "service/logger/logger.h"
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

void WriteStdout(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(1, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

// Takes the value rows of every series that has an "id" tag and a non-empty "record" tag,
// results and series in order; other series are skipped. Open sees a series' head, Take
// each of its rows, Done follows its last row.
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
        Open(head);
    }
    void OnRow(std::span<const service::tsdb::Cell> row) final {
        if (usable_) Take(row);
    }
    // Ends the series being taken; called once the walk is over.
    void Close() {
        if (usable_) Done();
        usable_ = false;
    }

protected:
    virtual void Open(const service::tsdb::Series& head) = 0;
    virtual void Take(std::span<const service::tsdb::Cell> row) = 0;
    virtual void Done() {}

    std::string id_, record_;

private:
    bool usable_ = false;
};

// A number cell's value: the decimal text as the store wrote it, or a driver's number;
// false when the text is not a number.
inline bool ReadNumber(const service::tsdb::Cell& c, double& v) {
    using Kind = service::tsdb::Cell::Kind;
    if (c.GetKind() == Kind::kInt) {
        v = static_cast<double>(c.GetInt());
        return true;
    }
    if (c.GetKind() == Kind::kFloat) {
        v = c.GetFloat();
        return true;
    }
    std::string_view text = c.View();
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// ReadNumber with the error of a text that is not a number.
service::Result<double> NumberOf(const service::tsdb::Cell& c) {
    double v = 0;
    if (!ReadNumber(c, v)) {
        return {0,
                service::errors::Plain(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", c.View()))};
    }
    return {v, {}};
}

bool IsNumber(const service::tsdb::Cell& c) {
    using Kind = service::tsdb::Cell::Kind;
    return c.GetKind() == Kind::kNumber || c.GetKind() == Kind::kInt || c.GetKind() == Kind::kFloat;
}

// Reads an RFC 3339 time stamp: date, T, time of day with an optional fraction, Z or an offset.
service::Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
    auto fail = [&] {
        return service::Result<std::chrono::system_clock::time_point>{
            {}, service::errors::Plain(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", s))};
    };
    auto num = [&](size_t pos, size_t len, int& out) {
        if (pos + len > s.size()) return false;
        out = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
        !num(17, 2, se))
        return fail();
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return fail();
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return fail();
        for (int i = digits; i < 9; ++i) nanos *= 10;
    }
    int offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) return fail();
        offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return fail();
    }
    if (pos != s.size()) return fail();
    auto out_of_range = [&](std::string_view what) {
        return service::Result<std::chrono::system_clock::time_point>{
            {}, service::errors::Plain(fmt::format("parsing time \"{}\": {} out of range", s, what))};
    };
    if (d > service::timex::DaysIn(y, mo)) return out_of_range("day");
    // The clock counts signed 64-bit nanoseconds: years 1677 to 2262 only.
    const int64_t sec = service::timex::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
    const auto unix_nanos = service::timex::Time::Unix(sec, nanos).UnixNano();
    if (!unix_nanos) return out_of_range("time");
    using namespace std::chrono;
    return {system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(*unix_nanos))), {}};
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
        if (code != 500) return service::errors::Errorf("查询项目状态 [{}] 错误: {}", code, err.Text());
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
    std::string text = R"({"filter":{"modelId":")" + modelId + R"("},"project":{"measure":1,"department":1},"withCount":true})";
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
    if (err) return service::errors::New("根据采油井modelId获取采油井列表失败，" + err.Text());
    logger::Infof("项目[{}]的采油井信息:{}", projectId, Verbose(wells));
    logger::Infof("项目[{}]的采油井总数:{}", projectId, wells.size());

    auto [means, mean_err] = findHYAndYW();
    if (mean_err) {
        std::string text = "获取回压、油温信息错误：" + mean_err.Text();
        logger::Errorf("{}", text);
        return service::errors::New(text);
    }
    logger::Infof("回压、油温总数：{}", means.size());

    auto [hours, hours_err] = findSCSJ();
    if (hours_err) {
        std::string text = "获取生产时间信息错误：" + hours_err.Text();
        logger::Errorf("{}", text);
        return service::errors::New(text);
    }
    logger::Infof("生产时间总数：{}", hours.size());

    std::vector<ReportRow> group;
    for (size_t i = 0; i < wells.size(); ++i) {
        AppendWellRows(wells[i].Id, means, hours, group);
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
class MeanWalk final : public UsableSeries {
public:
    MeanResults out;

private:
    void Open(const service::tsdb::Series& head) override { columns_ = &head.Columns; }
    void Take(std::span<const service::tsdb::Cell> row) override {
        auto [values, row_err] = ServiceMeasure::setHYANDYW(*columns_, row);
        if (!row_err) out[id_][record_] = std::move(values);
    }
    const std::vector<std::string>* columns_ = nullptr;
};
}  // namespace

service::Result<MeanResults> ServiceMeasure::findHYAndYW() {
    std::string sql = MeanStatement(config::C.WellModelId, ReportWindow(now()));
    WriteStdout("获取回压、油温sql: " + sql + "\n");
    MeanWalk walk;
    Error err = TSDBClient->QueryEach(service::Context::Background(), config::C.TSDB.DBName, sql, walk);
    walk.Close();
    if (err) return {{}, service::errors::New("influx数据库查询错误，" + err.Text())};
    return {std::move(walk.out), {}};
}

service::Result<std::map<std::string, double>> ServiceMeasure::setHYANDYW(
    const std::vector<std::string>& columns, std::span<const service::tsdb::Cell> values) {
    std::map<std::string, double> out;
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
        const std::string& name = columns[i];
        if (name != "HY" && name != "YW") continue;
        if (!IsNumber(values[i])) continue;
        auto [v, err] = NumberOf(values[i]);
        if (err) return {{}, err};
        out[name] = v;
    }
    return {std::move(out), {}};
}

namespace {
// Counts per well and record the ten-minute buckets whose "max_IA" is above 1 (only their
// number matters, so a bucket's time is not read). As in setInfluxResult, the last
// "max_IA" cell of a row that holds a number gives its maximum; without one it is 0.
class ProductionWalk final : public UsableSeries {
public:
    std::map<std::string, std::map<std::string, int64_t>> buckets;

private:
    void Open(const service::tsdb::Series& head) override {
        ia_.clear();
        for (size_t i = 0; i < head.Columns.size(); ++i) {
            if (head.Columns[i] == "max_IA") ia_.push_back(i);
        }
        counted_ = 0;
    }
    void Take(std::span<const service::tsdb::Cell> row) override {
        double max_ia = 0;
        for (size_t i : ia_) {
            if (i >= row.size()) break;
            double v = 0;
            if (IsNumber(row[i]) && ReadNumber(row[i], v)) max_ia = v;
        }
        if (max_ia > 1) ++counted_;
    }
    void Done() override {
        if (counted_ > 0) buckets[id_][record_] += counted_;
    }
    std::vector<size_t> ia_;  // the "max_IA" columns of the series being taken
    int64_t counted_ = 0;
};
}  // namespace

service::Result<ProductionHours> ServiceMeasure::findSCSJ() {
    std::string sql = ProductionStatement(config::C.WellModelId, ReportWindow(now()));
    WriteStdout("获取生产时间sql: " + sql + "\n");
    ProductionWalk walk;
    Error err = TSDBClient->QueryEach(service::Context::Background(), config::C.TSDB.DBName, sql, walk);
    walk.Close();
    if (err) return {{}, service::errors::New("influx数据库查询错误，" + err.Text())};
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
            result.Time = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(val.GetTimeNanos())));
            return {};
        }
        if (!val.IsText()) return service::errors::Plain("time is not a text");
        auto [t, err] = ParseRFC3339(val.View());
        if (err) return err;
        result.Time = t;
        return {};
    }
    if (flag == "max_IA") {
        if (!IsNumber(val)) return service::errors::New("IA非数值");
        auto [v, err] = NumberOf(val);
        if (err) return err;
        result.MaxIA = v;
    }
    return {};
}

}  // namespace app::bll
