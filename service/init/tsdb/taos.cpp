// The TDengine store: one insert per row into a sub-table of a super table, with the
// database, super table and missing columns made on demand, and SQL queries whose time
// texts come back in one form.

#include "service/init/tsdb/taos.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "service/logger/logger.h"
#include "service/util/strings/strings.h"

namespace service::tsdb {

namespace {

std::atomic<int64_t> g_insert_wait_ms{10000};

using strings::Join;
using strings::Upper;

bool SafeName(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// A counting bound: Take blocks while every slot is held.
class Slots {
  public:
    explicit Slots(int64_t n) : free_(n) {}
    void Take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    void Give() {
        std::lock_guard lock(mu_);
        ++free_;
        cv_.notify_one();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t free_;  // guarded by mu_
};

// A completion signal with room for one post; posting never blocks.
struct Completion {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void Post() {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, d, [&] { return done; });
    }
};

// The column type and literal of a field value.
std::pair<std::string, std::string> TypeAndLiteral(const FieldValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return {"binary(100)", taos::Quote(*s)};
    if (const auto* b = std::get_if<bool>(&v)) return {"bool", *b ? "true" : "false"};
    if (std::holds_alternative<std::monostate>(v)) return {"double", "NULL"};
    return {"double", FieldText(v)};
}

std::string TimeText(const timex::Time& t) {
    const timex::Clock c = t.InZone();
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, c.nanosecond / 1000000);
}

// The column name a last_row(*) result gives ("last_row(x)" or "x").
std::string BareColumn(std::string name) {
    const std::string upper = Upper(name);
    if (upper.rfind("LAST_ROW(", 0) == 0 && upper.back() == ')') return upper.substr(9, upper.size() - 10);
    return upper;
}

// A text cell's normal form: time texts to "2006-01-02T15:04:05.000+08:00", NUL bytes dropped.
std::string NormaliseText(const std::string& text) {
    auto without_nul = [&] {
        std::string out = text;
        out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
        return out;
    };
    if (text.find(':') == std::string::npos) return without_nul();
    // Three fraction digits are milliseconds; two or one digits are taken as a millisecond
    // count as well (.12 is 12 ms, .5 is 5 ms).
    static const std::pair<const char*, int> kLayouts[] = {{"2006-01-02 15:04:05.000", 1000000},
                                                           {"2006-01-02 15:04:05.00", 10000000},
                                                           {"2006-01-02 15:04:05.0", 100000000}};
    for (const auto& [layout, unit] : kLayouts) {
        auto [t, err] = timex::ConvertStringToTime(layout, text, timex::Location::Local());
        if (err || !t) continue;
        const timex::Clock c = t->InZone();
        return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}+08:00", c.year, c.month, c.day, c.hour,
                           c.minute, c.second, c.nanosecond / unit);
    }
    return without_nul();
}

// A thread running the task; none when the system has no thread to give, and then the
// caller runs the task itself.
template <class F>
std::optional<std::thread> StartThread(const F& task) noexcept {
    try {
        return std::thread(task);
    } catch (const std::exception& e) {
        try {
            logger::Errorf("启动插入任务失败: {}", e.what());
        } catch (...) {
        }
        return std::nullopt;
    }
}

