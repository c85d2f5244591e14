#pragma once
// The time-series store interface that the InfluxDB 1.x, InfluxDB 2.x and TDengine stores
// (influx.h, taos.h) implement; its records are in records.h. Stores are safe for concurrent
// use. NewTSDB (new_tsdb.h) picks and opens one.

#include <map>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/tsdb/records.h"
#include "service/util/json/json_fwd.h"

namespace service::tsdb {

// A filter query: a list of maps from text keys to values of any kind.
using Filter = std::vector<std::map<std::string, json::Value>>;

class TSDB {
  public:
    virtual ~TSDB() = default;
    virtual Result<std::vector<QueryResult>> Query(const Context& ctx, const std::string& database,
                                                   const std::string& query) = 0;
    virtual Result<std::vector<QueryResult>> QueryFilter(const Context& ctx, const std::string& database,
                                                         const Filter& query) = 0;
    virtual Error Write(const Context& ctx, const std::string& database, const std::vector<Row>& rows) = 0;
    // Query's answer handed to `visit` while it is read, with Query's errors. After an error
    // what was visited is to be dropped. A store without a walk of its own walks Query's results.
    virtual Error QueryEach(const Context& ctx, const std::string& database, const std::string& query,
                            SeriesVisitor& visit);
};

}  // namespace service::tsdb
