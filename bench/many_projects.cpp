// The whole report of a large platform: 1,200 projects of one well each, on a real influxd,
// Redis and mosquitto and the stand-ins of the platform, MongoDB and Oracle. Runs the qavtor
// binary, samples its threads and open descriptors until every project's insert is logged,
// stops it with SIGTERM and prints the rows that landed, the failed tasks, the peaks and the
// time the report took.
//
//   bench_many_projects [PROJECTS]
#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "internal/app/bll/report.h"
#include "testing/support/process.h"
#include "testing/support/service_stack.h"

namespace {

using service::json::Value;
using testsupport::ServiceStack;

int ThreadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

int DescriptorsOf(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return 0;
    int n = 0;
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int projects = argc > 1 ? std::atoi(argv[1]) : 1200;
    Value tokens = {{"baseToken", "t0"}};
    Value list = Value::array();
    Value nodes = Value::object();
    for (int i = 0; i < projects; ++i) {
        std::string id = fmt::format("p{}", i);
        tokens[id] = "t" + id;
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

    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("app.json"), stack.Config({{"Log", {{"Level", 4}}}}));
    testsupport::ProcessOptions o;
    o.argv = {QAVTOR_BINARY, "-c", dir.File("app.json")};
    o.stdout_path = dir.File("out.txt");
    o.stderr_path = dir.File("err.txt");
    auto started = std::chrono::steady_clock::now();
    testsupport::Process qavtor(o);

    int peak_threads = 0, peak_fds = 0;
    size_t done = 0, failed = 0;
    auto deadline = started + std::chrono::minutes(20);
    for (int tick = 0; qavtor.Running() && std::chrono::steady_clock::now() < deadline; ++tick) {
        peak_threads = std::max(peak_threads, ThreadsOf(qavtor.Pid()));
        peak_fds = std::max(peak_fds, DescriptorsOf(qavtor.Pid()));
        if (tick % 50 == 0) {
            std::string err = testsupport::ReadFile(dir.File("err.txt"));
            done = Count(err, "批量插入日报数据成功") + Count(err, "批量插入日报数据错误");
            failed = Count(err, "启动失败");
            if (done + failed >= static_cast<size_t>(projects)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the last pause
    bool waiting = qavtor.Running();
    qavtor.Signal(SIGTERM);
    auto status = qavtor.Wait(std::chrono::seconds(30));
    std::string err = testsupport::ReadFile(dir.File("err.txt"));

    std::printf("projects %d\n", projects);
    std::printf("rows landed %zu\n", stack.ReportRows().size());
    std::printf("inserts logged %zu, failed inserts %zu, failed tasks %zu\n", Count(err, "批量插入日报数据成功"),
                Count(err, "批量插入日报数据错误"), Count(err, "启动失败"));
    std::printf("report seconds %.1f\n", seconds);
    std::printf("peak threads %d\n", peak_threads);
    std::printf("peak descriptors %d\n", peak_fds);
    std::printf("waited for a signal %s, exit status %d\n", waiting ? "yes" : "no", status ? *status : -1);
    return 0;
}
