#pragma once
// Runs the qavtor binary once on a ServiceStack and watches it: until the report is over
// (as the caller's test on its log says) it samples the program's threads and open
// descriptors, then reads its peak resident memory, stops it with SIGTERM and keeps its
// output. Shared by the benchmarks that run the whole report.

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testing/support/process.h"
#include "testing/support/service_stack.h"

namespace bench {

// A figure of /proc/PID/status ("Threads", "VmHWM" in kB, ...), 0 when absent.
inline long StatusOf(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return 0;
}

inline int DescriptorsOf(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return 0;
    int n = 0;
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct ReportRun {
    double seconds = 0;  // from the start of qavtor to the moment `over` held
    int peak_threads = 0;
    int peak_descriptors = 0;
    long peak_rss_kb = 0;  // VmHWM after the report
    bool waited = false;   // still running, waiting for a signal, after the report
    int status = -1;       // exit status after SIGTERM
    std::string out, err;  // qavtor's standard output and error
};

// Runs the qavtor `binary` with the stack's configuration (log level `level`) until `over(err)`
// holds for its standard error, or `limit` has passed.
inline ReportRun RunReport(testsupport::ServiceStack& stack, const std::function<bool(const std::string&)>& over,
                           std::chrono::seconds limit, const std::string& binary = QAVTOR_BINARY, int level = 4) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("app.json"), stack.Config({{"Log", {{"Level", level}}}}));
    testsupport::ProcessOptions o;
    o.argv = {binary, "-c", dir.File("app.json")};
    o.stdout_path = dir.File("out.txt");
    o.stderr_path = dir.File("err.txt");
    ReportRun run;
    const auto started = std::chrono::steady_clock::now();
    testsupport::Process qavtor(o);
    const auto deadline = started + limit;
    for (int tick = 0; qavtor.Running() && std::chrono::steady_clock::now() < deadline; ++tick) {
        run.peak_threads = std::max(run.peak_threads, static_cast<int>(StatusOf(qavtor.Pid(), "Threads")));
        run.peak_descriptors = std::max(run.peak_descriptors, DescriptorsOf(qavtor.Pid()));
        if (tick % 10 == 0 && over(testsupport::ReadFile(dir.File("err.txt")))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the last pause
    run.waited = qavtor.Running();
    run.peak_rss_kb = StatusOf(qavtor.Pid(), "VmHWM");
    qavtor.Signal(SIGTERM);
    auto status = qavtor.Wait(std::chrono::seconds(30));
    run.status = status ? *status : -1;
    run.out = testsupport::ReadFile(dir.File("out.txt"));
    run.err = testsupport::ReadFile(dir.File("err.txt"));
    return run;
}

}  // namespace bench
