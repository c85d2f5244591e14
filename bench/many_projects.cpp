// The whole report of a large platform: 1,200 projects of one well each, on a real influxd,
// Redis and mosquitto and the stand-ins of the platform, MongoDB and Oracle. Runs the qavtor
// binary, samples its threads and open descriptors until every project's insert is logged,
// stops it with SIGTERM and prints the rows that landed, the failed tasks, the peaks and the
// time the report took. With --no-tokens no project has a token, so that every task ends at
// its node list. --qavtor runs another qavtor binary, for example one built from an older
// commit, for the figures to compare with.
//
//   bench_many_projects [PROJECTS] [--no-tokens] [--qavtor BINARY]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/report_run.h"
#include "internal/app/bll/report.h"
#include "testing/support/service_stack.h"

namespace {

using service::json::Value;
using testsupport::ServiceStack;

}  // namespace

int main(int argc, char** argv) {
    int projects = 1200;
    bool tokened = true;
    std::string binary = QAVTOR_BINARY;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-tokens") == 0) {
            tokened = false;
        } else if (std::strcmp(argv[i], "--qavtor") == 0 && i + 1 < argc) {
            binary = argv[++i];
        } else {
            projects = std::atoi(argv[i]);
        }
    }
    Value tokens = {{"baseToken", "t0"}};
    Value list = Value::array();
    Value nodes = Value::object();
    for (int i = 0; i < projects; ++i) {
        std::string id = fmt::format("p{}", i);
        if (tokened) tokens[id] = "t" + id;
        list.push_back({{"id", id}, {"name", id}});
        nodes[id] = Value::array({{{"id", fmt::format("w{}", i)}, {"model", {{"id", ServiceStack::kWellModel}}}}});
    }
    ServiceStack stack(Value{{"tokens", tokens}, {"projects", list}, {"nodes", nodes}});
    stack.StoreTokens();
    auto window = app::bll::ReportWindow(std::chrono::system_clock::now());
    std::string lines;
    for (int i = 0; i < projects; ++i) {
        lines += testsupport::ReportPoint(fmt::format("w{}", i), "A", "YY=1,YW=2,IA=3", window.start_ns);
    }
    stack.WritePoints(lines);

    const std::string load_before = bench::LoadAverage();
    auto run = bench::RunReport(
        stack,
        [&](const std::string& err) {
            size_t done = bench::Count(err, "批量插入日报数据成功") + bench::Count(err, "批量插入日报数据错误");
            return done + bench::Count(err, "启动失败") >= static_cast<size_t>(projects);
        },
        std::chrono::minutes(20), binary);

    std::printf("projects %d\n", projects);
    std::printf("rows landed %zu\n", stack.ReportRows().size());
    std::printf("inserts logged %zu, failed inserts %zu, failed tasks %zu\n",
                bench::Count(run.err, "批量插入日报数据成功"), bench::Count(run.err, "批量插入日报数据错误"),
                bench::Count(run.err, "启动失败"));
    std::printf("report seconds %.1f\n", run.seconds);
    std::printf("peak threads %d\n", run.peak_threads);
    std::printf("peak descriptors %d\n", run.peak_descriptors);
    std::printf("peak resident MB %.1f\n", run.peak_rss_kb / 1024.0);
    std::printf("waited for a signal %s, exit status %d\n", run.waited ? "yes" : "no", run.status);
    std::printf("load average before %s, after %s (1, 5, 15 min; %u cores)\n", load_before.c_str(),
                bench::LoadAverage().c_str(), std::thread::hardware_concurrency());
    return 0;
}
