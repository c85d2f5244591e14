// What the report costs when the same wells are spread over more projects: the same N wells
// as 1, 3 and 6 projects, then 60 projects of one well each, each run on a fresh real influxd,
// Redis and mosquitto and the stand-ins of the platform, MongoDB and Oracle. For each run it
// prints
//
//   statements  the statements influxd executed during the report (its query executor's
//               statistics, less the ones this benchmark asked for them)
//   influxd s   the time influxd spent executing them (the same statistics), and the time it
//               takes to answer the report's two statements asked once, one after the other
//   report s    from qavtor's start to its last insert
//   peak MB     qavtor's peak resident memory
//   rows        the rows that landed, per project, and whether they are those of the
//               one-project run (well, record, means and hours)
//
// with the machine's load before and after. --qavtor runs another qavtor binary, for
// example one built from an older commit, for the figures to compare with.
//
//   bench_shared_statements [--wells N] [--qavtor BINARY]     (N: 3,000 by default)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/report_run.h"
#include "internal/app/bll/report.h"
#include "testing/support/service_stack.h"

namespace {

using service::json::Value;
using testsupport::ServiceStack;

// The query executor's counters: statements executed and nanoseconds spent in them.
struct Executor {
    long long executed = 0;
    long long busy_ns = 0;
};

Executor ExecutorStats(testsupport::InfluxdServer& influx) {
    Value answer;
    Executor e;
    if (service::json::Parse(influx.Query("SHOW STATS FOR 'queryExecutor'"), answer)) return e;
    for (const auto& series : answer["results"][0]["series"]) {
        const auto& columns = series["columns"];
        const auto& values = series["values"][0];
        for (size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] == "queriesExecuted") e.executed = values[i].get<long long>();
            if (columns[i] == "queryDurationNs") e.busy_ns = values[i].get<long long>();
        }
    }
    return e;
}

// The statement printed under `label`, the first time.
std::string Printed(const std::string& out, const std::string& label) {
    size_t at = out.find(label);
    if (at == std::string::npos) return {};
    at += label.size();
    return out.substr(at, out.find('\n', at) - at);
}

struct Figures {
    int projects = 0;
    size_t wells = 0;
    long long statements = 0;
    double busy_s = 0;
    double alone_s = 0;
    bench::ReportRun run;
    size_t inserts = 0, failed = 0;
    std::vector<size_t> rows_per_project;
    std::vector<std::string> rows;  // JH, YY, JKWD, SCSJ, ZCSX of every row, in JH order
};

