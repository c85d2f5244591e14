// The qavtor binary against everything it connects to: the signal loop, the whole daily
// report from start to exit, and start-up failures.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/bll/report.h"
#include "testing/support/loopback.h"
#include "testing/support/memory.h"
#include "testing/support/process.h"
#include "testing/support/service_stack.h"

namespace {

// ThreadSanitizer's shadow memory and slower code make figures of memory and time meaningless.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

using namespace std::chrono_literals;
using service::json::Value;
using testsupport::ProcessOptions;
using testsupport::ServiceStack;

// Polls a file until it holds text.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (testsupport::ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// True once the process blocks SIGTERM (its signal subscription is in place).
bool WaitForBlockedSignals(pid_t pid, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

Value Fixture() {
    Value nodes = Value::array();
    for (const char* id : {"w1", "w2", "w3"}) {
        nodes.push_back({{"id", id}, {"name", id}, {"model", {{"id", ServiceStack::kWellModel}}}});
    }
    return {{"tokens", {{"baseToken", "t0"}, {"p1", "t1"}, {"p2", "t2"}}},
            {"projects", Value::array({{{"id", "p1"}, {"name", "one"}}, {{"id", "p2"}, {"name", "two"}}})},
            {"nodes", {{"p1", nodes}, {"p2", Value::array({nodes[0]})}}}};
}

class QavtorStack : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stack_ = new ServiceStack(Fixture());
        stack_->StoreTokens();
        auto w = app::bll::ReportWindow(std::chrono::system_clock::now());
        const int64_t bucket = 600LL * 1'000'000'000LL;
        std::string lines;
        for (int k = 0; k < 3; ++k) {
            lines += testsupport::ReportPoint("w1", "A", "YY=3.5,YW=20.25,IA=2", w.start_ns + k * bucket);
        }
        lines += testsupport::ReportPoint("w2", "B", "IA=4", w.end_ns);  // the end belongs to the window
        stack_->WritePoints(lines);
    }
    static void TearDownTestSuite() {
        delete stack_;
        stack_ = nullptr;
    }
    static ServiceStack* stack_;
};
ServiceStack* QavtorStack::stack_ = nullptr;

struct Started {
    testsupport::TempDir dir;
    testsupport::Process proc;
    std::string out, err, config;

    // Starts qavtor on conf/app.json; held, it is stopped (SIGSTOP) as soon as it blocks the
    // signals, well before the report in Init can be done, until Release continues it.
    Started(std::string config_text, bool hold, std::map<std::string, std::string> env = {})
        : out(dir.File("out.txt")), err(dir.File("err.txt")), config(std::move(config_text)) {
        std::filesystem::create_directories(dir.File("conf"));
        testsupport::WriteFile(dir.File("conf/app.json"), config);
        ProcessOptions o;
        o.argv = {QAVTOR_BINARY, "-c", dir.File("conf/app.json")};
        o.stdout_path = out;
        o.stderr_path = err;
        o.env = std::move(env);
        proc = testsupport::Process(o);
        if (hold) {
            EXPECT_TRUE(WaitForBlockedSignals(proc.Pid(), 5s));
            proc.Signal(SIGSTOP);
        }
    }
    void Release() { proc.Signal(SIGCONT); }
    std::string Out() const { return testsupport::ReadFile(out); }
    std::string Err() const { return testsupport::ReadFile(err); }
};

// The names of the signals the process logged, in the order of their lines.
std::vector<std::string> LoggedSignals(const std::string& out) {
    const std::string head = "接收到信号[";
    std::vector<std::string> names;
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        const size_t from = at + head.size();
        names.push_back(out.substr(from, out.find(']', from) - from));
    }
    return names;
}

