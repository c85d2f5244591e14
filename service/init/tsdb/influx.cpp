/*
 * Adapts the InfluxDB 1.x client to the store interface. Query and QueryEach turn a transport
 * failure, a top-level answer error or a failing statement into one Error. Write converts rows
 * into a single millisecond-precision batch for the autogen retention policy. The two factories
 * wrap a 1.x or a v2 client in a shared store.
 */
#include "service/init/tsdb/influx.h"

namespace service::tsdb {

namespace {
// The error an answer carries: its own, else its first failing statement's.
Error AnswerError(const influxdb::Response& resp) {
    // The answer's own error takes precedence over any statement's; among statements the first
    // with error text wins, so errors "second" then "third" give "second".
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
        // The first row that Point::New refuses aborts the whole batch before any request is sent.
        if (err) return err;
        bp.Points.push_back(std::move(pt));
    }
    // No rows means no points, so nothing is sent and the write succeeds.
    if (bp.Points.empty()) return {};
    return cli_->Write(bp);
}

std::shared_ptr<TSDB> NewInflux(std::shared_ptr<influxdb::Client> cli) {
    return std::make_shared<Influx>(std::move(cli));
}

std::shared_ptr<TSDB> NewInflux2(std::shared_ptr<influxdb::v2::Client> cli) {
    return std::make_shared<Influx2>(std::move(cli));
}

}  // namespace service::tsdb
