// The engine through the real driver manager: on the SQLite ODBC driver, and on the stand-in
// driver registered under the name "oracle" that InitOracle opens.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <regex>
#include <thread>

#include "internal/app/bll/report.h"
#include "internal/app/oracle.h"
#include "internal/app/oracle_url.h"
#include "testing/odbc/ini.h"
#include "testing/support/process.h"

namespace {

// This test program's operator new can be told to fail once: the n-th allocation from then on,
// on the thread that asked, throws std::bad_alloc. Other threads, and the time before and
// after, allocate as usual.
thread_local long allocations_before_failure = -1;
thread_local bool allocation_failed = false;

}  // namespace

void* operator new(std::size_t size) {
    if (allocations_before_failure == 0) {
        allocations_before_failure = -1;
        allocation_failed = true;
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) --allocations_before_failure;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

// Not inlined, so that the compiler never sees free() meet a pointer that operator new gave.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace app {
namespace {

// Makes the n-th allocation on this thread fail while it lives; Failed() says whether one did.
class FailingAllocation {
  public:
    explicit FailingAllocation(long n) {
        allocation_failed = false;
        allocations_before_failure = n;
    }
    ~FailingAllocation() { allocations_before_failure = -1; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    bool Failed() const { return allocation_failed; }
};

// Registered once for the whole program, before any connection opens.
class DriversEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        drivers_ = std::make_unique<testsupport::OdbcDrivers>(std::map<std::string, std::string>{
            {"sqlite3", testsupport::SqliteOdbcLibrary()}, {"oracle", testsupport::OdbcStubLibrary()}});
    }
    void TearDown() override { drivers_.reset(); }

  private:
    std::unique_ptr<testsupport::OdbcDrivers> drivers_;
};
const auto* const kDrivers = ::testing::AddGlobalTestEnvironment(new DriversEnvironment);

// Collects echo lines.
struct Capture {
    std::mutex mu;
    std::vector<std::string> lines;
    EchoSink Sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        };
    }
};

// Sets environment variables for one test.
class ScopedEnv {
  public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
        for (const auto& [k, v] : vars) {
            names_.push_back(k);
            setenv(k, v.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& k : names_) unsetenv(k.c_str());
    }

  private:
    std::vector<std::string> names_;
};

// A cell as SQLite itself stores it.
struct Cell {
    int type;
    std::string text;
    double number;
};

std::vector<std::vector<Cell>> ReadRows(const std::string& path, const std::string& query) {
    sqlite3* db = nullptr;
    std::vector<std::vector<Cell>> rows;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<Cell> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row.push_back({sqlite3_column_type(st, i), t ? reinterpret_cast<const char*>(t) : "",
                               sqlite3_column_double(st, i)});
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

const std::regex kStatementLine(
    R"(\[engine\] \[info\]  \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[SQL\] (.*) \[(.*)\] - \d+\.\d{3}ms\n)");
const std::regex kPingLine(R"(\[engine\] \[info\]  \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} PING DATABASE (.*)\n)");

// Each echo line as {message, values}: a ping as {"PING DATABASE name", ""}, a statement as
// {statement, values}; a line of any other form comes back whole with "?" before it.
using Echoes = std::vector<std::pair<std::string, std::string>>;
Echoes Echoed(const std::vector<std::string>& lines) {
    Echoes out;
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, kStatementLine)) {
            out.emplace_back(m[1], m[2]);
        } else if (std::regex_match(line, m, kPingLine)) {
            out.emplace_back("PING DATABASE " + m[1].str(), "");
        } else {
            out.emplace_back("?" + line, "");
        }
    }
    return out;
}

class SqliteEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = SqlEngine::Open("sqlite3", "DRIVER={sqlite3};DATABASE=" + db_, capture_.Sink());
        ASSERT_FALSE(opened.err) << opened.err.Text();
        engine_ = opened.value;
        ASSERT_FALSE(engine_->Exec("CREATE TABLE t (s TEXT, n REAL, z REAL)", {}));
        engine_->ShowSQL(true);
    }

    testsupport::TempDir dir_;
    std::string db_ = dir_.File("t.db");
    Capture capture_;
    std::shared_ptr<SqlEngine> engine_;
};

