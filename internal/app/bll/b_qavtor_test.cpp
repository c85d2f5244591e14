// The report's reading of the store's answers, against a store that answers prepared results.

#include "internal/app/bll/b_qavtor.h"

#include <gtest/gtest.h>

#include "testing/fakes/tsdb.h"

namespace app::bll {
namespace {

using service::tsdb::Cell;
using service::tsdb::QueryResult;
using service::tsdb::Series;
using testsupport::PreparedStore;

Series Make(std::map<std::string, std::string> tags, std::vector<std::string> columns,
            std::vector<std::vector<Cell>> rows) {
    Series s;
    s.Name = "m";
    s.Tags = std::move(tags);
    s.Columns = std::move(columns);
    for (const auto& r : rows) s.Values.Add(std::span<const Cell>(r));
    return s;
}

TEST(ReportAnswersTest, ProductionBucketsByTheLastNumberOfTheirMaxColumns) {
    auto store = std::make_shared<PreparedStore>();
    const std::vector<std::string> cols = {"time", "max_IA"};
    const Cell t = Cell::Text("2024-01-01T00:00:00Z");
    QueryResult r;
    r.Series = {
        // 1.5 and 2 count; exactly 1, 0, null, a text and a bad time do not stop or count.
        Make({{"id", "w1"}, {"record", "A"}}, cols,
             {{t, Cell::Number("1.5")},
              {t, Cell::Number("1")},
              {t, Cell::Number("0")},
              {t, Cell::Null()},
              {t, Cell::Text("9")},
              {Cell::Text("not a time"), Cell::Number("2")},
              {t, Cell::Int(3)}}),
        // The same well and record again: its buckets add up.
        Make({{"id", "w1"}, {"record", "A"}}, cols, {{t, Cell::Float(7.5)}}),
        // Two max columns: the last one that holds a number decides; a short row has none.
        Make({{"id", "w2"}, {"record", "B"}}, {"time", "max_IA", "max_IA"},
             {{t, Cell::Number("5"), Cell::Text("x")}, {t, Cell::Number("5"), Cell::Number("0")}}),
        Make({{"id", "w2"}, {"record", "C"}}, {"time", "max_IA", "max_IA"}, {{t}}),
        // Not reported: no record, an empty record, no id.
        Make({{"id", "w3"}}, cols, {{t, Cell::Number("9")}}),
        Make({{"id", "w3"}, {"record", ""}}, cols, {{t, Cell::Number("9")}}),
        Make({{"record", "A"}}, cols, {{t, Cell::Number("9")}}),
    };
    store->production = {r};
    ServiceMeasure job;
    job.TSDBClient = store;
    auto [hours, err] = job.findSCSJ(ReportWindow(job.now()));
    ASSERT_FALSE(err) << err.Text();
    const ProductionHours want = {{"w1", {{"A", HoursOfBuckets(4)}}}, {"w2", {{"B", HoursOfBuckets(1)}}}};
    EXPECT_EQ(hours, want);
}

TEST(ReportAnswersTest, MeansOfTheLastRowOfAWellsRecord) {
    auto store = std::make_shared<PreparedStore>();
    const std::vector<std::string> cols = {"time", "YW", "HY"};
    const Cell t = Cell::Text("t");
    QueryResult first, second;
    first.Series = {Make({{"id", "w1"}, {"record", "A"}}, cols, {{t, Cell::Number("20.5"), Cell::Number("3")}}),
                    Make({{"id", "w2"}, {"record", "A"}}, cols, {{t, Cell::Null(), Cell::Number("1.25")}})};
    // A later statement's row replaces the record's means; a row with a bad number is dropped.
    second.Series = {Make({{"id", "w1"}, {"record", "A"}}, cols, {{t, Cell::Number("21"), Cell::Null()}}),
                     Make({{"id", "w2"}, {"record", "A"}}, cols, {{t, Cell::Number("x1"), Cell::Number("9")}})};
    store->mean = {first, second};
    ServiceMeasure job;
    job.TSDBClient = store;
    auto [means, err] = job.findHYAndYW(ReportWindow(job.now()));
    ASSERT_FALSE(err) << err.Text();
    const MeanResults want = {{"w1", {{"A", {{"YW", 21}}}}}, {"w2", {{"A", {{"HY", 1.25}}}}}};
    EXPECT_EQ(means, want);
}

}  // namespace
}  // namespace app::bll
