/*
 * Serves the answers a test prepared for the time-series store interface. AnswerTo picks the
 * answer by the query's text; Query and QueryEach decode a body answer with the InfluxDB decoder,
 * moving the body out of the stored answer, and otherwise hand back or walk the stored results.
 * QueryFilter and Write return empty values.
 */
#include "testing/fakes/tsdb.h"

#include <utility>

namespace testsupport {

using service::influxdb::Body;
using service::tsdb::QueryResult;

PreparedStore::Answer& PreparedStore::AnswerTo(const std::string& query) {
    // A case-sensitive prefix test: "SELECT MEAN(v) FROM m" takes mean, while "select mean(v)" or
    // " SELECT MEAN" takes production.
    return query.rfind("SELECT MEAN", 0) == 0 ? mean : production;
}

service::Result<std::vector<QueryResult>> PreparedStore::Query(const service::Context&, const std::string&,
                                                               const std::string& query) {
    auto& answer = AnswerTo(query).answer_;
    if (auto* body = std::get_if<Body>(&answer)) {
        auto [resp, err] = service::influxdb::DecodeResponse(std::move(*body));
        return {std::move(resp.Results), err};
    }
    return {std::get<std::vector<QueryResult>>(answer), {}};
}

service::Error PreparedStore::QueryEach(const service::Context& ctx, const std::string& database,
                                        const std::string& query, service::tsdb::SeriesVisitor& visit) {
    if (auto* body = std::get_if<Body>(&AnswerTo(query).answer_))
        return service::influxdb::DecodeResponse(std::move(*body), visit).err;
    // Stored results go through the base walk, which walks what Query returns.
    return TSDB::QueryEach(ctx, database, query, visit);
}

service::Result<std::vector<QueryResult>> PreparedStore::QueryFilter(const service::Context&, const std::string&,
                                                                     const service::tsdb::Filter&) {
    return {};
}

service::Error PreparedStore::Write(const service::Context&, const std::string&,
                                    const std::vector<service::tsdb::Row>&) {
    return {};
}

}  // namespace testsupport
