#include "internal/app/oracle_engine.h"

#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "service/util/json/json.h"
#include "service/util/stdio/stdio.h"

namespace app {

namespace {

using service::Error;

// What the driver (or the driver manager) said about the last call on a handle.
struct Diag {
    std::string state;
    std::string text;

    // SQLSTATE class 08: the connection itself is gone.
    bool ConnectionLost() const { return state.rfind("08", 0) == 0; }
    Error ToError() const { return service::errors::Plain(text); }
};

Diag ReadDiag(SQLSMALLINT type, SQLHANDLE handle, std::string_view what) {
    Diag d;
    for (SQLSMALLINT rec = 1;; ++rec) {
        SQLCHAR state[6] = {0};
        SQLINTEGER native = 0;
        SQLCHAR message[1024] = {0};
        SQLSMALLINT len = 0;
        SQLRETURN rc = SQLGetDiagRec(type, handle, rec, state, &native, message, sizeof message, &len);
        if (!SQL_SUCCEEDED(rc)) break;
        if (d.state.empty()) d.state = reinterpret_cast<char*>(state);
        if (!d.text.empty()) d.text += "; ";
        d.text += fmt::format("{}: {}", reinterpret_cast<char*>(state), reinterpret_cast<char*>(message));
    }
    if (d.text.empty()) d.text = fmt::format("{} failed without a diagnostic", what);
    return d;
}

std::string LocalTimestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string DurationText(std::chrono::steady_clock::duration d) {
    double ms = std::chrono::duration<double, std::milli>(d).count();
    return fmt::format("{:.3f}ms", ms);
}

std::string ShowValue(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return "NULL";
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return service::json::PlainDecimal(std::get<double>(v));
}

struct StmtFree {
    void operator()(SQLHSTMT h) const noexcept { SQLFreeHandle(SQL_HANDLE_STMT, h); }
};
using StmtHandle = std::unique_ptr<void, StmtFree>;

// The bound buffers of one execution; they must outlive SQLExecute.
struct Binding {
    std::string text;
    SQLLEN indicator = 0;
};

}  // namespace

// The ODBC environment, shared by the engine and every connection it opened.
struct SqlEngine::Env {
    SQLHENV handle = SQL_NULL_HENV;
    Env() = default;
    Env(const Env&) = delete;  // one owner frees the handle
    Env& operator=(const Env&) = delete;
    ~Env() {
        if (handle != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, handle);
    }
};

// One open ODBC connection.
struct SqlEngine::Conn {
    std::shared_ptr<Env> env;
    SQLHDBC handle = SQL_NULL_HDBC;
    bool connected = false;
    bool taken = false;  // it served an execution before: it may have died while idle since

    Conn() = default;
    Conn(const Conn&) = delete;  // one owner disconnects and frees the handle
    Conn& operator=(const Conn&) = delete;
    ~Conn() { (void)Disconnect(); }

    // The driver knows the connection is gone (it asks no round trip of the database, so a
    // connection cut without a word still looks alive).
    bool KnownDead() const {
        SQLUINTEGER dead = SQL_CD_FALSE;
        SQLRETURN rc = SQLGetConnectAttr(handle, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
        return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
    }

    Error Disconnect() noexcept {
        Error err;
        if (connected) {
            connected = false;
            if (!SQL_SUCCEEDED(SQLDisconnect(handle))) {
                try {
                    err = ReadDiag(SQL_HANDLE_DBC, handle, "SQLDisconnect").ToError();
                } catch (...) {
                }
            }
        }
        if (handle != SQL_NULL_HDBC) {
            SQLFreeHandle(SQL_HANDLE_DBC, handle);
            handle = SQL_NULL_HDBC;
        }
        return err;
    }
};

namespace {

// Switches a connection's auto-commit; on failure `d` says why.
bool SetAutoCommit(SqlEngine::Conn& conn, bool on, Diag* d) {
    auto value = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF));
    if (SQL_SUCCEEDED(SQLSetConnectAttr(conn.handle, SQL_ATTR_AUTOCOMMIT, value, 0))) return true;
    *d = ReadDiag(SQL_HANDLE_DBC, conn.handle, "SQLSetConnectAttr");
    return false;
}

service::Result<std::unique_ptr<SqlEngine::Conn>> Connect(const std::shared_ptr<SqlEngine::Env>& env,
                                                          const std::string& connection_string) {
    auto conn = std::make_unique<SqlEngine::Conn>();
    conn->env = env;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env->handle, &conn->handle))) {
        conn->handle = SQL_NULL_HDBC;
        return {nullptr, ReadDiag(SQL_HANDLE_ENV, env->handle, "SQLAllocHandle").ToError()};
    }
    SQLSetConnectAttr(conn->handle, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    std::string text = connection_string;
    SQLRETURN rc = SQLDriverConnect(conn->handle, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, nullptr, 0,
                                    nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) return {nullptr, ReadDiag(SQL_HANDLE_DBC, conn->handle, "SQLDriverConnect").ToError()};
    conn->connected = true;
    // Every statement commits on its own; a driver that cannot say so is refused.
    if (Diag d; !SetAutoCommit(*conn, true, &d)) return {nullptr, d.ToError()};
    return {std::move(conn), {}};
}