// Well i belongs to project i % projects; it has 85 points of one record in the window, with
// production in some of its ten-minute buckets.
Figures RunOnce(int projects, size_t wells, const std::string& binary) {
    Value tokens = {{"baseToken", "t0"}};
    Value list = Value::array();
    Value nodes = Value::object();
    for (int p = 0; p < projects; ++p) {
        std::string id = fmt::format("p{}", p);
        tokens[id] = "t" + id;
        list.push_back({{"id", id}, {"name", id}});
        nodes[id] = Value::array();
    }
    for (size_t i = 0; i < wells; ++i) {
        nodes[fmt::format("p{}", i % projects)].push_back(
            {{"id", fmt::format("w{:06}", i)}, {"model", {{"id", ServiceStack::kWellModel}}}});
    }
    ServiceStack stack(Value{{"tokens", tokens}, {"projects", list}, {"nodes", nodes}});
    stack.StoreTokens();
    const auto window = app::bll::ReportWindow(std::chrono::system_clock::now());
    std::string lines;
    for (size_t i = 0; i < wells; ++i) {
        const size_t first = i % 40, producing = (i * 7) % 45;
        for (size_t j = 0; j < 85; ++j) {
            const double ia = j >= first && j < first + producing ? 5 : (j % 2 ? 1 : 0.3);
            lines += testsupport::ReportPoint(
                fmt::format("w{:06}", i), "A",
                fmt::format("YY={},YW={},IA={}", 2 + (i % 13) * 0.25 + (j % 3) * 0.1, 30 + i % 7 + (j % 2) * 0.5, ia),
                window.start_ns + static_cast<int64_t>(j) * 600'000'000'000LL);
        }
        if (lines.size() > (4u << 20)) {
            stack.WritePoints(lines);
            lines.clear();
        }
    }
    if (!lines.empty()) stack.WritePoints(lines);

    size_t groups = 0;
    for (int p = 0; p < projects; ++p) groups += (nodes[fmt::format("p{}", p)].size() + 199) / 200;
    const Executor first = ExecutorStats(stack.Influx());
    const Executor second = ExecutorStats(stack.Influx());
    const long long own = second.executed - first.executed;  // what one reading adds

    Figures f;
    f.projects = projects;
    f.wells = wells;
    f.run = bench::RunReport(
        stack,
        [&](const std::string& err) {
            return bench::Count(err, "批量插入日报数据成功") + bench::Count(err, "批量插入日报数据错误") >= groups ||
                   bench::Count(err, "启动失败") > 0;
        },
        std::chrono::minutes(30), binary);
    const Executor after = ExecutorStats(stack.Influx());
    f.statements = after.executed - second.executed - own;
    f.busy_s = static_cast<double>(after.busy_ns - second.busy_ns) / 1e9;
    f.inserts = bench::Count(f.run.err, "批量插入日报数据成功");
    f.failed = bench::Count(f.run.err, "批量插入日报数据错误") + bench::Count(f.run.err, "启动失败");

    const auto asked = std::chrono::steady_clock::now();
    for (const char* label : {"获取回压、油温sql: ", "获取生产时间sql: "}) {
        (void)stack.Influx().Query(Printed(f.run.out, label), ServiceStack::kDatabase);
    }
    f.alone_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();

    f.rows_per_project.assign(projects, 0);
    for (const auto& r : stack.ReportRows()) {
        std::string row;
        for (size_t c = 2; c < r.size(); ++c) row += (r[c] ? *r[c] : std::string("NULL")) + " ";
        f.rows.push_back(row);
        if (r[2] && r[2]->size() > 1) ++f.rows_per_project[std::stoul(r[2]->substr(1)) % projects];
    }
    return f;
}

void Print(const Figures& f, const std::vector<std::string>& reference) {
    std::string per_project;
    for (size_t i = 0; i < f.rows_per_project.size() && i < 6; ++i) {
        if (i > 0) per_project += ' ';
        per_project += std::to_string(f.rows_per_project[i]);
    }
    if (f.rows_per_project.size() > 6) per_project += " ...";
    std::printf("%-9d %6zu %11lld %10.1f %9.1f %9.1f %8.1f %8zu %7zu %6s  %s\n", f.projects, f.wells, f.statements,
                f.busy_s, f.alone_s, f.run.seconds, f.run.peak_rss_kb / 1024.0, f.inserts, f.failed,
                reference.empty() ? "-" : (f.rows == reference ? "yes" : "NO"), per_project.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    size_t wells = 3000;
    std::string binary = QAVTOR_BINARY;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--wells") == 0) wells = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--qavtor") == 0) binary = argv[i + 1];
    }
    std::printf("qavtor %s\n", binary.c_str());
    std::printf("load average before %s (1, 5, 15 min; %u cores)\n", bench::LoadAverage().c_str(),
                std::thread::hardware_concurrency());
    std::printf("%-9s %6s %11s %10s %9s %9s %8s %8s %7s %6s  %s\n", "projects", "wells", "statements", "influxd s",
                "alone s", "report s", "peak MB", "inserts", "failed", "same", "rows per project");
    std::vector<std::string> reference;
    for (int projects : {1, 3, 6}) {
        Figures f = RunOnce(projects, wells, binary);
        Print(f, reference);
        if (projects == 1) reference = f.rows;
    }
    Print(RunOnce(60, 60, binary), {});
    std::printf("load average after %s\n", bench::LoadAverage().c_str());
    return 0;
}
