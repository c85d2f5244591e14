// The report job against real Redis and InfluxDB servers, the platform stand-in and the
// Oracle engine over the stand-in ODBC driver.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "internal/app/bll/b_qavtor.h"
#include "internal/app/config/config.h"
#include "internal/app/oracle.h"
#include "service/api/client.h"
#include "service/init/redisdb/client.h"
#include "service/init/tsdb/new_tsdb.h"
#include "service/logger/logger.h"
#include "testing/support/process.h"
#include "testing/support/service_stack.h"

namespace app::bll {
namespace {

using service::json::Value;
using testsupport::ReportPoint;
using testsupport::ServiceStack;

// Collects log lines.
class LogCapture : public service::logger::Writer {
  public:
    service::Error Write(std::string_view line) override {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(line);
        return {};
    }
    std::vector<std::string> Matching(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

Value Nodes(const std::string& prefix, int n) {
    Value nodes = Value::array();
    for (int i = 0; i < n; ++i) {
        nodes.push_back({{"id", prefix + std::to_string(i)},
                         {"name", fmt::format("well {}", i)},
                         {"uid", fmt::format("u{}", i)},
                         {"model", {{"id", ServiceStack::kWellModel}, {"name", "well"}}},
                         {"custom", Value::object()}});
    }
    return nodes;
}

// Tokens of the listed projects, and of kManyProjects more named p0, p1, ...
constexpr int kManyProjects = 20;
Value Tokens() {
    Value tokens = {{"baseToken", "t0"}, {"rows", "t1"}, {"n1", "t2"},   {"n200", "t3"},
                    {"n201", "t4"},      {"n450", "t5"}, {"f450", "t7"}, {"empty", "t6"}};
    for (int i = 0; i < kManyProjects; ++i) tokens[fmt::format("p{}", i)] = fmt::format("tp{}", i);
    return tokens;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Target columns an echoed statement names: the report's columns per INTO clause.
size_t TargetColumns(const std::string& statement) { return Count(statement, " INTO ") * kReportColumns.size(); }

// The nodes of the projects of the suite's fixture.
Value FixtureNodes() {
    Value rows_nodes = Value::array();
    for (const char* id : {"w1", "w2", "w3", "w4"}) {
        rows_nodes.push_back(
            {{"id", id}, {"name", id}, {"uid", id}, {"model", {{"id", ServiceStack::kWellModel}, {"name", "well"}}}});
    }
    // A node of another model is not asked for.
    rows_nodes.push_back({{"id", "x1"}, {"model", {{"id", "other"}}}});
    return {{"rows", rows_nodes},      {"n1", Nodes("a", 1)},     {"n200", Nodes("b", 200)}, {"n201", Nodes("c", 201)},
            {"n450", Nodes("d", 450)}, {"f450", Nodes("f", 450)}, {"empty", Value::array()}};
}

// The rows the project "rows" makes: JH, YY, JKWD, SCSJ, ZCSX.
using Stripped = std::vector<std::optional<std::string>>;
const std::vector<Stripped> kRowsOfProjectRows = {
    {"w1", "3.5", "20", "0.5", "A"},
    {"w1", "1", std::nullopt, "0.16666666666666666", "B"},
    {"w2", std::nullopt, std::nullopt, "1", "C"},
    {"w4", "2", std::nullopt, "0.16666666666666666", "D"},
};

// The suite's store, counting the statements it is asked. It can hold each statement a while
// before it runs, so that other tasks ask for it meanwhile, and refuse the mean statement.
class CountingStore : public service::tsdb::TSDB {
  public:
    explicit CountingStore(std::shared_ptr<service::tsdb::TSDB> inner) : inner_(std::move(inner)) {}
    std::chrono::milliseconds hold{0};
    bool refuse_means = false;

    std::map<std::string, int> Asked() {
        std::lock_guard<std::mutex> lock(mu_);
        return asked_;
    }
    service::Result<std::vector<service::tsdb::QueryResult>> Query(const service::Context& ctx,
                                                                   const std::string& database,
                                                                   const std::string& query) override {
        if (service::Error e = Ask(query)) return {{}, e};
        return inner_->Query(ctx, database, query);
    }
    service::Error QueryEach(const service::Context& ctx, const std::string& database, const std::string& query,
                             service::tsdb::SeriesVisitor& visit) override {
        if (service::Error e = Ask(query)) return e;
        return inner_->QueryEach(ctx, database, query, visit);
    }
    service::Result<std::vector<service::tsdb::QueryResult>> QueryFilter(const service::Context& ctx,
                                                                         const std::string& database,
                                                                         const service::tsdb::Filter& query) override {
        return inner_->QueryFilter(ctx, database, query);
    }
    service::Error Write(const service::Context& ctx, const std::string& database,
                         const std::vector<service::tsdb::Row>& rows) override {
        return inner_->Write(ctx, database, rows);
    }

  private:
    service::Error Ask(const std::string& query) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++asked_[query];
        }
        std::this_thread::sleep_for(hold);
        if (refuse_means && query.rfind("SELECT MEAN", 0) == 0) return service::errors::New("refused");
        return {};
    }
    std::shared_ptr<service::tsdb::TSDB> inner_;
    std::mutex mu_;
    std::map<std::string, int> asked_;
};

// What a call writes to standard output (file descriptor 1).
std::string StdoutOf(const std::function<void()>& call) {
    testsupport::TempDir dir;
    const std::string path = dir.File("stdout");
    std::fflush(stdout);
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = ::dup(1);
    if (file < 0 || saved < 0 || ::dup2(file, 1) < 0) {
        ADD_FAILURE() << "standard output cannot be redirected";
        call();
    } else {
        call();
        std::fflush(stdout);
        ::dup2(saved, 1);
    }
    if (saved >= 0) ::close(saved);
    if (file >= 0) ::close(file);
    return testsupport::ReadFile(path);
}

class ReportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Value fixture = {
            {"tokens", Tokens()},
            {"projects", Value::array({{{"id", "rows"}, {"name", "Rows"}}})},
            {"nodes", FixtureNodes()},
        };
        stack_ = new ServiceStack(fixture);
        stack_->StoreTokens();
        config::C = config::Config{};
        auto tree = stack_->ConfigTree();
        ASSERT_FALSE(service::json::Decode(tree, config::C));