// Signals that arrive during start-up or the report wait until Init is done; one waits, and a
// later one is dropped, unless it ends the process and the waiting one is a hangup: then it
// joins the hangup, and both are handled in turn. The start message goes to standard error
// before the Log section applies; later lines follow the Log section (standard output here).
TEST_F(QavtorStack, SignalsDuringStartUpWaitForInit) {
    struct Case {
        std::vector<int> sent;            // in this order, 100 ms apart
        bool at_start;                    // while the process is held before its report, else during the report
        std::vector<std::string> logged;  // the signals the wait loop takes, in order
    };
    const std::vector<Case> cases = {
        {{SIGHUP}, true, {"hangup"}},
        {{SIGHUP, SIGTERM}, false, {"hangup", "terminated"}},          // the stop joins the waiting hangup
        {{SIGHUP, SIGHUP, SIGTERM}, false, {"hangup", "terminated"}},  // the second hangup is dropped
        {{SIGTERM, SIGHUP}, false, {"terminated"}},                    // the hangup is dropped
        {{SIGTERM, SIGINT}, false, {"terminated"}},                    // a second stop is dropped
    };
    Value over = {{"RunMode", "debug"}, {"PrintConfig", true}, {"Log", {{"Level", 4}, {"Output", "stdout"}}}};
    for (const auto& c : cases) {
        std::string sent;
        for (int sig : c.sent) sent += std::string(sent.empty() ? "" : " then ") + ::strsignal(sig);
        SCOPED_TRACE(sent);
        Started s(stack_->Config(over), true);
        auto send = [&] {
            for (int sig : c.sent) {
                s.proc.Signal(sig);
                std::this_thread::sleep_for(100ms);
            }
        };
        if (c.at_start) {
            send();
            EXPECT_EQ(s.Out().find("接收到信号"), std::string::npos) << "nothing handled before Init";
            s.Release();
        } else {
            s.Release();
            // The wells are listed before the store is read and the rows are sent, which is
            // followed by a pause of a second.
            ASSERT_TRUE(WaitForText(s.out, "的采油井总数", 20s)) << s.Err() << s.Out();
            send();
        }

        std::vector<std::string> logged = c.logged;
        ASSERT_TRUE(WaitForText(s.out, "接收到信号[" + logged.back() + "]", 20s)) << s.Err() << s.Out();
        std::string err = s.Err();
        EXPECT_NE(
            err.find("服务启动，运行模式：debug，版本号：" QAVTOR_VERSION "，进程号：" + std::to_string(s.proc.Pid())),
            std::string::npos)
            << err;
        if (logged.back() == "hangup") {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(s.proc.Running()) << "hangup is only logged";
            s.proc.Signal(SIGTERM);
            logged.push_back("terminated");
        }
        EXPECT_EQ(s.proc.Wait(20s), 0);
        std::string out = s.Out();
        EXPECT_NE(out.find("\"Password\": \"******\""), std::string::npos) << out;
        EXPECT_EQ(out.find("\"secret\""), std::string::npos) << out;
        EXPECT_EQ(LoggedSignals(out), logged) << out;
        // The report ran during start-up, before any signal was handled; the exit comes last.
        EXPECT_LT(out.find("批量插入日报数据成功"), out.find("接收到信号")) << out;
        EXPECT_NE(out.find("服务退出", out.rfind("接收到信号")), std::string::npos) << out;
    }
}

TEST_F(QavtorStack, InterruptAndQuitEndWithStatusZero) {
    for (auto [sig, name] : {std::pair{SIGINT, "interrupt"}, std::pair{SIGQUIT, "quit"}}) {
        SCOPED_TRACE(name);
        Started s(stack_->Config({{"Log", {{"Level", 4}, {"Output", "stdout"}}}}), false);
        ASSERT_TRUE(WaitForText(s.out, "生产时间总数", 20s)) << s.Err();
        s.proc.Signal(sig);
        EXPECT_EQ(s.proc.Wait(20s), 0);
        std::string out = s.Out();
        EXPECT_NE(out.find(std::string("接收到信号[") + name + "]"), std::string::npos) << out;
        EXPECT_NE(out.find("服务退出"), std::string::npos) << out;
    }
}

// The whole job: every project's rows land, the process waits, and SIGTERM ends it with 0.
TEST_F(QavtorStack, DailyReportEndToEnd) {
    std::filesystem::remove(stack_->OracleFile());
    Started s(stack_->Config(), false);
    ASSERT_TRUE(WaitForText(s.err, "项目数:2", 20s)) << s.Err();
    // Two projects, each with one group; wait for both statements.
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        std::string e = s.Err();
        size_t first = e.find("批量插入日报数据成功");
        if (first != std::string::npos && e.find("批量插入日报数据成功", first + 1) != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1500ms);  // past the pause that follows each statement
    EXPECT_TRUE(s.proc.Running());

    auto rows = stack_->ReportRows();
    using R = std::vector<std::optional<std::string>>;
    std::vector<R> got;
    for (const auto& r : rows) got.push_back({r[2], r[3], r[4], r[5], r[6]});
    const std::optional<std::string> null;
    // p1 has w1, w2 and w3 (no data); p2 has w1 again.
    const std::vector<R> want = {
        {"w1", "3.5", "20.25", "0.5", "A"},
        {"w1", "3.5", "20.25", "0.5", "A"},
        {"w2", null, null, "0.16666666666666666", "B"},
    };
    EXPECT_EQ(got, want);
    std::string out = s.Out();
    EXPECT_NE(out.find("PING DATABASE oracle"), std::string::npos) << out;
    EXPECT_NE(out.find("获取回压、油温sql: SELECT MEAN(YW) AS YW,MEAN(YY) AS HY FROM \"default_wellmodel\""),
              std::string::npos);

    s.proc.Signal(SIGTERM);
    EXPECT_EQ(s.proc.Wait(20s), 0);
    std::string err = s.Err();
    EXPECT_NE(err.find("接收到信号[terminated]"), std::string::npos) << err;
    EXPECT_NE(err.find("服务退出"), std::string::npos) << err;
}