TEST_F(SqliteEngine, BindsTextsNumbersAndNullsExactly) {
    ASSERT_FALSE(engine_->Ping());
    const std::string text = "h\xC3\xA9llo 'x' ; ?";
    ASSERT_FALSE(engine_->Exec("INSERT INTO t VALUES (?, ?, ?)", {text, 1.0 / 6, Value{}}));
    auto e = engine_->Exec("INSERT INTO t VALUES (?, ?, ?) -- note", {std::string(), 23.125, 14.0});
    ASSERT_FALSE(e) << e.Text();
    ASSERT_FALSE(engine_->Exec("INSERT INTO t VALUES ('?', ?, ?)", {-0.5, 1e21}));

    auto rows = ReadRows(db_, "SELECT s, n, z FROM t ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0].text, text);
    EXPECT_EQ(rows[0][1].type, SQLITE_FLOAT);
    EXPECT_EQ(rows[0][1].number, 1.0 / 6);
    EXPECT_EQ(rows[0][2].type, SQLITE_NULL);
    EXPECT_EQ(rows[1][0].type, SQLITE_TEXT);
    EXPECT_EQ(rows[1][0].text, "");
    EXPECT_EQ(rows[1][1].number, 23.125);
    EXPECT_EQ(rows[1][2].number, 14);
    EXPECT_EQ(rows[2][0].text, "?");
    EXPECT_EQ(rows[2][1].number, -0.5);
    EXPECT_EQ(rows[2][2].number, 1e21);

    EXPECT_EQ(Echoed(capture_.lines), (Echoes{{"PING DATABASE sqlite3", ""},
                                              {"INSERT INTO t VALUES (:1, :2, :3)", text + " 0.16666666666666666 NULL"},
                                              {"INSERT INTO t VALUES (:1, :2, :3) -- note", " 23.125 14"},
                                              {"INSERT INTO t VALUES ('?', :1, :2)", "-0.5 1000000000000000000000"}}));
}

TEST_F(SqliteEngine, FailuresReachTheCallerAndLeaveThePoolWorking) {
    auto err = engine_->Exec("INSERT INTO missing VALUES (?)", {1.0});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("no such table"), std::string::npos) << err.Text();
    err = engine_->Exec("INSERT INTO t VALUES (?, ?, ?)", {1.0});
    EXPECT_EQ(err.Text(), "sql: expected 3 values, got 1");
    err = engine_->Exec("INSERT INTO t VALUES (?, ?, ?)", {1.0, std::numeric_limits<double>::infinity(), 2.0});
    EXPECT_TRUE(err);

    ASSERT_FALSE(engine_->Exec("INSERT INTO t VALUES (?, ?, ?)", {std::string("after"), 1.0, 2.0}));
    auto rows = ReadRows(db_, "SELECT s FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].text, "after");
    // Failed statements are echoed as well.
    auto echoed = Echoed(capture_.lines);
    ASSERT_EQ(echoed.size(), 4u);
    EXPECT_EQ(echoed[0], Echoes::value_type("INSERT INTO missing VALUES (:1)", "1"));
    EXPECT_EQ(echoed[1], Echoes::value_type("INSERT INTO t VALUES (:1, :2, :3)", "1"));

    ASSERT_FALSE(engine_->Close());
    EXPECT_EQ(engine_->Exec("INSERT INTO t VALUES (?, ?, ?)", {1.0, 2.0, 3.0}).Text(), "sql: database is closed");
}

TEST_F(SqliteEngine, ManyThreadsShareAtMostMaxOpenConns) {
    constexpr int kMax = 3, kThreads = 12, kEach = 8;
    engine_->SetMaxOpenConns(kMax);
    engine_->SetMaxIdleConns(2);
    std::atomic<bool> done{false};
    std::atomic<int> peak{0}, failures{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), engine_->GetStats().open);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                if (engine_->Exec("INSERT INTO t VALUES (?, ?, ?)", {std::to_string(w), double(i), Value{}}))
                    ++failures;
            }
        });
    }
    for (auto& t : workers) t.join();
    done = true;
    sampler.join();

    EXPECT_EQ(failures, 0);
    EXPECT_LE(peak, kMax);
    EXPECT_GE(peak, 1);
    auto stats = engine_->GetStats();
    EXPECT_EQ(stats.in_use, 0);
    EXPECT_LE(stats.idle, 2);
    EXPECT_EQ(ReadRows(db_, "SELECT s FROM t").size(), size_t(kThreads * kEach));
    auto echoed = Echoed(capture_.lines);
    ASSERT_EQ(echoed.size(), size_t(kThreads * kEach));
    for (const auto& e : echoed) ASSERT_EQ(e.first, "INSERT INTO t VALUES (:1, :2, :3)");
}

