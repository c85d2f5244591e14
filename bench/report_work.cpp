// The report's own work between the store's answers and the insert statements, for fields
// of 1,000, 10,000 and 30,000 wells with 3 records each and 85 ten-minute buckets a record:
// both answers walked as the InfluxDB store hands them over, the mean and production maps,
// the rows, their bound values and the statement texts. Beside it, in the same run and on
// the same bytes: one cold on-demand pass that visits every value (numbers as their text,
// nothing built), and the same work in plain Python (bench/report_work.py). Each figure is
// the median of several rounds. Both passes run on the heap as the service sets it up, which
// maps blocks of a megabyte and more afresh (the answers, the parser's index): without it,
// glibc would keep a small field's freed blocks in the heap and later rounds would run warm.
// Prints the time of each, the ratios, and the peak resident memory of the work over the
// answers' bytes (the bytes included). Times are given as wall clock and as the working
// thread's processor time; Python's is processor time, compared with the report's.
//
//   bench_report_work [--no-python] [--wells N] [--rounds N]

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/bll/b_qavtor.h"
#include "internal/app/config/config.h"
#include "service/init/influxdb/client.h"
#include "testing/fakes/tsdb.h"
#include "testing/support/memory.h"

namespace {

namespace od = simdjson::ondemand;
using service::influxdb::Body;
using testsupport::PreparedStore;
using testsupport::ResetPeak;
using testsupport::StatusBytes;

constexpr int kRecords = 3;
constexpr int kBuckets = 85;
int rounds = 5;
constexpr int kPythonRounds = 3;

void Put(std::string& b, const std::string& s) { b.append(s); }

std::string SeriesHead(int well, int record, const char* columns) {
    return "{\"name\":\"default_wm\",\"tags\":{\"id\":\"node-" + std::to_string(well) + "\",\"record\":\"r" +
           std::to_string(record) + "\"},\"columns\":" + columns + ",\"values\":[";
}

// The mean statement's answer: one row per well and record.
std::string MeanAnswer(int wells) {
    std::string b;
    Put(b, R"({"results":[{"statement_id":0,"series":[)");
    for (int w = 0; w < wells; ++w) {
        for (int r = 0; r < kRecords; ++r) {
            if (w || r) Put(b, ",");
            Put(b, SeriesHead(w, r, R"(["time","YW","HY"])"));
            Put(b,
                "[\"2026-12-15T18:00:00Z\"," + std::to_string(20 + w % 7) + ".25," + std::to_string(3 + r) + ".5]]}");
        }
    }
    Put(b, "]}]}");
    return b;
}

// The production statement's answer: 85 buckets per well and record, about a third idle.
std::string ProductionAnswer(int wells) {
    std::string b;
    b.reserve(static_cast<size_t>(wells) * kRecords * (120 + kBuckets * 30));
    Put(b, R"({"results":[{"statement_id":0,"series":[)");
    char row[64];
    for (int w = 0; w < wells; ++w) {
        for (int r = 0; r < kRecords; ++r) {
            if (w || r) Put(b, ",");
            Put(b, SeriesHead(w, r, R"(["time","max_IA"])"));
            for (int k = 0; k < kBuckets; ++k) {
                int minute = 18 * 60 + k * 10;
                int n = std::snprintf(row, sizeof row, "%s[\"2026-12-1%dT%02d:%02d:00Z\",%d.%d]", k ? "," : "",
                                      5 + minute / 1440, minute / 60 % 24, minute % 60, (k + w) % 3, (k * 7) % 10);
                b.append(row, static_cast<size_t>(n));
            }
            Put(b, "]}");
        }
    }
    Put(b, "]}]}");
    return b;
}

Body ToBody(const std::string& s) {
    Body b;
    b.Reserve(s.size());
    b.Append(s.data(), s.size());
    return b;
}

// Visits every value below v: keys and texts as their raw bytes, numbers as their text.
size_t Touch(od::value v) {
    size_t seen = 0;
    switch (v.type().value_unsafe()) {
        case od::json_type::object:
            for (auto field : v.get_object()) {
                seen += field.key().value_unsafe().raw() != nullptr;
                seen += Touch(field.value());
            }
            break;
        case od::json_type::array:
            for (auto item : v.get_array()) seen += Touch(item.value_unsafe());
            break;
        case od::json_type::number:
            seen += v.raw_json_token().size();
            break;
        case od::json_type::string:
            seen += v.get_raw_json_string().value_unsafe().raw() != nullptr;
            break;
        case od::json_type::boolean:
            seen += v.get_bool().value_unsafe();
            break;
        case od::json_type::null:
            seen += v.is_null().value_unsafe();
            break;
    }
    return seen;
}

// One cold on-demand pass over an answer: a fresh parser, every value visited.
size_t OnDemandPass(const Body& body) {
    od::parser parser;
    simdjson::padded_string_view input(body.View().data(), body.View().size(), body.Capacity());
    od::document doc;
    if (parser.iterate(input).get(doc)) return 0;
    size_t seen = 0;
    for (auto field : doc.get_object()) seen += Touch(field.value());
    return seen;
}

struct Work {
    size_t rows = 0, statements = 0, bound = 0;
};

// What one project's task does with the two answers, up to the statements' bound values.
Work ReportWork(app::bll::ServiceMeasure& job, int wells) {
    Work out;
    const auto at = job.now();
    const app::bll::Window window = app::bll::ReportWindow(at);
    const std::string date = app::bll::LocalDate(at);
    auto [means, mean_err] = job.findHYAndYW(window);
    auto [hours, hours_err] = job.findSCSJ(window);
    if (mean_err || hours_err)
        std::fprintf(stderr, "query failed: %s%s\n", mean_err.Text().c_str(), hours_err.Text().c_str());
    std::vector<app::bll::ReportRow> group;
    for (int w = 0; w < wells; ++w) {
        app::bll::AppendWellRows("node-" + std::to_string(w), date, means, hours, group);
        if ((w + 1) % 200 == 0 || w + 1 == wells) {
            out.rows += group.size();
            std::string sql = app::bll::InsertStatement(group.size());
            auto args = app::bll::BoundValues(group);
            out.bound += args.size() + (sql.empty() ? 0 : 1);
            ++out.statements;
            group.clear();
        }
    }
    return out;
}

// Wall-clock and this thread's processor time; on a busy machine the latter shows the
// work's own cost (page faults included) without the time spent waiting for a core.
struct Clock {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = ThreadCpu();
    static double ThreadCpu() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    double WallSince() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(); }
    double CpuSince() const { return ThreadCpu() - cpu; }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
    size_t answers = 0, rows = 0;
    double ondemand_s = 0, work_s = 0, ondemand_cpu = 0, work_cpu = 0, python_s = 0, peak_ratio = 0, peak_mb = 0;
};