        window_ = ReportWindow(std::chrono::system_clock::now());
        const int64_t bucket = 600LL * 1'000'000'000LL;
        auto at = [&](int k) { return window_.start_ns + k * bucket + 30'000'000'000LL; };
        std::string lines;
        // w1/A: three production buckets, means 3.5 and 20.
        for (int k = 0; k < 3; ++k) lines += ReportPoint("w1", "A", "YY=3.5,YW=20,IA=2", at(k));
        // w1/B: one production bucket, no oil temperature.
        lines += ReportPoint("w1", "B", "YY=1,IA=5", at(10));
        // w2/C: production only, six buckets.
        for (int k = 0; k < 6; ++k) lines += ReportPoint("w2", "C", "IA=2", at(20 + k));
        // w3: only outside the window.
        lines += ReportPoint("w3", "A", "YY=9,YW=9,IA=9", window_.start_ns - 3600LL * 1'000'000'000LL);
        // w4/D: maxima of exactly 1, 1.5 and 0: one bucket counts.
        lines += ReportPoint("w4", "D", "YY=2,IA=1", at(30));
        lines += ReportPoint("w4", "D", "YY=2,IA=1.5", at(31));
        lines += ReportPoint("w4", "D", "YY=2,IA=0", at(32));
        // The wells of the group tests: one record each with one production bucket.
        for (const auto& [prefix, n] : {std::pair{"a", 1}, {"b", 200}, {"c", 201}, {"d", 450}, {"f", 450}}) {
            for (int i = 0; i < n; ++i) lines += ReportPoint(prefix + std::to_string(i), "R", "YY=1,YW=2,IA=3", at(40));
        }
        stack_->WritePoints(lines);
    }
    static void TearDownTestSuite() {
        delete stack_;
        stack_ = nullptr;
    }

    void SetUp() override {
        capture_ = std::make_shared<LogCapture>();
        service::logger::SetOutput(capture_);
        service::logger::SetLevel(5);

        auto redis = service::redisdb::NewRedisDB(config::C.Redis);
        ASSERT_FALSE(redis.err) << redis.err.Text();
        redis_cleanup_ = redis.cleanup;
        job_.RedisDB = redis.value;
        job_.APIClient = service::api::NewClient(redis.value, config::C.API);
        auto store = service::tsdb::NewTSDB(config::C.TSDB);
        ASSERT_FALSE(store.err) << store.err.Text();
        store_cleanup_ = store.cleanup;
        job_.TSDBClient = store.value;
        OpenOracle();
        job_.pause = [this] {
            ++pauses_;
            return std::chrono::steady_clock::duration::zero();
        };
    }
    void TearDown() override {
        if (oracle_cleanup_) oracle_cleanup_();
        if (store_cleanup_) store_cleanup_();
        if (redis_cleanup_) redis_cleanup_();
        service::logger::SetOutput(service::logger::Stderr());
    }
    void OpenOracle() {
        if (oracle_cleanup_) oracle_cleanup_();
        auto oracle = InitOracle(config::C.Oracle, [this](std::string_view line) {
            std::lock_guard<std::mutex> lock(echo_mu_);
            echo_.emplace_back(line);
        });
        ASSERT_FALSE(oracle.err) << oracle.err.Text();
        oracle_cleanup_ = oracle.cleanup;
        job_.Mysql = oracle.value;
    }
    // A platform that lists the given projects, with the suite's tokens and nodes (or `nodes`).
    void ListProjects(const std::vector<std::string>& ids, const Value& nodes = FixtureNodes()) {
        Value projects = Value::array();
        for (const auto& id : ids) projects.push_back({{"id", id}, {"name", id}});
        platform_ = std::make_unique<testsupport::FakePlatform>(
            Value{{"tokens", Tokens()}, {"projects", projects}, {"nodes", nodes}});
        ASSERT_GT(platform_->Start(), 0);
        service::api::Config api = config::C.API;
        api.Host = platform_->Host();
        job_.APIClient = service::api::NewClient(job_.RedisDB, api);
    }
    std::shared_ptr<CountingStore> CountStatements() {
        auto counting = std::make_shared<CountingStore>(job_.TSDBClient);
        job_.TSDBClient = counting;
        return counting;
    }
    std::set<std::string> RowIDs() {
        std::set<std::string> ids;
        for (auto& r : stack_->ReportRows())
            if (r[0]) ids.insert(*r[0]);
        return ids;
    }
    std::vector<std::string> Statements() {
        std::lock_guard<std::mutex> lock(echo_mu_);
        std::vector<std::string> out;
        for (const auto& l : echo_)
            if (l.find("INSERT ALL") != std::string::npos) out.push_back(l);
        return out;
    }
    size_t RowsOf(const std::string& prefix) {
        size_t n = 0;
        for (const auto& r : stack_->ReportRows())
            if (r[2] && r[2]->rfind(prefix, 0) == 0) ++n;
        return n;
    }

    static ServiceStack* stack_;
    static Window window_;
    ServiceMeasure job_;
    std::shared_ptr<LogCapture> capture_;
    std::function<void()> redis_cleanup_, store_cleanup_, oracle_cleanup_;
    std::unique_ptr<testsupport::FakePlatform> platform_;
    std::mutex echo_mu_;
    std::vector<std::string> echo_;
    std::atomic<int> pauses_{0};  // counted by the tasks of Start at once
};

ServiceStack* ReportTest::stack_ = nullptr;
Window ReportTest::window_;

TEST_F(ReportTest, RowsOfEveryWellAndRecordLandWithNullsAndHours) {
    ASSERT_FALSE(job_.addProject("rows"));
    std::vector<ServiceStack::Row> rows;
    for (auto& r : stack_->ReportRows())
        if (r[2] && r[2]->size() == 2 && (*r[2])[0] == 'w') rows.push_back(r);
    using R = Stripped;
    const std::vector<R>& expected = kRowsOfProjectRows;
    ASSERT_EQ(rows.size(), expected.size());
    const std::string today = LocalDate(std::chrono::system_clock::now());
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(rows[i][0] && std::regex_match(*rows[i][0], uuid));
        ASSERT_TRUE(rows[i][1]);
        EXPECT_EQ(rows[i][1]->substr(0, 10), today);
        EXPECT_EQ((R{rows[i][2], rows[i][3], rows[i][4], rows[i][5], rows[i][6]}), expected[i]);
    }
    // One statement for the project's one group, with seven bound values per row.
    auto statements = Statements();
    ASSERT_EQ(statements.size(), 1u);
    EXPECT_NE(statements[0].find("INSERT ALL INTO \"PELDORA\".\"QAVTOR\" (\"ID\",\"RQ\",\"JH\",\"YY\",\"JKWD\","
                                 "\"SCSJ\",\"ZCSX\") VALUES (:1,TO_DATE(:2, 'YYYY-MM-DD'),:3,:4,:5,:6,:7) INTO"),
              std::string::npos)
        << statements[0];
    EXPECT_NE(statements[0].find("SELECT 1 FROM DUAL"), std::string::npos);
    EXPECT_EQ(capture_->Matching("批量插入日报数据成功：3").size(), 1u);  // the fifth node closes the group
    EXPECT_EQ(pauses_.load(), 1);
    EXPECT_EQ(capture_->Matching("项目[rows]的采油井总数:4").size(), 1u);
    EXPECT_EQ(capture_->Matching("回压、油温总数：").size(), 1u);
}

TEST_F(ReportTest, NodeQueryReachesThePlatformWithSortedKeys) {
    auto [wells, err] = job_.findNodesByModelId(config::C.WellModelId, "rows");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(wells.size(), 4u);
    std::vector<std::string> queries;
    for (const auto& r : stack_->Platform().Requests()) {
        if (r.path == "/core/node" && r.project == "rows") queries.push_back(r.query);
    }
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries.back(), std::string(R"({"filter":{"modelId":")") + ServiceStack::kWellModel +
                                  R"("},"project":{"department":1,"measure":1},"withCount":true})");
}