TEST_F(SqliteEngine, TransactionsCommitWholeOrRollBack) {
    const std::string insert = "INSERT INTO t VALUES (?, ?, ?)";
    auto stored = [&] { return ReadRows(db_, "SELECT s FROM t ORDER BY rowid").size(); };
    {
        auto [tx, err] = engine_->Begin();
        ASSERT_FALSE(err) << err.Text();
        ASSERT_FALSE(tx->Exec(insert, {std::string("a"), 1.0, 2.0}));
        EXPECT_TRUE(tx->Exec("INSERT INTO missing VALUES (?)", {1.0}));
        ASSERT_FALSE(tx->Rollback());
        EXPECT_EQ(tx->Exec(insert, {std::string("b"), 1.0, 2.0}).Text(),
                  "sql: transaction has already been committed or rolled back");
    }
    EXPECT_EQ(stored(), 0u);
    {
        auto [tx, err] = engine_->Begin();
        ASSERT_FALSE(err) << err.Text();
        ASSERT_FALSE(tx->Exec(insert, {std::string("c"), 1.0, 2.0}));
        // Dropped without a commit: rolled back.
    }
    EXPECT_EQ(stored(), 0u);
    {
        auto [tx, err] = engine_->Begin();
        ASSERT_FALSE(err) << err.Text();
        ASSERT_FALSE(tx->Exec(insert, {std::string("d"), 1.0, 2.0}));
        ASSERT_FALSE(tx->Exec(insert, {std::string("e"), 1.0, 2.0}));
        EXPECT_EQ(stored(), 0u) << "nothing is seen before the commit";
        ASSERT_FALSE(tx->Commit());
    }
    EXPECT_EQ(stored(), 2u);
    // The connection went back in auto-commit mode: a single statement is seen at once.
    ASSERT_FALSE(engine_->Exec(insert, {std::string("f"), 1.0, 2.0}));
    EXPECT_EQ(stored(), 3u);
    EXPECT_EQ(engine_->GetStats().in_use, 0);
    // Statements inside transactions are echoed like the others.
    EXPECT_EQ(Echoed(capture_.lines).size(), 6u);
}