// With a web proxy in the environment, the MQTT broker is still reached directly: start-up
// passes the queue, and nothing reaches the proxy, the broker login least of all. (The
// no_proxy list keeps the HTTP clients, which honour it, from the proxy as well.)
TEST_F(QavtorStack, MqttBrokerIsReachedDirectlyWithAProxyInTheEnvironment) {
    std::atomic<long> bytes{0};
    testsupport::LoopbackServer proxy([&](int fd) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += n;
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.Port());
    const Value mqtt = {{"Host", "127.0.0.1"},
                        {"Port", stack_->Mosquitto().Port()},
                        {"Username", "mq-user"},
                        {"Password", "MQSECRETPW"}};
    Started s(stack_->Config({{"MQTT", mqtt}}), false,
              {{"http_proxy", url},
               {"HTTP_PROXY", url},
               {"https_proxy", url},
               {"no_proxy", "127.0.0.1,localhost"},
               {"NO_PROXY", "127.0.0.1,localhost"}});
    ASSERT_TRUE(WaitForText(s.err, "项目数:2", 30s)) << s.Err();
    s.proc.Signal(SIGTERM);
    EXPECT_EQ(s.proc.Wait(20s), 0) << s.Err();
    EXPECT_EQ(proxy.Accepted(), 0);
    EXPECT_EQ(bytes, 0);
}

// The first line of a log that holds `text`; empty when none does.
std::string LineWith(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return {};
    const size_t start = log.rfind('\n', at);
    return log.substr(start == std::string::npos ? 0 : start + 1, log.find('\n', at) - (start + 1));
}