// Groups of 200 wells, each sent as statements of at most 142 rows (Oracle refuses more than
// 999 target columns in one) inside one transaction.
TEST_F(ReportTest, GroupsOfTwoHundredWells) {
    struct Case {
        std::string project, prefix;
        std::vector<std::string> positions;
        int pauses;
        size_t statements;
    };
    const std::vector<Case> cases = {
        {"n1", "a", {"0"}, 1, 1},
        {"n200", "b", {"199"}, 2, 2},
        {"n201", "c", {"199", "200"}, 2, 3},
        {"n450", "d", {"199", "399", "449"}, 3, 5},
        {"empty", "none", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project);
        capture_->Clear();
        {
            std::lock_guard<std::mutex> lock(echo_mu_);
            echo_.clear();
        }
        pauses_ = 0;
        ASSERT_FALSE(job_.addProject(c.project));
        auto ok = capture_->Matching("批量插入日报数据成功：");
        ASSERT_EQ(ok.size(), c.positions.size());
        for (size_t i = 0; i < ok.size(); ++i) {
            EXPECT_NE(ok[i].find("批量插入日报数据成功：" + c.positions[i] + "\""), std::string::npos) << ok[i];
        }
        auto statements = Statements();
        EXPECT_EQ(statements.size(), c.statements);
        for (const auto& st : statements) EXPECT_LE(TargetColumns(st), 999u) << st.substr(0, 200);
        EXPECT_EQ(pauses_.load(), c.pauses);
        EXPECT_TRUE(capture_->Matching("批量插入日报数据错误").empty());
    }
    EXPECT_EQ(RowsOf("d"), 450u);
    EXPECT_EQ(RowsOf("c"), 201u);
    EXPECT_EQ(RowsOf("b"), 200u);
}

