// The report's own work between the store's answers and the insert statements: decoding
// both answers, building the mean and production maps, making the rows, their bound values
// and the statement texts, for fields of 1,000, 10,000 and 30,000 wells with 3 records each
// and a full window of 84 ten-minute buckets. Beside it, a bare parse of the same answer
// bytes. Prints time and peak memory and whether the targets hold: the report's work within
// 4 times the bare parse's time, peak memory under 3 times the answers' size, and growth no
// faster than linear.

#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/app/bll/b_qavtor.h"
#include "internal/app/config/config.h"
#include "service/init/influxdb/client.h"

namespace {

using service::influxdb::Body;

size_t StatusBytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    }
    return 0;
}
void ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

constexpr int kRecords = 3;
constexpr int kBuckets = 84;

void Put(Body& b, const std::string& s) { b.Append(s.data(), s.size()); }

std::string SeriesHead(int well, int record, const char* columns) {
    return "{\"name\":\"default_wm\",\"tags\":{\"id\":\"node-" + std::to_string(well) + "\",\"record\":\"r" +
           std::to_string(record) + "\"},\"columns\":" + columns + ",\"values\":[";
}

std::string MeanAnswer(int wells) {
    Body b;
    Put(b, R"({"results":[{"statement_id":0,"series":[)");
    for (int w = 0; w < wells; ++w) {
        for (int r = 0; r < kRecords; ++r) {
            if (w || r) Put(b, ",");
            Put(b, SeriesHead(w, r, R"(["time","YW","HY"])"));
            Put(b, "[\"2026-12-15T10:00:00Z\"," + std::to_string(20 + w % 7) + ".25," + std::to_string(3 + r) +
                       ".5]]}");
        }
    }
    Put(b, "]}]}");
    return std::string(b.View());
}

std::string ProductionAnswer(int wells) {
    Body b;
    Put(b, R"({"results":[{"statement_id":0,"series":[)");
    char row[64];
    for (int w = 0; w < wells; ++w) {
        for (int r = 0; r < kRecords; ++r) {
            if (w || r) Put(b, ",");
            Put(b, SeriesHead(w, r, R"(["time","max_IA"])"));
            for (int k = 0; k < kBuckets; ++k) {
                int minute = k * 10;
                int n = std::snprintf(row, sizeof row, "%s[\"2026-12-1%dT%02d:%02d:00Z\",%d.%d]", k ? "," : "",
                                      5 + (600 + minute) / 1440, (10 + minute / 60) % 24, minute % 60,
                                      (k + w) % 3, (k * 7) % 10);
                b.Append(row, static_cast<size_t>(n));
            }
            Put(b, "]}");
        }
    }
    Put(b, "]}]}");
    return std::string(b.View());
}

// Answers each statement with a prepared body, decoding it as the InfluxDB store does.
class PreparedStore : public service::tsdb::TSDB {
public:
    Body mean, production;
    service::Result<std::vector<service::tsdb::QueryResult>> Query(const service::Context&, const std::string&,
                                                                   const std::string& q) override {
        Body& body = q.rfind("SELECT MEAN", 0) == 0 ? mean : production;
        auto [resp, err] = service::influxdb::DecodeResponse(std::move(body));
        return {std::move(resp.Results), err};
    }
    service::Result<std::vector<service::tsdb::QueryResult>> QueryFilter(const service::Context&, const std::string&,
                                                                         const service::tsdb::Filter&) override {
        return {};
    }
    service::Error Write(const service::Context&, const std::string&,
                         const std::vector<service::tsdb::Row>&) override {
        return {};
    }
};

Body ToBody(const std::string& s) {
    Body b;
    b.Append(s.data(), s.size());
    return b;
}

struct Figures {
    double bare_s = 0, work_s = 0;
    size_t answers = 0, peak = 0, rows = 0, statements = 0;
};