// The plain Python figure: the script's median over its rounds, or 0 when it cannot run.
double PythonSeconds(const std::string& mean, const std::string& production, int wells) {
    const auto dir = std::filesystem::temp_directory_path() / ("qavtor-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "mean.json", std::ios::binary) << mean;
    std::ofstream(dir / "production.json", std::ios::binary) << production;
    const std::string cmd = "python3 '" QAVTOR_SOURCE_DIR "/bench/report_work.py' '" + (dir / "mean.json").string() +
                            "' '" + (dir / "production.json").string() + "' " + std::to_string(wells) + " " +
                            std::to_string(kPythonRounds);
    double s = 0;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &s) != 1) s = 0;
        ::pclose(p);
    }
    std::filesystem::remove_all(dir);
    return s;
}

Figures Measure(int wells, bool python) {
    Figures f;
    const std::string mean = MeanAnswer(wells), production = ProductionAnswer(wells);
    f.answers = mean.size() + production.size();
    std::vector<double> ondemand, work, ondemand_cpu, work_cpu, peaks;
    for (int round = 0; round < rounds; ++round) {
        {
            Body m = ToBody(mean), p = ToBody(production);
            Clock t0;
            size_t seen = OnDemandPass(m) + OnDemandPass(p);
            ondemand.push_back(t0.WallSince());
            ondemand_cpu.push_back(t0.CpuSince());
            if (seen == 0) std::fprintf(stderr, "the on-demand pass saw nothing\n");
        }
        auto store = std::make_shared<PreparedStore>();
        store->mean = ToBody(mean);
        store->production = ToBody(production);
        app::bll::ServiceMeasure job;
        job.TSDBClient = store;
        ResetPeak();
        // The answers are in memory before the work starts, as the store's read leaves them,
        // and count as the work's.
        const size_t before = StatusBytes("VmRSS:") - f.answers;
        Clock t0;
        Work w = ReportWork(job, wells);
        work.push_back(t0.WallSince());
        work_cpu.push_back(t0.CpuSince());
        peaks.push_back(static_cast<double>(StatusBytes("VmHWM:") - before));
        f.rows = w.rows;
    }
    f.ondemand_s = Median(ondemand);
    f.work_s = Median(work);
    f.ondemand_cpu = Median(ondemand_cpu);
    f.work_cpu = Median(work_cpu);
    f.peak_mb = Median(peaks) / 1048576.0;
    f.peak_ratio = Median(peaks) / static_cast<double>(f.answers);
    if (python) f.python_s = PythonSeconds(mean, production, wells);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    bool python = true;
    std::vector<int> sizes = {1000, 10000, 30000};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-python") == 0) {
            python = false;
        } else if (std::strcmp(argv[i], "--wells") == 0 && i + 1 < argc) {
            sizes = {std::atoi(argv[++i])};
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(3, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_report_work [--no-python] [--wells N] [--rounds N]\n");
            return 2;
        }
    }
    // The report prints its statements on standard output; the figures go to a copy of it.
    std::fflush(stdout);
    const int figures = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (figures < 0 || null < 0 || ::dup2(null, 1) < 0) return 1;
    ::close(null);
    FILE* out = ::fdopen(figures, "w");
    if (out == nullptr) return 1;
    std::setvbuf(out, nullptr, _IOLBF, 0);
    app::config::C.WellModelId = "wm";
    // The heap as the service sets it up: every pass then maps its answer-sized blocks afresh.
    app::SetHeapPolicy();
    // The index of structural characters is built by the kernel chosen at run time; the on-demand
    // walk over it is the code compiled here.
    std::fprintf(out, "cores: %u; medians of %d rounds (Python: %d); index kernel: %s, walk: %s\n",
                 std::thread::hardware_concurrency(), rounds, kPythonRounds,
                 simdjson::get_active_implementation()->name().c_str(),
                 simdjson::builtin_implementation()->name().c_str());
    std::fprintf(out, "\n%7s %8s %10s %9s %7s %9s %9s %7s %9s %8s %9s %8s %7s\n", "wells", "answ MB", "ondemand s",
                 "report s", "ratio", "cpu: ond", "report", "ratio", "python", "x python", "peak MB", "x answer",
                 "rows");
    std::vector<std::pair<int, Figures>> all;
    for (int wells : sizes) {
        Figures f = Measure(wells, python);
        all.emplace_back(wells, f);
        std::fprintf(out, "%7d %8.1f %10.3f %9.3f %7.2f %9.3f %9.3f %7.2f %9.2f %8.1f %9.1f %8.2f %7zu\n", wells,
                     f.answers / 1048576.0, f.ondemand_s, f.work_s, f.work_s / f.ondemand_s, f.ondemand_cpu, f.work_cpu,
                     f.work_cpu / f.ondemand_cpu, f.python_s, f.work_cpu > 0 ? f.python_s / f.work_cpu : 0, f.peak_mb,
                     f.peak_ratio, f.rows);
    }
    if (all.size() == 3) {
        const Figures& a = all[1].second;
        const Figures& b = all[2].second;
        std::fprintf(out, "\n10,000 -> 30,000 wells: time x%.2f, peak memory x%.2f (linear: x3)\n", b.work_s / a.work_s,
                     b.peak_mb / a.peak_mb);
    }
    return 0;
}