// The second statement of the first group is refused: the group's first statement is rolled
// back with it, and the next groups land.
TEST_F(ReportTest, AFailingStatementLeavesNothingOfItsGroup) {
    setenv("QAVTOR_ODBC_STUB_REFUSE", "f150", 1);  // well f150 is row 151 of the first group
    OpenOracle();
    unsetenv("QAVTOR_ODBC_STUB_REFUSE");
    ASSERT_FALSE(job_.addProject("f450"));

    auto failed = capture_->Matching("批量插入日报数据错误：");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("statement refused: it binds \\\"f150\\\""), std::string::npos) << failed[0];
    auto ok = capture_->Matching("批量插入日报数据成功：");
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_NE(ok[0].find("成功：399\""), std::string::npos) << ok[0];
    EXPECT_NE(ok[1].find("成功：449\""), std::string::npos) << ok[1];
    EXPECT_EQ(Statements().size(), 5u);  // the refused statement is echoed too
    EXPECT_EQ(pauses_.load(), 3);

    std::set<int> landed;
    for (const auto& r : stack_->ReportRows())
        if (r[2] && r[2]->rfind("f", 0) == 0) landed.insert(std::stoi(r[2]->substr(1)));
    ASSERT_EQ(landed.size(), 250u);
    EXPECT_EQ(*landed.begin(), 200);
    EXPECT_EQ(*landed.rbegin(), 449);
}