// Binds the values to the statement's markers, in order.
Diag BindAll(SQLHSTMT stmt, const std::vector<Value>& args, std::vector<Binding>& bound, bool* ok) {
    bound.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        Binding& b = bound[i];
        auto n = static_cast<SQLUSMALLINT>(i + 1);
        SQLSMALLINT sql_type = SQL_VARCHAR;
        SQLULEN size = 1;
        SQLSMALLINT digits = 0;
        if (std::holds_alternative<std::monostate>(args[i])) {
            b.indicator = SQL_NULL_DATA;
        } else if (const auto* s = std::get_if<std::string>(&args[i])) {
            b.text = *s;
            b.indicator = static_cast<SQLLEN>(b.text.size());
            size = b.text.empty() ? 1 : b.text.size();
        } else {
            double v = std::get<double>(args[i]);
            if (!std::isfinite(v)) {
                *ok = false;
                return {"22003", fmt::format("value {} cannot be bound as a decimal number", n)};
            }
            // The decimal text goes as a decimal value, so the database converts it exactly.
            b.text = service::json::PlainDecimal(v);
            b.indicator = static_cast<SQLLEN>(b.text.size());
            sql_type = SQL_DECIMAL;
            size_t point = b.text.find('.');
            size_t digit_count = 0;
            for (char c : b.text) digit_count += (c >= '0' && c <= '9');
            size = digit_count;
            digits = point == std::string::npos ? 0 : static_cast<SQLSMALLINT>(b.text.size() - point - 1);
        }
        SQLRETURN rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, sql_type, size, digits, b.text.data(),
                                        static_cast<SQLLEN>(b.text.size()), &b.indicator);
        if (!SQL_SUCCEEDED(rc)) {
            *ok = false;
            return ReadDiag(SQL_HANDLE_STMT, stmt, "SQLBindParameter");
        }
    }
    *ok = true;
    return {};
}

// Prepares, binds and executes one statement on a connection; `broken` is set when the
// connection itself is gone.
Error Execute(SqlEngine::Conn& conn, std::string_view sql, const std::vector<Value>& args, bool* broken) {
    SQLHSTMT raw = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn.handle, &raw))) {
        Diag d = ReadDiag(SQL_HANDLE_DBC, conn.handle, "SQLAllocHandle");
        *broken = d.ConnectionLost();
        return d.ToError();
    }
    StmtHandle stmt(raw);
    std::string text(sql);
    std::vector<Binding> bound;
    bool ok = false;
    Diag d;
    if (!SQL_SUCCEEDED(SQLPrepare(raw, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS))) {
        d = ReadDiag(SQL_HANDLE_STMT, raw, "SQLPrepare");
    } else if (d = BindAll(raw, args, bound, &ok); ok) {
        SQLRETURN rc = SQLExecute(raw);
        ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
        if (!ok) d = ReadDiag(SQL_HANDLE_STMT, raw, "SQLExecute");
    }
    if (ok) return {};
    *broken = d.ConnectionLost();
    return d.ToError();
}

// Execute on a leased connection; one that is gone (`broken` then set), or whose driver calls
// threw (the exception passes on), is dropped.
Error Execute(SqlEngine::Lease& conn, std::string_view sql, const std::vector<Value>& args, bool* broken) {
    *broken = false;
    Error err;
    try {
        err = Execute(*conn, sql, args, broken);
    } catch (...) {
        conn.Drop();
        throw;
    }
    if (*broken) conn.Drop();
    return err;
}

Error DeadConnection() { return service::errors::Plain("the database connection is dead"); }

}  // namespace