// Runs a step of a row's task; an exception ends the step with an error line instead of the process.
template <class F>
void Guarded(std::string_view step, const Row& row, F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        try {
            logger::Errorf("{} [{}] 异常: {}", step, Verbose(row), e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

// Every name that goes into the statements is a plain identifier.
Error CheckNames(const std::string& database, const Row& row) {
    std::vector<std::string_view> names_to_test = {database, row.TableName, row.SubTableName};
    for (const auto& [k, v] : row.Fields) names_to_test.push_back(k);
    for (const auto& [k, v] : row.Tags) names_to_test.push_back(k);
    for (std::string_view n : names_to_test) {
        if (!SafeName(n)) {
            return errors::Errorf("插入数据错误: 名称 \"{}\" 只能由字母、数字和下划线组成", n);
        }
    }
    return {};
}

// The statements of one row's insert: the row itself and the super table it goes under.
struct InsertSql {
    InsertSql(const std::string& database, const Row& row)
        : stable(database + ".m_" + row.TableName), table(database + ".n_" + row.SubTableName) {
        std::vector<std::string> names = {"time"}, colTypes = {"time TIMESTAMP"},
                                 values = {taos::Quote(TimeText(row.Ts))};
        for (const auto& [k, v] : row.Fields) {
            auto [type, literal] = TypeAndLiteral(v);
            names.push_back(k);
            colTypes.push_back(k + " " + type);
            values.push_back(std::move(literal));
        }
        std::vector<std::string> tagNames, tagValues;
        for (const auto& [k, v] : row.Tags) {
            tagNames.push_back(k + " binary(100)");
            tagValues.push_back(taos::Quote(v));
        }
        createStable = fmt::format("CREATE STABLE IF NOT EXISTS {} ({}) TAGS ({})", stable, Join(colTypes, ", "),
                                   Join(tagNames, ", "));
        insert = fmt::format("INSERT INTO {} USING {} TAGS ({}) ({}) VALUES ({})", table, stable, Join(tagValues, ", "),
                             Join(names, ", "), Join(values, ", "));
    }

    std::string stable;        // database.m_<table>
    std::string table;         // database.n_<sub-table>
    std::string createStable;  // makes the super table with the row's columns and tags
    std::string insert;        // the row, making its sub-table on first use
};

// The insert after it found no super table: make it, then insert again.
Error InsertIntoNewTable(taos::DB& cli, const Context& ctx, const InsertSql& sql) {
    if (Error e = cli.Exec(ctx, sql.createStable)) {
        return errors::Wrapf(e, "create table SQL [{}] 错误: {}", sql.createStable, e.Text());
    }
    if (Error e = cli.Exec(ctx, sql.insert)) {
        return errors::Wrapf(e, "创建表后插入 [{}]数据错误: {}", sql.insert, e.Text());
    }
    return {};
}

// The insert after it named a column the super table lacks: add the missing ones, then insert again.
Error InsertWithNewColumns(taos::DB& cli, const Context& ctx, const InsertSql& sql, const Row& row) {
    const std::string querySql = fmt::format("SELECT last_row(*) FROM {}", sql.stable);
    auto [rows, qerr] = cli.Query(ctx, querySql);
    if (qerr) return errors::Wrapf(qerr, "查询 SQL [{}] 表结构错误: {}", querySql, qerr.Text());
    auto [types, terr] = rows->ColumnTypes();
    (void)rows->Close();  // an answer already read: closing it only lets it go
    if (terr) return errors::Wrapf(terr, "获取 SQL [{}] 列信息错误: {}", querySql, terr.Text());
    std::set<std::string> colMap;
    for (const auto& t : types) colMap.insert(BareColumn(t.Name));
    for (const auto& [k, v] : row.Fields) {
        if (colMap.count(Upper(k))) continue;
        const std::string stbSql =
            fmt::format("ALTER STABLE {} ADD COLUMN {} {}", sql.stable, k, TypeAndLiteral(v).first);
        if (Error e = cli.Exec(ctx, stbSql)) return errors::Wrapf(e, "添加列 SQL [{}] 错误: {}", stbSql, e.Text());
    }
    if (Error e = cli.Exec(ctx, sql.insert)) {
        return errors::Wrapf(e, "添加列后插入 [{}] 数据错误: {}", sql.insert, e.Text());
    }
    return {};
}

// The insert after it found no database: make the database and the super table, then insert again.
Error InsertIntoNewDatabase(taos::DB& cli, const Context& ctx, const std::string& database, const InsertSql& sql) {
    const std::string createDatabase = "CREATE DATABASE " + database;
    if (Error e = cli.Exec(ctx, createDatabase)) {
        return errors::Wrapf(e, "create database SQL [{}] 错误: {}", createDatabase, e.Text());
    }
    if (Error e = cli.Exec(ctx, sql.createStable)) {
        return errors::Wrapf(e, "create table SQL [{}] 错误: {}", sql.createStable, e.Text());
    }
    if (Error e = cli.Exec(ctx, sql.insert)) {
        return errors::Wrapf(e, "创建数据库及表后插入 [{}] 数据错误: {}", sql.insert, e.Text());
    }
    return {};
}

// Sets the sub-table's id and department tags where the row's differ from the stored ones;
// a failed change is logged, not returned.
Error SyncTags(taos::DB& cli, const Context& ctx, const std::string& table, const Row& row) {
    const std::string queryTags = fmt::format("SELECT id, department FROM {}", table);
    auto [rows, qerr] = cli.Query(ctx, queryTags);
    if (qerr) return errors::Wrapf(qerr, "查询 [{}] 表tag数据错误: {}", queryTags, qerr.Text());
    std::string id, department;
    while (rows->Next()) {
        if (Error e = rows->Scan({&id, &department})) {
            (void)rows->Close();  // the scan's failure is the error returned
            return errors::Wrapf(e, "解析查询 [{}] 表tag数据值错误: {}", queryTags, e.Text());
        }
    }
    (void)rows->Close();  // an answer already read: closing it only lets it go
    for (const auto& [k, v] : row.Tags) {
        if (!((k == "id" && v != id) || (k == "department" && v != department))) continue;
        const std::string alterSql = fmt::format("ALTER TABLE {} SET TAG {}={}", table, k, taos::Quote(v));
        if (Error e = cli.Exec(ctx, alterSql)) {
            logger::Errorf("修改表tag值 [{}] 执行错误: {},", alterSql, e.Text());
        } else {
            logger::Debugf("修改表tag值 [{}] 执行成功", alterSql);
        }
    }
    return {};
}

}  // namespace

void Taos::SetInsertWaitForTest(std::chrono::milliseconds wait) { g_insert_wait_ms = wait.count(); }

Error Taos::Write(const Context& ctx, const std::string& database, const std::vector<Row>& rows) {
    std::unique_ptr<Slots> slots = maxConn_ > 0 ? std::make_unique<Slots>(maxConn_) : nullptr;
    std::vector<std::thread> tasks;
    tasks.reserve(rows.size());
    for (const Row& row : rows) {
        if (slots) slots->Take();
        auto task = [this, ctx, database, row, s = slots.get()] {
            insertControl(ctx, database, row);
            if (s) s->Give();
        };
        if (auto t = StartThread(task))
            tasks.push_back(std::move(*t));
        else
            task();
    }
    for (auto& t : tasks) t.join();
    return {};
}

void Taos::insertControl(const Context& ctx, const std::string& database, const Row& row) noexcept {
    auto done = std::make_shared<Completion>();
    auto task = [cli = cli_, ctx, database, row, done] {
        Guarded("执行插入", row, [&] {
            if (Error err = insert(cli, ctx, database, row)) logger::Log(logger::kError, err.Text());
        });
        done->Post();
    };
    if (auto t = StartThread(task))
        t->detach();
    else
        task();
    Guarded("执行插入", row, [&] {
        if (done->WaitFor(std::chrono::milliseconds(g_insert_wait_ms.load()))) {
            // The row's text is built only when the line is written.
            if (logger::Enabled(logger::kDebug)) logger::Debugf("执行插入 [{}] 完成", Verbose(row));
        } else {
            logger::Errorf("执行插入 [{}] 超时", Verbose(row));
        }
    });
}

Error Taos::insert(const std::shared_ptr<taos::DB>& cli, const Context& ctx, const std::string& database,
                   const Row& row) {
    if (row.Fields.empty()) return {};
    if (Error err = CheckNames(database, row)) return err;
    const InsertSql sql(database, row);
    if (Error err = cli->Exec(ctx, sql.insert)) {
        const std::string text = err.Text();
        if (text.find("Table does not exist") != std::string::npos) {
            logger::Log(logger::kDebug, text);
            if (Error e = InsertIntoNewTable(*cli, ctx, sql)) return e;
        } else if (text.find("invalid column name") != std::string::npos ||
                   text.find("invalid column/tag name") != std::string::npos) {
            logger::Log(logger::kDebug, text);
            if (Error e = InsertWithNewColumns(*cli, ctx, sql, row)) return e;
        } else if (text.find("Database not specified or available") != std::string::npos) {
            logger::Log(logger::kDebug, text);
            if (Error e = InsertIntoNewDatabase(*cli, ctx, database, sql)) return e;
        } else {
            return errors::Wrapf(err, "插入 [{}] 数据错误: {}", sql.insert, text);
        }
    }
    return SyncTags(*cli, ctx, sql.table, row);
}

Result<std::pair<std::vector<std::string>, Rows>> Taos::query(const Context& ctx, const std::string& sqlString) {
    auto [rows, err] = cli_->Query(ctx, sqlString);
    if (err) return {{}, errors::Wrapf(err, "查询错误: {}", err.Text())};
    struct Closer {
        taos::Rows* r;
        ~Closer() { (void)r->Close(); }  // an answer already read: closing it only lets it go
    } closer{rows.get()};
    auto [columns, cerr] = rows->Columns();
    if (cerr) return {{}, errors::Wrapf(cerr, "columns获取失败: {}", cerr.Text())};
    Rows out;
    std::vector<Cell> cells;
    while (rows->Next()) {
        auto [values, verr] = rows->Values();
        if (verr) return {{}, errors::Wrapf(verr, "结果数组获取失败: {:+}", verr)};
        cells.clear();
        for (auto& v : values) {
            switch (v.Kind) {
                case Cell::Kind::kNull:
                    cells.push_back(Cell::Null());
                    break;
                case Cell::Kind::kBool:
                    cells.push_back(Cell::Bool(v.Int != 0));
                    break;
                case Cell::Kind::kInt:
                    cells.push_back(Cell::Int(v.Int));
                    break;
                case Cell::Kind::kFloat:
                    cells.push_back(Cell::Float(v.Float));
                    break;
                case Cell::Kind::kTime:
                    cells.push_back(Cell::TimeNanos(v.Int));
                    break;
                case Cell::Kind::kBytes:
                    cells.push_back(Cell::Bytes(v.Text));
                    break;
                default:
                    v.Text = NormaliseText(v.Text);
                    cells.push_back(Cell::Text(v.Text));
            }
        }
        out.Add(cells);  // copies the texts into the rows' own storage
    }
    return {{std::move(columns), std::move(out)}, {}};
}

Result<std::vector<QueryResult>> Taos::Query(const Context& ctx, const std::string&, const std::string& sql) {
    auto [res, err] = query(ctx, sql);
    if (err) return {{}, err};
    QueryResult r;
    Series s;
    s.Columns = std::move(res.first);
    s.Values = std::move(res.second);
    r.Series.push_back(std::move(s));
    std::vector<QueryResult> out;
    out.push_back(std::move(r));
    return {std::move(out), {}};
}

std::shared_ptr<TSDB> NewTaos(std::shared_ptr<taos::DB> cli, int64_t max_conn) {
    return std::make_shared<Taos>(std::move(cli), max_conn);
}

}  // namespace service::tsdb