// Whatever throws between taking a connection and giving it back, the connection goes back:
// every allocation of a statement, a ping and a transaction fails in turn, and the one
// connection the pool may open serves the next operation each time.
TEST_F(SqliteEngine, AThrowAnywhereGivesTheConnectionBack) {
    engine_->SetMaxOpenConns(1);
    const std::string insert = "INSERT INTO t VALUES (?, ?, ?)";
    const std::vector<Value> values = {std::string(40, 'x'), 1.0 / 6, Value{}};
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"statement", [&] { (void)engine_->Exec(insert, values); }},
        {"refused statement", [&] { (void)engine_->Exec("INSERT INTO missing VALUES (?)", {1.0}); }},
        {"ping", [&] { (void)engine_->Ping(); }},
        {"committed transaction",
         [&] {
             auto [tx, err] = engine_->Begin();
             if (err) return;
             (void)tx->Exec(insert, values);
             (void)tx->Commit();
         }},
        {"abandoned transaction",
         [&] {
             auto [tx, err] = engine_->Begin();
             if (err) return;
             (void)tx->Exec(insert, values);
         }},
    };
    for (const auto& [name, run] : operations) {
        long n = 0;
        for (bool failed = true; failed; ++n) {
            ASSERT_LT(n, 10000) << name;
            {
                FailingAllocation fail(n);
                try {
                    run();
                } catch (const std::bad_alloc&) {
                }
                failed = fail.Failed();
            }
            auto stats = engine_->GetStats();
            ASSERT_EQ(stats.in_use, 0) << name << ": failing allocation " << n << " kept the connection";
            ASSERT_LE(stats.open, 1) << name;
        }
        EXPECT_GT(n, 2) << name << ": the operation allocates";
    }
    ASSERT_FALSE(engine_->Exec(insert, values));
    EXPECT_EQ(engine_->GetStats().in_use, 0);
}

// --- the stand-in driver under InitOracle ----------------------------------------------------

const std::string kInsert = R"(INSERT ALL INTO "PELDORA"."QAVTOR" ("ID","RQ","JH","YY","JKWD","SCSJ","ZCSX") )"
                            R"(VALUES (?,TO_DATE(?, 'YYYY-MM-DD'),?,?,?,?,?) )"
                            R"(INTO "PELDORA"."QAVTOR" ("ID","RQ","JH","YY","JKWD","SCSJ","ZCSX") )"
                            R"(VALUES (?,TO_DATE(?, 'YYYY-MM-DD'),?,?,?,?,?) SELECT 1 FROM DUAL)";

// The values of n report rows whose well is `tag`, with the ids tag<from>, tag<from+1>, ...
std::vector<Value> RowsOf(size_t n, const std::string& tag, size_t from = 0) {
    std::vector<Value> v;
    for (size_t i = from; i < from + n; ++i) {
        for (Value x : {Value(tag + std::to_string(i)), Value("2024-01-31"), Value(tag), Value(1.0), Value(),
                        Value(2.0), Value("R")})
            v.push_back(std::move(x));
    }
    return v;
}

// One group in one transaction: a statement of n rows for each n, the ids numbered on.
service::Error Group(SqlEngine& engine, const std::string& tag, const std::vector<size_t>& statements) {
    auto [tx, err] = engine.Begin();
    if (err) return err;
    size_t from = 0;
    for (size_t n : statements) {
        if (auto e = tx->Exec(bll::InsertStatement(n), RowsOf(n, tag, from))) return e;
        from += n;
    }
    return tx->Commit();
}

class StandIn : public ::testing::Test {
  protected:
    config::Oracle Settings() const {
        config::Oracle o;
        o.Host = "db;host{1}";
        o.Port = 1521;
        o.Username = "rep@rt";
        o.Password = "p;w}{=d /?,:@";
        o.Database = "ORCL";
        o.MaxOpenConns = 2;
        return o;
    }

    // The engine core opened directly, with a failure switch of the stand-in driver.
    std::shared_ptr<SqlEngine> Direct(const std::string& fail) {
        auto s = Settings();
        std::string conn = OracleConnectionString({s.Host, std::to_string(s.Port), s.Database, s.Username, s.Password});
        auto opened = SqlEngine::Open("oracle", conn + ";FAIL=" + fail, capture_.Sink());
        EXPECT_FALSE(opened.err) << opened.err.Text();
        return opened.value;
    }

    // InitOracle on the settings, the echo lines of earlier rounds forgotten.
    service::Opened<SqlEngine> Reopen() {
        capture_.lines.clear();
        auto r = InitOracle(Settings(), capture_.Sink());
        EXPECT_FALSE(r.err) << r.err.Text();
        return r;
    }

    // Arms the stand-in's control file with one of its words.
    void Arm(const std::string& word) const { testsupport::WriteFile(control_, word + "\n"); }
    bool Armed() const { return std::filesystem::exists(control_); }