TEST_F(ReportTest, FailedInsertIsLoggedAndTheTaskGoesOn) {
    setenv("QAVTOR_ODBC_STUB_FAIL", "statement", 1);
    OpenOracle();
    unsetenv("QAVTOR_ODBC_STUB_FAIL");
    EXPECT_FALSE(job_.addProject("n201"));
    auto failed = capture_->Matching("批量插入日报数据错误：");
    EXPECT_EQ(failed.size(), 2u);
    EXPECT_EQ(pauses_.load(), 2);
}

// A run across midnight: the first clock reading of the project gives both queries their
// window and every row its date, however the clock moves on.
TEST_F(ReportTest, OneClockReadingDatesTheRowsAndSetsTheWindow) {
    using namespace std::chrono_literals;
    // A second before midnight of the day whose window holds the points (08:00 plus 16 hours).
    const auto before = std::chrono::system_clock::time_point(std::chrono::nanoseconds(window_.end_ns)) + 16h - 1s;
    ASSERT_NE(LocalDate(before), LocalDate(before + 2s));
    int readings = 0;
    job_.now = [&] { return ++readings == 1 ? before : before + 2s; };

    std::set<std::string> earlier;
    for (auto& r : stack_->ReportRows())
        if (r[0]) earlier.insert(*r[0]);
    ASSERT_FALSE(job_.addProject("rows"));
    std::vector<ServiceStack::Row> rows;
    for (auto& r : stack_->ReportRows())
        if (r[0] && !earlier.count(*r[0]) && r[2] && r[2]->size() == 2 && (*r[2])[0] == 'w') rows.push_back(r);
    ASSERT_EQ(rows.size(), 4u);  // w2/C has production hours only: its row needs the first window
    for (const auto& r : rows) {
        SCOPED_TRACE(*r[2]);
        ASSERT_TRUE(r[1] && r[5]);
        EXPECT_EQ(r[1]->substr(0, 10), LocalDate(before));
    }
    EXPECT_EQ(*rows[2][5], "1");  // w2/C: six buckets of the window
}

