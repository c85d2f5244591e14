#pragma once
// The time-series store interface that InfluxDB 1.x, InfluxDB 2.x and TDengine stores
// implement, the point record and the query result records every store answers in.
// Stores are safe for concurrent use. NewTSDB (new_tsdb.h) picks and opens one.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/tsdb/cell.h"
#include "service/util/json/json_fwd.h"
#include "service/util/timex/timex.h"

namespace service::tsdb {

// A field value of a point: a number (integers as int64_t or uint64_t), a boolean, a text, or nothing.
using FieldValue = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

// One point to write.
struct Row {
    std::string TableName;
    std::string SubTableName;
    timex::Time Ts;  // the zero value: no time given
    std::map<std::string, std::string> Tags;
    std::map<std::string, FieldValue> Fields;
};

// "%+v" of a row: {TableName:t SubTableName:s Ts:<time> Tags:map[k:v] Fields:map[k:v]}.
std::string Verbose(const Row& row);
// A field value's default text form (numbers in their shortest decimal form).
std::string FieldText(const FieldValue& v);

struct QueryMessage {
    std::string Level;
    std::string Text;
};

struct Series {
    std::string Name;
    std::map<std::string, std::string> Tags;
    std::vector<std::string> Columns;
    Rows Values;
    bool Partial = false;
};

struct QueryResult {
    int64_t StatementId = 0;
    std::vector<tsdb::Series> Series;
    std::vector<QueryMessage> Messages;
    std::string Err;
};

// Receives an answer as a store reads it, series by series and row by row, so that no
// decoded answer is kept whole: a series' head first (name, tags and columns; its Values
// stay empty and its Partial unknown), then each of its value rows. The head stays valid
// until the series' last row has been handed over; a row's cells only during the call.
class SeriesVisitor {
  public:
    virtual ~SeriesVisitor() = default;
    virtual void OnSeries(const Series& head) = 0;
    virtual void OnRow(std::span<const Cell> row) = 0;
};

// Hands every series of the results and their rows to `visit`, results and series in order.
void Walk(const std::vector<QueryResult>& results, SeriesVisitor& visit);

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