    testsupport::TempDir dir_;
    std::string db_ = dir_.File("oracle.db");
    std::string control_ = dir_.File("control");
    ScopedEnv env_{{"QAVTOR_ODBC_STUB_DB", db_},
                   {"QAVTOR_ODBC_STUB_CONTROL", control_},
                   {"QAVTOR_ODBC_STUB_EXPECT_UID", "rep@rt"},
                   {"QAVTOR_ODBC_STUB_EXPECT_PWD", "p;w}{=d /?,:@"},
                   {"QAVTOR_ODBC_STUB_EXPECT_DBQ", "db;host{1}:1521/ORCL"}};
    // The ids stored for a well, in order; an id stored twice shows twice.
    std::vector<std::string> Ids(const std::string& tag) const {
        std::vector<std::string> ids;
        for (const auto& row :
             ReadRows(db_, R"(SELECT "ID" FROM "PELDORA.QAVTOR" WHERE "JH" = ')" + tag + R"(' ORDER BY "ID")"))
            ids.push_back(row[0].text);
        return ids;
    }
    size_t Stored(const std::string& tag) const { return Ids(tag).size(); }
    // Every row of RowsOf(n, tag) is stored, each once.
    void ExpectStoredOnce(const std::string& tag, size_t n) const {
        std::vector<std::string> want;
        for (size_t i = 0; i < n; ++i) want.push_back(tag + std::to_string(i));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Ids(tag), want) << tag;
    }
    // How many echo lines name an insert of n rows.
    size_t EchoCount(size_t n) {
        std::string numbered = NumberPlaceholders(bll::InsertStatement(n));
        size_t count = 0;
        for (const auto& e : Echoed(capture_.lines)) count += e.first == numbered;
        return count;
    }

    Capture capture_;
};

TEST_F(StandIn, InsertAllLandsWithExactValues) {
    auto r = InitOracle(Settings(), capture_.Sink());
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_TRUE(r.value && r.cleanup);
    std::vector<Value> values = {std::string("id-1"),
                                 std::string("2024-02-29"),
                                 std::string("well-7"),
                                 0.5,
                                 Value{},
                                 1.0 / 6,
                                 std::string("A"),
                                 std::string("id-2"),
                                 std::string("2024-03-01"),
                                 std::string("well-8"),
                                 Value{},
                                 23.125,
                                 14.0,
                                 std::string("B")};
    ASSERT_FALSE(r.value->Exec(kInsert, values));

    auto rows = ReadRows(db_, R"(SELECT * FROM "PELDORA.QAVTOR" ORDER BY "ID")");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].text, "id-1");
    EXPECT_EQ(rows[0][1].text, "2024-02-29 00:00:00");
    EXPECT_EQ(rows[0][2].text, "well-7");
    EXPECT_EQ(rows[0][3].number, 0.5);
    EXPECT_EQ(rows[0][4].type, SQLITE_NULL);
    EXPECT_EQ(rows[0][5].number, 1.0 / 6);
    EXPECT_EQ(rows[0][6].text, "A");
    EXPECT_EQ(rows[1][3].type, SQLITE_NULL);
    EXPECT_EQ(rows[1][4].number, 23.125);
    EXPECT_EQ(rows[1][5].number, 14);

    auto echoed = Echoed(capture_.lines);
    ASSERT_EQ(echoed.size(), 2u);
    EXPECT_EQ(echoed[0].first, "PING DATABASE oracle");
    EXPECT_NE(echoed[1].first.find("VALUES (:8,TO_DATE(:9, 'YYYY-MM-DD'),:10,:11,:12,:13,:14) SELECT 1 FROM DUAL"),
              std::string::npos);
    EXPECT_EQ(echoed[1].second,
              "id-1 2024-02-29 well-7 0.5 NULL 0.16666666666666666 A id-2 2024-03-01 well-8 NULL 23.125 14 B");
    for (const auto& line : capture_.lines) EXPECT_EQ(line.find("p;w"), std::string::npos);

    r.cleanup();
    EXPECT_EQ(capture_.lines.size(), 2u);  // closed without an error line
}