std::string NumberPlaceholders(std::string_view sql, int* count) {
    std::string out;
    out.reserve(sql.size() + sql.size() / 4);
    int n = 0;
    size_t i = 0;
    // Copies up to and including `end`, or to the end of the text when it is missing.
    auto copy_through = [&](std::string_view end) {
        auto at = sql.find(end, i);
        size_t stop = at == std::string_view::npos ? sql.size() : at + end.size();
        out.append(sql.substr(i, stop - i));
        i = stop;
    };
    while (i < sql.size()) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            // A doubled quote inside quoted text closes and reopens it, which this reads the same.
            out.push_back(c);
            ++i;
            copy_through(std::string_view(&c, 1));
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            copy_through("\n");
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            out.append("/*");
            i += 2;
            copy_through("*/");
        } else if (c == '?') {
            out += fmt::format(":{}", ++n);
            ++i;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    if (count != nullptr) *count = n;
    return out;
}

EchoSink StdoutSink() {
    // Each line goes whole under the stream's own lock.
    return [](std::string_view line) { (void)service::stdio::Write(service::stdio::kOut, line); };
}

SqlEngine::SqlEngine(std::string name, std::string connection_string, EchoSink out, std::shared_ptr<Env> env)
    : name_(std::move(name)),
      connection_string_(std::move(connection_string)),
      out_(out ? std::move(out) : StdoutSink()),
      env_(std::move(env)),
      conns_(service::errors::Plain("sql: database is closed"),
             [this](const service::Context&) { return Connect(env_, connection_string_); }) {
    conns_.SetMaxIdle(2);
}

SqlEngine::~SqlEngine() { (void)Close(); }

service::Result<std::shared_ptr<SqlEngine>> SqlEngine::Open(std::string name, std::string connection_string,
                                                            EchoSink out) {
    auto env = std::make_shared<Env>();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env->handle))) {
        env->handle = SQL_NULL_HENV;
        return {nullptr, service::errors::Plain("cannot allocate an ODBC environment")};
    }
    SQLRETURN rc = SQLSetEnvAttr(env->handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(rc)) return {nullptr, ReadDiag(SQL_HANDLE_ENV, env->handle, "SQLSetEnvAttr").ToError()};
    std::shared_ptr<SqlEngine> engine(
        new SqlEngine(std::move(name), std::move(connection_string), std::move(out), std::move(env)));
    return {engine, {}};
}

void SqlEngine::SetMaxOpenConns(int n) { conns_.SetMaxOpen(n > 0 ? static_cast<size_t>(n) : service::pool::kNoLimit); }

void SqlEngine::SetMaxIdleConns(int n) { conns_.SetMaxIdle(n > 0 ? static_cast<size_t>(n) : 0); }

void SqlEngine::ShowSQL(bool on) {
    std::lock_guard lock(mu_);
    show_sql_ = on;
}

SqlEngine::Stats SqlEngine::GetStats() const {
    auto pooled = conns_.GetStats();
    Stats s;
    s.open = static_cast<int>(pooled.open);
    s.idle = static_cast<int>(pooled.idle);
    s.in_use = s.open - s.idle;
    return s;
}

void SqlEngine::Echo(std::string_view message) {
    out_(fmt::format("[engine] [info]  {} {}\n", LocalTimestamp(), message));
}

service::Result<SqlEngine::Lease> SqlEngine::Take(bool fresh) {
    while (true) {
        auto [conn, err] = conns_.Take(service::Context::Background());
        if (err) return {{}, err};
        if (!std::exchange(conn->taken, true)) return {std::move(conn), {}};
        if (!fresh && !conn->KnownDead()) return {std::move(conn), {}};
        conn.Drop();  // closed as the lease ends, which makes room for the next one
    }
}

service::Error SqlEngine::Ping() {
    Echo(fmt::format("PING DATABASE {}", name_));
    auto [conn, err] = Take(false);
    if (err) return err;
    if (conn->KnownDead()) {
        conn.Drop();
        return DeadConnection();
    }
    return {};
}

template <class Run>
service::Error SqlEngine::Echoed(std::string_view sql, const std::vector<Value>& args, Run&& execute) {
    auto started = std::chrono::steady_clock::now();
    int marks = 0;
    std::string numbered = NumberPlaceholders(sql, &marks);
    Error err = marks == static_cast<int>(args.size())
                    ? execute()
                    : service::errors::Errorf("sql: expected {} values, got {}", marks, args.size());
    bool show;
    {
        std::lock_guard lock(mu_);
        show = show_sql_;
    }
    if (show) {
        std::string values;
        for (size_t i = 0; i < args.size(); ++i) {
            if (i > 0) values.push_back(' ');
            values += ShowValue(args[i]);
        }
        Echo(fmt::format("[SQL] {} [{}] - {}", numbered, values,
                         DurationText(std::chrono::steady_clock::now() - started)));
    }
    return err;
}