// The platform's answers send the project list and a project's node query to a local file and
// to a gopher target: neither is followed, nothing of the file shows, the other port receives
// nothing, and the lines name each refused redirect.
TEST_F(QavtorStack, RedirectsToOtherSchemesAreRefused) {
    testsupport::TempDir files;
    const std::string marker = "marker-of-a-local-file";
    testsupport::WriteFile(files.File("secret.txt"), marker + "\n");
    testsupport::ListeningPort target;
    const std::string file = "file://" + files.File("secret.txt");
    const std::string gopher = "gopher://" + target.Addr() + "/_SET%20x%201%0D%0A";
    // The refused project list leaves the project "default", whose nodes need its own token.
    struct Forget {
        ~Forget() { stack_->Redis().Command({"HDEL", "authToken", "default"}); }
    } forget;
    stack_->Redis().Command(
        {"HSET", "authToken", "default", R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"td"})"});
    struct Case {
        int list_status;
        std::string list_to, list_scheme;
        int node_status;
        std::string node_to, node_scheme;
    };
    const std::vector<Case> cases = {
        {302, file, "file", 301, gopher, "gopher"},
        {307, gopher, "gopher", 302, file, "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list_to);
        const Value redirect_nodes = {{"status", c.node_status}, {"headers", {{"Location", c.node_to}}}};
        testsupport::FakePlatform platform(Value{{"tokens", {{"baseToken", "t0"}, {"default", "td"}}},
                                                 {"projectStatus", c.list_status},
                                                 {"projectHeaders", {{"Location", c.list_to}}},
                                                 {"nodeAnswers", {{"default", redirect_nodes}}}});
        ASSERT_GT(platform.Start(), 0);
        Started s(stack_->Config({{"API", {{"Host", platform.Host()}}}}), false);
        ASSERT_TRUE(WaitForText(s.err, "项目[default]启动失败", 30s)) << s.Err();
        s.proc.Signal(SIGTERM);
        EXPECT_EQ(s.proc.Wait(20s), 0);

        const std::string out = s.Out(), err = s.Err();
        EXPECT_EQ(out.find(marker), std::string::npos) << out;
        EXPECT_EQ(err.find(marker), std::string::npos) << err;
        const std::string refused = "refused redirect: {} to scheme {} (only http and https are followed)";
        const std::string list = LineWith(err, "查询项目状态 [500] 错误: ");
        EXPECT_NE(list.find(fmt::format(fmt::runtime(refused), c.list_status, c.list_scheme) + ", 进入默认项目"),
                  std::string::npos)
            << err;
        const std::string project = LineWith(err, "项目[default]启动失败:根据采油井modelId获取采油井列表失败，");
        EXPECT_NE(project.find(fmt::format(fmt::runtime(refused), c.node_status, c.node_scheme)), std::string::npos)
            << err;
        EXPECT_EQ(target.Received(), std::nullopt);
    }
}

// A node list that never ends is read up to the platform bound of 256 MiB and no further: the
// project fails naming the bound, and qavtor's peak memory stays near the bound.
TEST_F(QavtorStack, EndlessPlatformAnswerEndsAtTheBound) {
    constexpr size_t kBound = size_t{256} << 20;
    testsupport::FakePlatform platform(Value{{"tokens", {{"baseToken", "t0"}, {"p1", "t1"}}},
                                             {"projects", Value::array({{{"id", "p1"}}})},
                                             {"nodeAnswers", {{"p1", {{"endless", true}}}}}});
    ASSERT_GT(platform.Start(), 0);
    Started s(stack_->Config({{"API", {{"Host", platform.Host()}}}}), false);
    ASSERT_TRUE(WaitForText(s.err, "项目[p1]启动失败", 60s)) << s.Err();
    const size_t peak = testsupport::PeakRssOf(s.proc.Pid());
    s.proc.Signal(SIGTERM);
    EXPECT_EQ(s.proc.Wait(20s), 0);

    const std::string line = LineWith(s.Err(), "项目[p1]启动失败:根据采油井modelId获取采油井列表失败，");
    const bool bounded =
        line.find("the answer's body is larger than 268435456 bytes (256 MiB), the most that is read") !=
        std::string::npos;
    if (kThreadSanitizer) {
        // Instrumented, the read may be too slow to reach the bound before the request's time-out,
        // which then ends it; and the sanitizer's shadow memory makes the peak no figure of ours.
        EXPECT_TRUE(bounded || line.find("Operation timed out after") != std::string::npos) << line;
        return;
    }
    EXPECT_TRUE(bounded) << line;
    EXPECT_GE(peak, kBound) << "the body was read up to the bound";
    EXPECT_LT(peak, kBound * 3 / 2) << "peak resident memory " << (peak >> 20) << " MiB";
}

// How often `text` occurs in `log`.
size_t Occurrences(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

// The database drops every open connection once, right after the first commit, as a restart
// does: the groups on connections that died idle or inside their transaction run once more on
// new connections, and every row lands once. And when the answer to the first commit is lost
// after the commit landed, that group is reported failed and not sent again: its rows are
// stored once as well.
TEST_F(QavtorStack, OracleConnectionsDroppedAfterTheFirstCommit) {
    // Two projects of 450 wells, one record each: per project three groups (200, 200 and 50
    // wells) in five statements of at most 142 rows.
    constexpr int kWells = 450;
    constexpr size_t kGroups = 6, kStatements = 10;
    Value fixture = {{"tokens", {{"baseToken", "t0"}, {"p1", "t1"}, {"p2", "t2"}}},
                     {"projects", Value::array({{{"id", "p1"}}, {{"id", "p2"}}})},
                     {"nodes", Value::object()}};
    const auto w = app::bll::ReportWindow(std::chrono::system_clock::now());
    std::string points;
    for (const std::string project : {"p1", "p2"}) {
        Value nodes = Value::array();
        for (int i = 0; i < kWells; ++i) {
            std::string id = "drop-" + project + "-" + std::to_string(i);
            nodes.push_back({{"id", id}, {"name", id}, {"model", {{"id", ServiceStack::kWellModel}}}});
            points += testsupport::ReportPoint(id, "R", "YY=1,YW=2,IA=3", w.start_ns);
        }
        fixture["nodes"][project] = nodes;
    }
    stack_->WritePoints(points);
    testsupport::FakePlatform platform(fixture);
    ASSERT_GT(platform.Start(), 0);

    struct Case {
        std::string word;
        size_t failed_groups;
    };
    for (const Case& c : {Case{"drop-after-commit", 0}, Case{"lose-commit-answer", 1}}) {
        SCOPED_TRACE(c.word);
        std::filesystem::remove(stack_->OracleFile());
        testsupport::TempDir dir;
        const std::string control = dir.File("control");
        testsupport::WriteFile(control, c.word + "\n");
        Started s(stack_->Config({{"API", {{"Host", platform.Host()}}}}), false,
                  {{"QAVTOR_ODBC_STUB_CONTROL", control}});
        auto groups_done = [&] {
            std::string err = s.Err();
            return Occurrences(err, "批量插入日报数据成功") + Occurrences(err, "批量插入日报数据错误");
        };
        auto end = std::chrono::steady_clock::now() + 60s;
        while (groups_done() < kGroups && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(1500ms);  // past the last pause
        s.proc.Signal(SIGTERM);
        EXPECT_EQ(s.proc.Wait(20s), 0);

        const std::string err = s.Err();
        EXPECT_FALSE(std::filesystem::exists(control)) << "the stand-in did as it was told";
        EXPECT_EQ(Occurrences(err, "批量插入日报数据错误"), c.failed_groups) << err;
        EXPECT_EQ(Occurrences(err, "批量插入日报数据成功"), kGroups - c.failed_groups) << err;
        if (c.failed_groups > 0) {
            EXPECT_NE(LineWith(err, "批量插入日报数据错误").find("08S01"), std::string::npos) << err;
            EXPECT_EQ(Occurrences(s.Out(), "[SQL] INSERT ALL"), kStatements) << "no statement was sent again";
        }
        std::set<std::string> ids, wells;
        size_t rows = 0;
        for (const auto& r : stack_->ReportRows()) {
            if (r[2].value_or("").rfind("drop-", 0) != 0) continue;
            ++rows;
            ids.insert(r[0].value_or(""));
            wells.insert(*r[2]);
        }
        EXPECT_EQ(rows, size_t{2 * kWells});
        EXPECT_EQ(wells.size(), size_t{2 * kWells}) << "no row landed twice";
        EXPECT_EQ(ids.size(), rows);
    }
}

// A start-up failure is logged at error level and the process ends with status 1, also when
// the log level hides the error line.
TEST_F(QavtorStack, StartUpFailuresEndWithTheErrorAndStatusOne) {
    testsupport::FakePlatform refusing(Value{{"projectStatus", 401}, {"projectBody", "token refused"}});
    ASSERT_GT(refusing.Start(), 0);
    testsupport::ClosedPort closed;
    const Value unreachable_redis = {{"Redis", {{"Addrs", Value::array({closed.Addr()})}}}};
    struct Case {
        std::string name;
        Value over;
        std::string error;  // empty: the log level hides it
        std::map<std::string, std::string> env = {};
    };
    const std::vector<Case> cases = {
        {"logger",
         {{"Log", {{"Output", "file"}, {"OutputFile", "x.log"}, {"MaxAge", 10}, {"RotationCount", 3}}}},
         "options MaxAge and RotationCount cannot be both set"},
        {"redis", unreachable_redis, "Redis客户端Ping错误: "},
        {"mqtt", {{"MQTT", {{"Port", closed.Port()}}}}, "创建MQTT客户端错误: "},
        {"mongo",
         {{"Mongo",
           {{"Addr", "mongodb://127.0.0.1:" + std::to_string(closed.Port()) +
                         "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300"}}}},
         "Mongo客户端Ping错误: "},
        {"oracle", {{"Oracle", {{"Database", ""}}}}, "dbname is empty"},
        {"oracle login",
         {{"Oracle", {{"Password", "wrong"}}}},
         "28000: [stand-in driver] login refused: PWD does not match",
         {{"QAVTOR_ODBC_STUB_EXPECT_PWD", "secret"}}},
        {"tsdb",
         {{"TSDB", {{"Influx", {{"Addr", "http://127.0.0.1:" + std::to_string(closed.Port())}}}}}},
         "Influx客户端Ping错误"},
        {"projects", {{"API", {{"Host", refusing.Host()}}}}, "查询项目状态 [401] 错误: token refused"},
        {"redis at the default level", unreachable_redis, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value over = c.over;
        over["Log"]["Level"] = c.error.empty() ? 0 : 5;
        Started s(stack_->Config(over), false, c.env);
        auto st = s.proc.Wait(30s);
        ASSERT_TRUE(st.has_value()) << s.Err();
        EXPECT_EQ(*st, 1);
        std::string err = s.Err();
        if (c.error.empty()) {
            EXPECT_EQ(err.find("level=error"), std::string::npos) << err;
        } else {
            EXPECT_TRUE(std::regex_search(
                err, std::regex("level=error msg=\"" +
                                std::regex_replace(c.error, std::regex(R"([\[\]\(\)\.\*\+\?])"), R"(\$&)"))))
                << err;
        }
        EXPECT_EQ(err.find("服务退出"), std::string::npos) << err;
    }
}

}  // namespace