TEST_F(StandIn, RefusedStatementsSayWhatAndStoreNothing) {
    auto r = InitOracle(Settings(), capture_.Sink());
    ASSERT_FALSE(r.err) << r.err.Text();
    std::vector<Value> good = {std::string("keep"), std::string("2024-01-31"), std::string("w"), 1.0, 2.0, 3.0,
                               std::string("R")};
    const std::string one = R"(INSERT ALL INTO "PELDORA"."QAVTOR" ("ID","RQ","JH","YY","JKWD","SCSJ","ZCSX") )"
                            R"(VALUES (?,TO_DATE(?, 'YYYY-MM-DD'),?,?,?,?,?) SELECT 1 FROM DUAL)";
    ASSERT_FALSE(r.value->Exec(one, good));

    struct Case {
        std::string sql;
        std::vector<Value> values;
        std::string says;
    };
    auto with_date = [&](std::string day) {
        auto v = good;
        v[1] = std::move(day);
        return v;
    };
    for (const Case& c : std::vector<Case>{
             {"DELETE FROM x", {}, "expected INSERT, found \"DELETE\""},
             {one.substr(0, one.find(" SELECT")), good, "expected SELECT, found the end"},
             {R"(INSERT ALL INTO PELDORA.QAVTOR ("ID") VALUES (?) SELECT 1 FROM DUAL)",
              {std::string("a")},
              "expected a double-quoted name"},
             {R"(INSERT ALL INTO "P"."Q" ("ID","RQ") VALUES (?) SELECT 1 FROM DUAL)",
              {std::string("a")},
              "names 2 columns but gives 1 values"},
             {one, with_date("2023-02-29"), "cannot read \"2023-02-29\" as a date"},
             {one, with_date("31.01.2024"), "cannot read \"31.01.2024\" as a date"},
         }) {
        auto err = r.value->Exec(c.sql, c.values);
        ASSERT_TRUE(err) << c.sql;
        EXPECT_NE(err.Text().find(c.says), std::string::npos) << err.Text();
    }
    auto rows = ReadRows(db_, R"(SELECT "ID" FROM "PELDORA.QAVTOR")");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].text, "keep");
    r.cleanup();
}

// The stand-in is as strict as the database: at most 999 target columns in one multitable
// insert, and auto-commit off keeps statements until the transaction ends.
TEST_F(StandIn, KeepsTheColumnLimitAndTransactions) {
    auto r = InitOracle(Settings(), capture_.Sink());
    ASSERT_FALSE(r.err) << r.err.Text();
    for (auto [n, lands] : {std::pair{size_t(142), true}, {size_t(143), false}}) {
        SCOPED_TRACE(n);
        std::string tag = "limit" + std::to_string(n);
        auto err = r.value->Exec(bll::InsertStatement(n), RowsOf(n, tag));
        EXPECT_EQ(err.Ok(), lands) << err.Text();
        if (!lands) {
            EXPECT_NE(err.Text().find("ORA-24335: cannot support more than 1000 columns"), std::string::npos);
        }
        EXPECT_EQ(Stored(tag), lands ? n : 0u);
    }

    {
        auto [tx, err] = r.value->Begin();
        ASSERT_FALSE(err) << err.Text();
        ASSERT_FALSE(tx->Exec(bll::InsertStatement(2), RowsOf(2, "rolled")));
        EXPECT_TRUE(tx->Exec(bll::InsertStatement(143), RowsOf(143, "rolled")));
        EXPECT_EQ(Stored("rolled"), 0u);
    }
    EXPECT_EQ(Stored("rolled"), 0u) << "the first statement went with the transaction";
    {
        auto [tx, err] = r.value->Begin();
        ASSERT_FALSE(err) << err.Text();
        ASSERT_FALSE(tx->Exec(bll::InsertStatement(2), RowsOf(2, "kept")));
        ASSERT_FALSE(tx->Exec(bll::InsertStatement(3), RowsOf(3, "kept")));
        EXPECT_EQ(Stored("kept"), 0u);
        ASSERT_FALSE(tx->Commit());
    }
    EXPECT_EQ(Stored("kept"), 5u);
    ASSERT_FALSE(r.value->Exec(bll::InsertStatement(1), RowsOf(1, "single")));
    EXPECT_EQ(Stored("single"), 1u);
    r.cleanup();
}