// Projects over the same wells: each statement runs once for the report, every task still
// writes both labels and logs both counts, and the rows are those of each project alone. A
// project whose node list fails asks for nothing.
TEST_F(ReportTest, ProjectsShareEachStatementOfTheReport) {
    const Window window = ReportWindow(std::chrono::system_clock::now());
    auto [means, means_err] = job_.findHYAndYW(window);
    auto [hours, hours_err] = job_.findSCSJ(window);
    ASSERT_FALSE(means_err || hours_err);
    auto counting = CountStatements();
    counting->hold = std::chrono::milliseconds(300);  // the other tasks ask while it runs
    ListProjects({"rows", "n1", "n200", "notoken"});
    const auto earlier = RowIDs();

    service::Error err;
    const std::string out = StdoutOf([&] { err = job_.Start(); });
    ASSERT_FALSE(err) << err.Text();
    const auto asked = counting->Asked();
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& [sql, n] : asked) EXPECT_EQ(n, 1) << sql;
    EXPECT_EQ(Count(out, "获取回压、油温sql: " + MeanStatement(config::C.WellModelId, window) + "\n"), 3u) << out;
    EXPECT_EQ(Count(out, "获取生产时间sql: " + ProductionStatement(config::C.WellModelId, window) + "\n"), 3u);
    EXPECT_EQ(capture_->Matching(fmt::format("回压、油温总数：{}\"", means.size())).size(), 3u);
    EXPECT_EQ(capture_->Matching(fmt::format("生产时间总数：{}\"", hours.size())).size(), 3u);
    EXPECT_EQ(capture_->Matching("项目[notoken]启动失败:根据采油井modelId获取采油井列表失败，redis: nil").size(), 1u);
    EXPECT_EQ(capture_->Matching("启动失败").size(), 1u);

    std::map<std::string, size_t> landed;
    std::vector<Stripped> rows;
    for (auto& r : stack_->ReportRows()) {
        if (!r[0] || earlier.count(*r[0]) || !r[2]) continue;
        ++landed[r[2]->substr(0, 1)];
        if ((*r[2])[0] == 'w') rows.push_back({r[2], r[3], r[4], r[5], r[6]});
    }
    EXPECT_EQ(landed, (std::map<std::string, size_t>{{"a", 1}, {"b", 200}, {"w", 4}}));
    EXPECT_EQ(rows, kRowsOfProjectRows);
}

// A shared statement that fails fails every task that asked for it, each with its own lines;
// nothing is inserted. Tasks whose windows differ (a report across midnight) each get the
// answers of their own statements.
TEST_F(ReportTest, SharedStatementsFailTogetherAndDifferByTheirText) {
    const auto store = job_.TSDBClient;
    auto counting = CountStatements();
    counting->hold = std::chrono::milliseconds(300);
    counting->refuse_means = true;
    ListProjects({"rows", "n1", "n200"});
    ASSERT_FALSE(job_.Start());
    auto asked = counting->Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.begin()->second, 1);
    EXPECT_EQ(capture_->Matching("\"获取回压、油温信息错误：influx数据库查询错误，refused\"").size(), 3u);
    for (const char* project : {"rows", "n1", "n200"}) {
        EXPECT_EQ(capture_
                      ->Matching(fmt::format("项目[{}]启动失败:获取回压、油温信息错误：influx数据库查询错误，refused",
                                             project))
                      .size(),
                  1u)
            << project;
    }
    EXPECT_TRUE(Statements().empty());
    EXPECT_EQ(pauses_.load(), 0);

    job_.TSDBClient = store;
    counting = CountStatements();
    std::atomic<int> readings{0};
    job_.now = [&] { return std::chrono::system_clock::now() + std::chrono::hours(24 * (readings++ % 2)); };
    ASSERT_FALSE(job_.Start());
    asked = counting->Asked();
    EXPECT_EQ(asked.size(), 4u);
    for (const auto& [sql, n] : asked) EXPECT_EQ(n, 1) << sql;
}

