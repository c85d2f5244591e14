/*
 * Gives text forms of points and replays decoded answers through a SeriesVisitor. FieldText
 * formats each FieldValue alternative, Verbose builds the braced form from the ordered tag and
 * field maps, and Walk hands over each series and then its rows.
 */
#include "service/tsdb/records.h"

#include <fmt/format.h>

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
    // Maps iterate in key order, so pairs come out sorted by key, with one space between pairs:
    // tags {a:1, b:2} give "map[a:1 b:2".
    for (auto it = row.Tags.begin(); it != row.Tags.end(); ++it) {
        if (it != row.Tags.begin()) tags += ' ';
        tags += it->first + ":" + it->second;
    }
    std::string fields = "map[";
    for (auto it = row.Fields.begin(); it != row.Fields.end(); ++it) {
        if (it != row.Fields.begin()) fields += ' ';
        fields += it->first + ":" + FieldText(it->second);
    }
    // Each map's closing "]" is in the format string; "{{" and "}}" produce literal braces.
    return fmt::format("{{TableName:{} SubTableName:{} Ts:{} Tags:{}] Fields:{}]}}", row.TableName, row.SubTableName,
                       row.Ts.String(), tags, fields);
}

void Walk(const std::vector<QueryResult>& results, SeriesVisitor& visit) {
    for (const auto& result : results) {
        for (const auto& series : result.Series) {
            visit.OnSeries(series);
            // Each row is a span over the series' shared cells.
            for (auto row : series.Values) visit.OnRow(row);
        }
    }
}

}  // namespace service::tsdb