service::Error SqlEngine::Exec(std::string_view sql, const std::vector<Value>& args) {
    return Echoed(sql, args, [&]() -> Error {
        // The connection goes back before the echo line is written. A statement that met a
        // dead connection is not sent again: it may have been committed before the answer
        // was lost.
        auto [conn, err] = Take(false);
        if (err) return err;
        bool broken = false;
        return Execute(conn, sql, args, &broken);
    });
}

service::Result<std::unique_ptr<SqlEngine::Tx>> SqlEngine::Begin() {
    auto [conn, err] = Take(false);
    if (err) return {nullptr, err};
    // From here the transaction gives the connection back, whatever happens next.
    std::unique_ptr<Tx> tx(new Tx(*this, std::move(conn)));
    if (Diag d; !SetAutoCommit(*tx->conn_, false, &d)) {
        tx->conn_.Drop();
        tx->conn_ = Lease();
        if (!d.ConnectionLost()) return {nullptr, d.ToError()};
        if (Error again = tx->RunAgain(d.ToError())) return {nullptr, again};
    }
    return {std::move(tx), {}};
}

SqlEngine::Tx::Tx(SqlEngine& engine, Lease conn) : engine_(engine), conn_(std::move(conn)) {}

service::Error SqlEngine::Tx::RunAgain(Error cause) {
    conn_ = Lease();  // the dead connection goes first, with what it held
    if (std::exchange(ran_again_, true)) return cause;
    auto [conn, err] = engine_.Take(true);
    if (err) return err;
    if (Diag d; !SetAutoCommit(*conn, false, &d)) {
        conn.Drop();
        return d.ToError();
    }
    conn_ = std::move(conn);
    for (const Statement& s : sent_) {
        bool broken = false;
        Error e = engine_.Echoed(s.sql, s.args, [&] { return Execute(conn_, s.sql, s.args, &broken); });
        if (e) {
            (void)End(false);
            return e;
        }
    }
    return {};
}

SqlEngine::Tx::~Tx() {
    if (!conn_) return;
    try {
        (void)End(false);  // gives the connection back on every path
    } catch (...) {
    }
}

service::Error SqlEngine::Tx::Exec(std::string_view sql, const std::vector<Value>& args) {
    // Value by value: a text is copied before the value that holds it is made, so a copy
    // that fails to allocate leaves no value half made.
    std::vector<Value> copy;
    copy.reserve(args.size());
    for (const Value& v : args) {
        if (const auto* s = std::get_if<std::string>(&v)) {
            std::string text = *s;
            copy.emplace_back(std::move(text));
        } else {
            copy.push_back(v);
        }
    }
    return Exec(sql, std::move(copy));
}

service::Error SqlEngine::Tx::Exec(std::string_view sql, std::vector<Value>&& args) {
    if (!conn_) return service::errors::Plain("sql: transaction has already been committed or rolled back");
    bool broken = false;
    Error err = engine_.Echoed(sql, args, [&] { return Execute(conn_, sql, args, &broken); });
    if (err && !broken) return err;  // the statement undid itself; the transaction goes on
    sent_.push_back({std::string(sql), std::move(args)});
    return broken ? RunAgain(err) : Error();
}

service::Error SqlEngine::Tx::Commit() {
    if (conn_ && conn_->KnownDead()) {
        // The commit is not sent: the transaction died with its connection.
        conn_.Drop();
        if (Error err = RunAgain(DeadConnection())) return err;
    }
    return End(true);
}

service::Error SqlEngine::Tx::Rollback() { return End(false); }

service::Error SqlEngine::Tx::End(bool commit) {
    if (!conn_) return service::errors::Plain("sql: transaction has already been committed or rolled back");
    Lease conn = std::move(conn_);  // goes back when this returns
    try {
        Error err;
        auto end = [&](SQLSMALLINT completion) {
            if (SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, conn->handle, completion))) return true;
            if (!err) err = ReadDiag(SQL_HANDLE_DBC, conn->handle, "SQLEndTran").ToError();
            return false;
        };
        if (!end(commit ? SQL_COMMIT : SQL_ROLLBACK)) {
            // What a failed commit left is unknown: undo what can be undone and pool the
            // connection no more. Auto-commit stays off, so nothing left open is committed.
            if (commit) (void)end(SQL_ROLLBACK);
            conn.Drop();
        } else if (Diag d; !SetAutoCommit(*conn, true, &d)) {
            // The connection serves single statements next, each committed on its own, or none.
            conn.Drop();
        }
        return err;
    } catch (...) {
        conn.Drop();
        throw;
    }
}

service::Error SqlEngine::Close() {
    return conns_.Close([](Conn& conn) { return conn.Disconnect(); });
}

}  // namespace app