// Every project's task runs at once: their one-second pauses come side by side, and none
// holds a thread that another project needs.
TEST_F(ReportTest, ThePausesOfAllProjectsRunSideBySide) {
    constexpr auto kPause = std::chrono::seconds(3);
    std::vector<std::string> ids;
    Value nodes = Value::object();
    for (int i = 0; i < kManyProjects; ++i) {
        ids.push_back(fmt::format("p{}", i));
        nodes[ids.back()] = Nodes(fmt::format("p{}-w", i), 1);
    }
    ListProjects(ids, nodes);
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> began;
    job_.pause = [&] {
        std::lock_guard<std::mutex> lock(mu);
        began.push_back(std::chrono::steady_clock::now());
        return std::chrono::steady_clock::duration(kPause);
    };
    // A window a year ahead keeps the answers empty: one pause per project, no insert.
    job_.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 365); };
    ASSERT_FALSE(job_.Start());
    EXPECT_EQ(capture_->Matching("项目数:" + std::to_string(kManyProjects)).size(), 1u);
    EXPECT_TRUE(capture_->Matching("启动失败").empty());
    ASSERT_EQ(began.size(), size_t(kManyProjects));
    // Every pause began before the first one ended.
    auto [first, last] = std::minmax_element(began.begin(), began.end());
    EXPECT_LT(*last - *first, kPause);
}

TEST_F(ReportTest, ProjectListFallbacksAndRefusal) {
    // The listed project runs; a project without a token ends its task with the store's nil reply.
    ASSERT_FALSE(job_.Start());
    EXPECT_EQ(capture_->Matching("项目数:1").size(), 1u);
    EXPECT_EQ(capture_->Matching("项目[rows]的单井数据日报处理开始").size(), 1u);

    capture_->Clear();
    EXPECT_FALSE(job_.addProject("notoken").Ok());
    auto [wells, err] = job_.findNodesByModelId(config::C.WellModelId, "notoken");
    EXPECT_EQ(err.Text(), "redis: nil");

    auto [bad, bad_err] = job_.findNodesByModelId("a\"b", "rows");
    EXPECT_TRUE(bad_err);
    EXPECT_TRUE(job_.addProject("x").Text().rfind("根据采油井modelId获取采油井列表失败，", 0) == 0);

    // The project service answering 500 or not at all: the project "default"; any other
    // refusal ends the job before any task.
    struct Case {
        Value fixture;
        bool listening;
        std::string want_error;  // Start's error, or empty
        std::string want_info;   // the fallback line, or empty
    };
    const std::vector<Case> cases = {
        {{{"projectStatus", 500}, {"projectBody", " boom \n"}},
         true,
         "",
         "查询项目状态 [500] 错误: boom, 进入默认项目"},
        {{{"projectStatus", 401}, {"projectBody", "denied"}}, true, "查询项目状态 [401] 错误: denied", ""},
        {{{"projectStatus", 200}, {"projectBody", "[]"}}, true, "", ""},
        {Value::object(), false, "", "查询项目状态 [500] 错误: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture.dump());
        capture_->Clear();
        testsupport::FakePlatform platform(c.fixture);
        int port = platform.Start();
        if (!c.listening) platform.Stop();
        service::api::Config api = config::C.API;
        api.Host = "127.0.0.1:" + std::to_string(port);
        job_.APIClient = service::api::NewClient(job_.RedisDB, api);
        service::Error err = job_.Start();
        EXPECT_EQ(err.Text(), c.want_error);
        if (!c.want_info.empty()) {
            EXPECT_EQ(capture_->Matching(c.want_info).size(), 1u);
        }
        EXPECT_EQ(capture_->Matching("项目[default]的单井数据日报处理开始").size(), c.want_error.empty() ? 1u : 0u);
    }
}

}  // namespace
}  // namespace app::bll
