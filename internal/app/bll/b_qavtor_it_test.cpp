// The report job against real Redis and InfluxDB servers, the platform stand-in and the
// Oracle engine over the stand-in ODBC driver.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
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

// Target columns an echoed statement names: seven per INTO clause.
size_t TargetColumns(const std::string& statement) {
    size_t n = 0;
    for (size_t at = statement.find(" INTO "); at != std::string::npos; at = statement.find(" INTO ", at + 1)) n += 7;
    return n;
}

class ReportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Value rows_nodes = Value::array();
        for (const char* id : {"w1", "w2", "w3", "w4"}) {
            rows_nodes.push_back({{"id", id},
                                  {"name", id},
                                  {"uid", id},
                                  {"model", {{"id", ServiceStack::kWellModel}, {"name", "well"}}}});
        }
        // A node of another model is not asked for.
        rows_nodes.push_back({{"id", "x1"}, {"model", {{"id", "other"}}}});
        Value fixture = {
            {"tokens", Tokens()},
            {"projects", Value::array({{{"id", "rows"}, {"name", "Rows"}}})},
            {"nodes",
             {{"rows", rows_nodes},
              {"n1", Nodes("a", 1)},
              {"n200", Nodes("b", 200)},
              {"n201", Nodes("c", 201)},
              {"n450", Nodes("d", 450)},
              {"f450", Nodes("f", 450)},
              {"empty", Value::array()}}},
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
        job_.pause = [this] { ++pauses_; };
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
    std::mutex echo_mu_;
    std::vector<std::string> echo_;
    int pauses_ = 0;
};

ServiceStack* ReportTest::stack_ = nullptr;
Window ReportTest::window_;

TEST_F(ReportTest, RowsOfEveryWellAndRecordLandWithNullsAndHours) {
    ASSERT_FALSE(job_.addProject("rows"));
    std::vector<ServiceStack::Row> rows;
    for (auto& r : stack_->ReportRows())
        if (r[2] && r[2]->size() == 2 && (*r[2])[0] == 'w') rows.push_back(r);
    using R = std::vector<std::optional<std::string>>;
    const std::optional<std::string> null;
    const std::vector<R> expected = {
        {"w1", "3.5", "20", "0.5", "A"},
        {"w1", "1", null, "0.16666666666666666", "B"},
        {"w2", null, null, "1", "C"},
        {"w4", "2", null, "0.16666666666666666", "D"},
    };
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
    EXPECT_EQ(pauses_, 1);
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
        EXPECT_EQ(pauses_, c.pauses);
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
    EXPECT_EQ(pauses_, 3);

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
    EXPECT_EQ(pauses_, 2);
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

// Many projects: one task each, but only a few at a time.
TEST_F(ReportTest, ProjectTasksRunAFewAtATime) {
    Value projects = Value::array();
    for (int i = 0; i < kManyProjects; ++i) projects.push_back({{"id", fmt::format("p{}", i)}, {"name", "p"}});
    testsupport::FakePlatform platform(Value{{"tokens", Tokens()}, {"projects", projects}});
    ASSERT_GT(platform.Start(), 0);
    service::api::Config api = config::C.API;
    api.Host = platform.Host();
    job_.APIClient = service::api::NewClient(job_.RedisDB, api);
    // Each task reads the clock once; a slow clock keeps tasks side by side, and a window a
    // year ahead keeps the answers empty.
    std::atomic<int> running{0}, peak{0};
    job_.now = [&] {
        int n = ++running;
        for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --running;
        return std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
    };
    ASSERT_FALSE(job_.Start());
    EXPECT_EQ(capture_->Matching("项目数:" + std::to_string(kManyProjects)).size(), 1u);
    EXPECT_EQ(capture_->Matching("生产时间总数：").size(), size_t(kManyProjects));
    EXPECT_TRUE(capture_->Matching("启动失败").empty());
    EXPECT_LE(peak, 8);
    EXPECT_GT(peak, 1);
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