TEST_F(StandIn, RefusedConnectionsReachTheCaller) {
    {
        auto settings = Settings();
        settings.Password = "wrong";
        auto r = InitOracle(settings, capture_.Sink());
        EXPECT_NE(r.err.Text().find("login refused: PWD does not match"), std::string::npos) << r.err.Text();
        EXPECT_EQ(r.value, nullptr);
        ASSERT_TRUE(r.cleanup);  // a failed ping still hands back the clean-up
        r.cleanup();
    }
    {
        ScopedEnv fail{{"QAVTOR_ODBC_STUB_FAIL", "connect"}};
        auto r = InitOracle(Settings(), capture_.Sink());
        EXPECT_NE(r.err.Text().find("08001"), std::string::npos) << r.err.Text();
        EXPECT_NE(r.err.Text().find("connections are refused"), std::string::npos) << r.err.Text();
        ASSERT_TRUE(r.cleanup);
        r.cleanup();
    }
    // Both pings were echoed before they failed; nothing else was.
    EXPECT_EQ(Echoed(capture_.lines), (Echoes{{"PING DATABASE oracle", ""}, {"PING DATABASE oracle", ""}}));

    auto engine = Direct("statement");
    auto err = engine->Exec("SELECT 1 FROM DUAL", {});
    EXPECT_NE(err.Text().find("statements are refused"), std::string::npos) << err.Text();
    EXPECT_EQ(engine->GetStats().idle, 1);  // a refused statement keeps its connection
}

// A statement that lost its connection is not sent again in auto-commit mode, where it may
// have been committed; a transaction runs once more on a new connection, and no more.
TEST_F(StandIn, LostConnectionsAreDiscarded) {
    auto engine = Direct("lose");
    engine->SetMaxOpenConns(1);
    engine->ShowSQL(true);
    for (int i = 0; i < 3; ++i) {
        auto err = engine->Exec("SELECT 1 FROM DUAL", {});
        EXPECT_NE(err.Text().find("08S01"), std::string::npos) << err.Text();
        auto stats = engine->GetStats();
        EXPECT_EQ(stats.open, 0);
        EXPECT_EQ(stats.idle, 0);
    }
    EXPECT_EQ(capture_.lines.size(), 3u);

    auto [tx, err] = engine->Begin();
    ASSERT_FALSE(err) << err.Text();
    err = tx->Exec(bll::InsertStatement(2), RowsOf(2, "twice"));
    EXPECT_NE(err.Text().find("08S01"), std::string::npos) << err.Text();
    EXPECT_EQ(EchoCount(2), 2u);
    EXPECT_EQ(tx->Commit().Text(), "sql: transaction has already been committed or rolled back");
    EXPECT_EQ(engine->GetStats().open, 0);
}

// A connection that the database dropped while it was idle in the pool is replaced: found
// dead as it is taken when the database closed it, or by the first statement on it, which
// fails, when a firewall cut it without a word; the group then runs once more on a new
// connection. Either way the group lands whole, once.
TEST_F(StandIn, ConnectionsDroppedWhileIdleAreReplaced) {
    for (auto [word, runs] : {std::pair<std::string, size_t>{"drop-after-commit", 1}, {"cut-after-commit", 2}}) {
        SCOPED_TRACE(word);
        auto r = Reopen();
        ASSERT_TRUE(r.value);
        SqlEngine& engine = *r.value;
        {
            auto [a, a_err] = engine.Begin();
            auto [b, b_err] = engine.Begin();
            ASSERT_FALSE(a_err || b_err);
            ASSERT_FALSE(a->Commit() || b->Commit());
        }
        ASSERT_EQ(engine.GetStats().idle, 2);
        Arm(word);
        ASSERT_FALSE(Group(engine, word + "-first", {2}));
        EXPECT_FALSE(Armed()) << "the commit dropped every open connection";
        EXPECT_EQ(engine.GetStats().idle, 2);

        auto err = Group(engine, word + "-next", {3, 1});
        EXPECT_FALSE(err) << err.Text();
        ExpectStoredOnce(word + "-first", 2);
        ExpectStoredOnce(word + "-next", 4);
        EXPECT_EQ(EchoCount(3), runs);
        EXPECT_EQ(EchoCount(1), 1u);
        auto stats = engine.GetStats();
        EXPECT_EQ(stats.in_use, 0);
        EXPECT_EQ(stats.open, 1);
        r.cleanup();
    }
}

