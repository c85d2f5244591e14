#pragma once
// A time-series store that answers with what a test or benchmark prepared: the mean statement
// (the one that starts with "SELECT MEAN") with one answer, every other statement (the
// production statement) with the other. An answer is either results, handed back as they are
// and walked by the store interface's own walk of Query's results, or the body of an InfluxDB
// answer, decoded when it is queried (whole, or walked) as the InfluxDB store decodes it. The
// decoding takes the body, so a body answers once.

#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/influxdb/client.h"
#include "service/init/tsdb/tsdb.h"
#include "service/tsdb/records.h"

namespace testsupport {

class PreparedStore : public service::tsdb::TSDB {
  public:
    class Answer {
      public:
        Answer() = default;
        Answer(std::initializer_list<service::tsdb::QueryResult> results)
            : answer_(std::vector<service::tsdb::QueryResult>(results)) {}
        Answer(service::influxdb::Body body) : answer_(std::move(body)) {}

      private:
        friend class PreparedStore;
        std::variant<std::vector<service::tsdb::QueryResult>, service::influxdb::Body> answer_;
    };

    Answer mean, production;

    service::Result<std::vector<service::tsdb::QueryResult>> Query(const service::Context& ctx,
                                                                   const std::string& database,
                                                                   const std::string& query) override;
    service::Error QueryEach(const service::Context& ctx, const std::string& database, const std::string& query,
                             service::tsdb::SeriesVisitor& visit) override;
    // No results, and writes keep nothing.
    service::Result<std::vector<service::tsdb::QueryResult>> QueryFilter(const service::Context& ctx,
                                                                         const std::string& database,
                                                                         const service::tsdb::Filter& query) override;
    service::Error Write(const service::Context& ctx, const std::string& database,
                         const std::vector<service::tsdb::Row>& rows) override;

  private:
    Answer& AnswerTo(const std::string& query);
};

}  // namespace testsupport