Figures Measure(int wells) {
    Figures f;
    const std::string mean = MeanAnswer(wells), production = ProductionAnswer(wells);
    f.answers = mean.size() + production.size();

    {
        simdjson::padded_string pm(mean), pp(production);
        auto t0 = std::chrono::steady_clock::now();
        simdjson::dom::parser parser;
        simdjson::dom::element doc;
        size_t n = 0;
        if (!parser.parse(pm).get(doc)) n += doc["results"].at(0)["series"].get_array().size();
        if (!parser.parse(pp).get(doc)) n += doc["results"].at(0)["series"].get_array().size();
        f.bare_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (n != static_cast<size_t>(2 * wells * kRecords)) std::printf("bare parse saw %zu series\n", n);
    }

    auto store = std::make_shared<PreparedStore>();
    store->mean = ToBody(mean);
    store->production = ToBody(production);
    app::bll::ServiceMeasure job;
    job.TSDBClient = store;
    ResetPeak();
    // The answers are in memory before the work starts, as a store's read would leave them.
    const size_t before = StatusBytes("VmRSS:") - f.answers;

    auto t0 = std::chrono::steady_clock::now();
    auto [means, mean_err] = job.findHYAndYW();
    auto [hours, hours_err] = job.findSCSJ();
    if (mean_err || hours_err) std::printf("query failed: %s%s\n", mean_err.Text().c_str(), hours_err.Text().c_str());
    std::vector<app::bll::ReportRow> group;
    size_t statement_bytes = 0;
    for (int w = 0; w < wells; ++w) {
        app::bll::AppendWellRows("node-" + std::to_string(w), means, hours, group);
        if ((w + 1) % 200 == 0 || w + 1 == wells) {
            f.rows += group.size();
            std::string sql = app::bll::InsertStatement(group.size());
            auto args = app::bll::BoundValues(group);
            statement_bytes += sql.size() + args.size();
            ++f.statements;
            group.clear();
        }
    }
    f.work_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.peak = StatusBytes("VmHWM:") - before;
    if (statement_bytes == 0) std::printf("no statements\n");
    return f;
}

}  // namespace

int main() {
    app::config::C.WellModelId = "wm";
    std::vector<std::pair<int, Figures>> all;
    for (int wells : {1000, 10000, 30000}) all.emplace_back(wells, Measure(wells));
    std::fflush(stdout);
    std::printf("\n%8s %10s %10s %10s %8s %10s %8s %9s %6s\n", "wells", "answers MB", "bare s", "report s",
                "ratio", "peak MB", "xanswer", "rows", "stmts");
    bool time_ok = true, memory_ok = true;
    for (const auto& [wells, f] : all) {
        double ratio = f.work_s / f.bare_s;
        double mem = static_cast<double>(f.peak) / static_cast<double>(f.answers);
        time_ok = time_ok && ratio <= 4;
        memory_ok = memory_ok && mem < 3;
        std::printf("%8d %10.1f %10.3f %10.3f %8.2f %10.1f %8.2f %9zu %6zu\n", wells, f.answers / 1048576.0,
                    f.bare_s, f.work_s, ratio, f.peak / 1048576.0, mem, f.rows, f.statements);
    }
    const auto& small = all[1].second;
    const auto& large = all[2].second;
    double time_growth = large.work_s / small.work_s, mem_growth = static_cast<double>(large.peak) / small.peak;
    std::printf("\n10,000 -> 30,000 wells: time x%.2f, peak memory x%.2f (linear: x3)\n", time_growth, mem_growth);
    std::printf("time target (report work <= 4x bare parse): %s\n", time_ok ? "met" : "NOT met");
    std::printf("memory target (peak < 3x answers): %s\n", memory_ok ? "met" : "NOT met");
    std::printf("growth no faster than linear: %s\n", time_growth <= 3.6 && mem_growth <= 3.6 ? "met" : "NOT met");
    return 0;
}