// A transaction whose connection the database dropped before its commit was sent never
// committed, so it runs once more, whole, on a new connection. A commit sent on a connection
// that was cut without a word may have landed for all the engine can tell: it is not sent
// again, and the caller gets the error.
TEST_F(StandIn, ATransactionWhoseConnectionDiedRunsOnceMore) {
    struct Case {
        std::string word;
        bool next_statement;  // a statement follows the drop, else only the commit
        bool lands;
        size_t runs;  // how often the group's statements were sent
    };
    for (const Case& c : std::vector<Case>{
             {"drop-after-commit", true, true, 2},
             {"cut-after-commit", true, true, 2},
             {"drop-after-commit", false, true, 2},
             {"cut-after-commit", false, false, 1},
         }) {
        const std::string tag = c.word + (c.next_statement ? "-statement" : "-commit");
        SCOPED_TRACE(tag);
        auto r = Reopen();
        ASSERT_TRUE(r.value);
        SqlEngine& engine = *r.value;
        auto [tx, begun] = engine.Begin();
        ASSERT_FALSE(begun) << begun.Text();
        ASSERT_FALSE(tx->Exec(bll::InsertStatement(2), RowsOf(2, tag)));
        Arm(c.word);
        {
            auto [other, err] = engine.Begin();
            ASSERT_FALSE(err) << err.Text();
            ASSERT_FALSE(other->Commit());
        }
        EXPECT_FALSE(Armed()) << "the commit dropped every open connection";
        service::Error err;
        if (c.next_statement) err = tx->Exec(bll::InsertStatement(3), RowsOf(3, tag, 2));
        if (!err) err = tx->Commit();
        EXPECT_EQ(err.Ok(), c.lands) << err.Text();
        if (c.lands) {
            ExpectStoredOnce(tag, c.next_statement ? 5 : 2);
        } else {
            EXPECT_NE(err.Text().find("08S01"), std::string::npos) << err.Text();
            EXPECT_EQ(Stored(tag), 0u);
        }
        EXPECT_EQ(EchoCount(2), c.runs);
        if (c.next_statement) {
            EXPECT_EQ(EchoCount(3), c.runs);
        }
        EXPECT_EQ(engine.GetStats().in_use, 0);
        r.cleanup();
    }
}

// The commit landed and its answer was lost: the group is reported failed and not sent
// again, so its rows are stored once; the engine goes on with a new connection.
TEST_F(StandIn, ACommitWhoseAnswerWasLostIsNotSentAgain) {
    auto r = InitOracle(Settings(), capture_.Sink());
    ASSERT_FALSE(r.err) << r.err.Text();
    Arm("lose-commit-answer");
    auto err = Group(*r.value, "lost", {2});
    EXPECT_NE(err.Text().find("08S01"), std::string::npos) << err.Text();
    EXPECT_FALSE(Armed());
    ExpectStoredOnce("lost", 2);
    EXPECT_EQ(EchoCount(2), 1u);
    EXPECT_EQ(r.value->GetStats().open, 0);

    ASSERT_FALSE(Group(*r.value, "after", {1}));
    ExpectStoredOnce("after", 1);
    r.cleanup();
}

}  // namespace
}  // namespace app
