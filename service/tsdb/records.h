#pragma once
// The records every time-series store reads and writes: the point to write, the query
// result records every store answers in (shaped as the InfluxDB 1.x query answer), and the
// visitor a streaming read hands them to. The store interface is in tsdb.h; the stores'
// clients include only this header and cell.h.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "service/tsdb/cell.h"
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

}  // namespace service::tsdb
