#include "service/init/tsdb/tsdb.h"

#include <algorithm>
#include <cctype>

#include "service/init/tsdb/stores.h"
#include "service/util/strings/strings.h"

namespace service::tsdb {

std::string FieldText(const FieldValue& v) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "<nil>"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(double d) const { return fmt::format("{}", d); }
        std::string operator()(int64_t i) const { return fmt::format("{}", i); }
        std::string operator()(uint64_t u) const { return fmt::format("{}", u); }
    };
    return std::visit(Visitor{}, v);
}

std::string Verbose(const Row& row) {
    std::string tags = "map[";
    for (auto it = row.Tags.begin(); it != row.Tags.end(); ++it) {
        if (it != row.Tags.begin()) tags += ' ';
        tags += it->first + ":" + it->second;
    }
    std::string fields = "map[";
    for (auto it = row.Fields.begin(); it != row.Fields.end(); ++it) {
        if (it != row.Fields.begin()) fields += ' ';
        fields += it->first + ":" + FieldText(it->second);
    }
    return fmt::format("{{TableName:{} SubTableName:{} Ts:{} Tags:{}] Fields:{}]}}", row.TableName, row.SubTableName,
                       row.Ts.String(), tags, fields);
}

std::shared_ptr<TSDB> NewInflux(std::shared_ptr<influxdb::Client> cli) {
    return std::make_shared<Influx>(std::move(cli));
}
std::shared_ptr<TSDB> NewInflux2(std::shared_ptr<influxdb::v2::Client> cli) {
    return std::make_shared<Influx2>(std::move(cli));
}
std::shared_ptr<TSDB> NewTaos(std::shared_ptr<taos::DB> cli, int64_t maxConn) {
    return std::make_shared<Taos>(std::move(cli), maxConn);
}

Opened<TSDB> NewTSDB(config::TSDB cfg) {
    const std::string kind = strings::Upper(cfg.DBType);
    if (kind == "TAOS") {
        auto [pool, cleanup, err] = taos::NewTaosDB(cfg.Taos);
        if (err) return {nullptr, nullptr, err};
        return {NewTaos(std::move(pool), cfg.Taos.MaxConn), std::move(cleanup), {}};
    }
    if (kind == "INFLUX2") {
        auto [cli, cleanup, err] = influxdb::v2::NewInfluxDB(cfg.Influx2);
        return {NewInflux2(std::move(cli)), std::move(cleanup), {}};
    }
    auto [cli, cleanup, err] = influxdb::NewInfluxDB(cfg.Influx);
    if (err) return {nullptr, nullptr, err};
    return {NewInflux(std::move(cli)), std::move(cleanup), {}};
}

void Walk(const std::vector<QueryResult>& results, SeriesVisitor& visit) {
    for (const auto& result : results) {
        for (const auto& series : result.Series) {
            visit.OnSeries(series);
            for (auto row : series.Values) visit.OnRow(row);
        }
    }
}

Error TSDB::QueryEach(const Context& ctx, const std::string& database, const std::string& query, SeriesVisitor& visit) {
    auto [results, err] = Query(ctx, database, query);
    if (err) return err;
    Walk(results, visit);
    return {};
}

namespace {
// The error an answer carries: its own, else its first failing statement's.
Error AnswerError(const influxdb::Response& resp) {
    if (!resp.Err.empty()) return errors::Plain(resp.Err);
    for (const auto& r : resp.Results) {
        if (!r.Err.empty()) return errors::Plain(r.Err);
    }
    return {};
}
}  // namespace

Result<std::vector<QueryResult>> Influx::Query(const Context&, const std::string& database, const std::string& query) {
    auto [resp, err] = cli_->Query(query, database);
    if (err) return {{}, err};
    if (Error answer_err = AnswerError(resp)) return {{}, answer_err};
    return {std::move(resp.Results), {}};
}

Error Influx::QueryEach(const Context&, const std::string& database, const std::string& query, SeriesVisitor& visit) {
    auto [resp, err] = cli_->QueryEach(query, database, visit);
    if (err) return err;
    return AnswerError(resp);
}

Error Influx::Write(const Context&, const std::string& database, const std::vector<Row>& rows) {
    influxdb::BatchPoints bp{"ms", database, "autogen", "", {}};
    bp.Points.reserve(rows.size());
    for (const Row& row : rows) {
        auto [pt, err] = influxdb::Point::New(row.TableName, row.Tags, row.Fields, row.Ts);
        if (err) return err;
        bp.Points.push_back(std::move(pt));
    }
    if (bp.Points.empty()) return {};
    return cli_->Write(bp);
}

}  // namespace service::tsdb
