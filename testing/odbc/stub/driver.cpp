// A stand-in ODBC driver. It accepts the connection attributes of the Oracle engine and the
// report's multi-row insert:
//   INSERT ALL INTO "S"."T" ("A","B") VALUES (?,TO_DATE(?, 'YYYY-MM-DD')) INTO ... SELECT 1 FROM DUAL
// and stores the rows in a SQLite file (attribute DATABASE, else QAVTOR_ODBC_STUB_DB), one table
// "S.T" per schema and table, made on first use. Anything else is refused with an error that
// says what could not be read.
//
// As the real database does, it refuses a statement whose INTO clauses name more than 999
// target columns in all (ORA-24335), and it keeps transactions: in auto-commit mode (the
// default) each statement commits on its own; with SQL_ATTR_AUTOCOMMIT off the statements
// wait for SQLEndTran, and a failed statement undoes only itself. Switching auto-commit back
// on commits what is open; a connection closed inside a transaction loses it.
//
// Switches, from the connection attribute FAIL or else QAVTOR_ODBC_STUB_FAIL: "connect" refuses
// every connection, "statement" every statement, "lose" makes a statement find its connection
// gone (SQLSTATE 08S01) and leaves the connection dead. The attribute REFUSE, or else
// QAVTOR_ODBC_STUB_REFUSE, refuses each statement that binds that text as one of its values.
// QAVTOR_ODBC_STUB_EXPECT_UID, _PWD and _DBQ, when set, are compared with the attributes
// received; a difference refuses the login.
//
// QAVTOR_ODBC_STUB_CONTROL names a control file with which a test makes the database lose its
// connections once. The file holds one word; it is removed when its event happens, so writing
// it again arms it again:
//   "drop-after-commit": right after the next commit the database drops every open
//     connection, as a restart does. The client sees each one dead (SQL_ATTR_CONNECTION_DEAD)
//     without a round trip, as it sees a socket the server closed.
//   "cut-after-commit": the same, but silently, as a firewall cuts idle connections: a dropped
//     connection looks alive until a call on it fails.
//   "lose-commit-answer": the next commit by SQLEndTran lands, and then the connection goes
//     before the answer arrives: the call fails with SQLSTATE 08S01.
// What a dropped connection had not committed is lost: it can never commit. The first call on
// it that reaches the database (executing a statement, ending a transaction) fails with SQLSTATE
// 08S01 and closes it, which rolls back its SQLite transaction; every later call on it fails
// with 08003. Calls that the client answers by itself (allocating and preparing a statement,
// binding values, switching auto-commit) do not find out.
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "testing/odbc/conn_string.h"

namespace {

struct DiagRec {
    std::string state;
    std::string text;
};

struct Handle {
    std::vector<DiagRec> diags;
    SQLRETURN Fail(std::string state, std::string text) {
        diags.push_back({std::move(state), "[stand-in driver] " + std::move(text)});
        return SQL_ERROR;
    }
};

struct Env : Handle {
    SQLINTEGER version = SQL_OV_ODBC3;
};

struct SqliteClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};

// How the database dropped a connection.
enum Dropped { kNotDropped, kDroppedSeen, kDroppedSilently };

struct Dbc;
void Unregister(Dbc* dbc);

struct Dbc : Handle {
    Env* env = nullptr;
    std::unique_ptr<sqlite3, SqliteClose> db;
    bool refuse_statements = false;
    bool lose_connection = false;
    std::string refuse_value;  // a statement binding this text is refused; empty: none
    bool autocommit = true;
    bool in_transaction = false;  // a SQLite transaction is open on db
    // Set by whichever thread commits when the control file says so; read by every call.
    std::atomic<Dropped> dropped{kNotDropped};
    bool lost = false;  // a call found the connection gone: every later call fails

    Dbc() = default;
    Dbc(const Dbc&) = delete;
    Dbc& operator=(const Dbc&) = delete;
    ~Dbc() { Unregister(this); }
};

// The open connections, which the database can drop all at once.
std::mutex registry_mu;
std::set<Dbc*> registry;  // guarded by registry_mu

void Register(Dbc* dbc) {
    std::lock_guard lock(registry_mu);
    registry.insert(dbc);
}

void Unregister(Dbc* dbc) {
    std::lock_guard lock(registry_mu);
    registry.erase(dbc);
}

// The word of the control file; empty when there is none. Called under registry_mu, so that
// one event happens once.
std::string ControlWord(const char* path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

// The connection is gone: closing it rolls back what it had not committed.
void Lose(Dbc* dbc) {
    dbc->db.reset();
    dbc->in_transaction = false;
    dbc->lost = true;
}

// SQL_SUCCESS when the connection can serve a call that the client answers by itself; else
// the failure, reported on `h`.
SQLRETURN Open(Dbc* dbc, Handle* h) {
    if (dbc->lost) return h->Fail("08003", "the connection was lost");
    if (!dbc->db) return h->Fail("08003", "not connected");
    return SQL_SUCCESS;
}

// The same for a call that reaches the database, which finds out that it dropped the connection.
SQLRETURN Reach(Dbc* dbc, Handle* h) {
    if (dbc->dropped != kNotDropped && !dbc->lost) {
        Lose(dbc);
        return h->Fail("08S01", "communication link failure: the database dropped the connection");
    }
    return Open(dbc, h);
}

struct Param {
    SQLSMALLINT c_type = 0;
    SQLSMALLINT sql_type = 0;
    SQLPOINTER value = nullptr;
    SQLLEN* indicator = nullptr;
};

struct Stmt : Handle {
    Dbc* dbc = nullptr;
    std::string sql;
    bool prepared = false;
    std::map<SQLUSMALLINT, Param> params;
    SQLLEN row_count = -1;
};

Handle* AsHandle(SQLSMALLINT type, SQLHANDLE h) {
    switch (type) {
        case SQL_HANDLE_ENV:
            return static_cast<Env*>(h);
        case SQL_HANDLE_DBC:
            return static_cast<Dbc*>(h);
        case SQL_HANDLE_STMT:
            return static_cast<Stmt*>(h);
        default:
            return nullptr;
    }
}

std::string Setting(const std::map<std::string, std::string>& attrs, const std::string& key, const char* env) {
    if (auto it = attrs.find(key); it != attrs.end()) return it->second;
    const char* v = std::getenv(env);
    return v != nullptr ? v : "";
}

// --- the statement ---------------------------------------------------------------------

struct Token {
    enum Kind { kWord, kIdent, kString, kNumber, kMark, kPunct, kEnd } kind;
    std::string text;
    size_t offset;
};

struct DateOf {};  // the value passes through TO_DATE(?, 'YYYY-MM-DD')

struct Into {
    std::string schema, table;
    std::vector<std::string> columns;
    std::vector<bool> dates;  // per value
};

class Reader {
  public:
    explicit Reader(const std::string& sql) : sql_(sql) { Next(); }

    std::optional<std::vector<Into>> Statement(std::string& error) {
        std::vector<Into> intos;
        if (!Word("INSERT") || !Word("ALL")) return Fail(error);
        while (tok_.kind == Token::kWord && Upper(tok_.text) == "INTO") {
            Next();
            Into into;
            if (!Ident(into.schema) || !Punct(".") || !Ident(into.table) || !Punct("(")) return Fail(error);
            do {
                std::string column;
                if (!Ident(column)) return Fail(error);
                into.columns.push_back(column);
            } while (Take(","));
            if (!Punct(")") || !Word("VALUES") || !Punct("(")) return Fail(error);
            do {
                if (Take("?", Token::kMark)) {
                    into.dates.push_back(false);
                } else if (Word("TO_DATE")) {
                    if (!Punct("(") || !Mark() || !Punct(",") || !Literal("YYYY-MM-DD") || !Punct(")"))
                        return Fail(error);
                    into.dates.push_back(true);
                } else {
                    expected_ = "\"?\" or TO_DATE(?, 'YYYY-MM-DD')";
                    return Fail(error);
                }
            } while (Take(","));
            if (!Punct(")")) return Fail(error);
            if (into.columns.size() != into.dates.size()) {
                error = "an INTO clause names " + std::to_string(into.columns.size()) + " columns but gives " +
                        std::to_string(into.dates.size()) + " values";
                return std::nullopt;
            }
            intos.push_back(std::move(into));
        }
        if (intos.empty()) {
            expected_ = "INTO";
            return Fail(error);
        }
        if (!Word("SELECT") || !Take("1", Token::kNumber) || !Word("FROM") || !Word("DUAL")) {
            if (expected_.empty()) expected_ = "SELECT 1 FROM DUAL";
            return Fail(error);
        }
        if (tok_.kind != Token::kEnd) {
            expected_ = "the end of the statement";
            return Fail(error);
        }
        return intos;
    }

  private:
    static std::string Upper(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }

    std::optional<std::vector<Into>> Fail(std::string& error) {
        std::string found = tok_.kind == Token::kEnd ? "the end" : "\"" + tok_.text + "\"";
        error = "cannot read the statement at offset " + std::to_string(tok_.offset) + ": expected " + expected_ +
                ", found " + found;
        return std::nullopt;
    }

    bool Take(const std::string& text, Token::Kind kind = Token::kPunct) {
        if (tok_.kind != kind || tok_.text != text) {
            expected_ = "\"" + text + "\"";
            return false;
        }
        Next();
        return true;
    }
    bool Punct(const std::string& p) { return Take(p); }
    bool Mark() { return Take("?", Token::kMark); }
    bool Word(const std::string& w) {
        if (tok_.kind != Token::kWord || Upper(tok_.text) != w) {
            expected_ = w;
            return false;
        }
        Next();
        return true;
    }
    bool Ident(std::string& out) {
        if (tok_.kind != Token::kIdent) {
            expected_ = "a double-quoted name";
            return false;
        }
        out = tok_.text;
        Next();
        return true;
    }
    bool Literal(const std::string& text) {
        if (tok_.kind != Token::kString || tok_.text != text) {
            expected_ = "'" + text + "'";
            return false;
        }
        Next();
        return true;
    }

    void Next() {
        while (pos_ < sql_.size() && std::isspace(static_cast<unsigned char>(sql_[pos_]))) ++pos_;
        tok_ = {Token::kEnd, "", pos_};
        if (pos_ >= sql_.size()) return;
        char c = sql_[pos_];
        if (c == '"' || c == '\'') {
            std::string text;
            size_t i = pos_ + 1;
            for (;; ++i) {
                if (i >= sql_.size()) {
                    tok_ = {Token::kPunct, std::string(1, c), pos_};  // unterminated: never matches
                    pos_ = sql_.size();
                    return;
                }
                if (sql_[i] == c) {
                    if (i + 1 < sql_.size() && sql_[i + 1] == c) {
                        text.push_back(c);
                        ++i;
                        continue;
                    }
                    break;
                }
                text.push_back(sql_[i]);
            }
            tok_ = {c == '"' ? Token::kIdent : Token::kString, text, pos_};
            pos_ = i + 1;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t i = pos_;
            while (i < sql_.size() && (std::isalnum(static_cast<unsigned char>(sql_[i])) || sql_[i] == '_')) ++i;
            tok_ = {Token::kWord, sql_.substr(pos_, i - pos_), pos_};
            pos_ = i;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            size_t i = pos_;
            while (i < sql_.size() && std::isdigit(static_cast<unsigned char>(sql_[i]))) ++i;
            tok_ = {Token::kNumber, sql_.substr(pos_, i - pos_), pos_};
            pos_ = i;
        } else {
            tok_ = {c == '?' ? Token::kMark : Token::kPunct, std::string(1, c), pos_};
            ++pos_;
        }
    }

    const std::string& sql_;
    size_t pos_ = 0;
    Token tok_{Token::kEnd, "", 0};
    std::string expected_;
};

std::string Quote(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    return out + "\"";
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A text of the form YYYY-MM-DD naming a real day, as the database's DATE (midnight).
std::optional<std::string> ReadDate(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y == 0 || m < 1 || m > 12 || d < 1) return std::nullopt;
    if (d > kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0)) return std::nullopt;
    return s + " 00:00:00";
}

// A decimal number text: optional sign, digits, optional fraction.
std::optional<double> ReadDecimal(const std::string& s) {
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(s[i]))) {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0) return std::nullopt;
    return std::strtod(s.c_str(), nullptr);
}

using Cell = std::variant<std::monostate, std::string, double, long long>;

// Reads bound value n as the column wants it; on failure fills state and error.
std::optional<Cell> ReadParam(Stmt* st, SQLUSMALLINT n, bool date, std::string& state, std::string& error) {
    auto refuse = [&](const char* sqlstate, std::string why) -> std::optional<Cell> {
        state = sqlstate;
        error = std::move(why);
        return std::nullopt;
    };
    auto it = st->params.find(n);
    if (it == st->params.end()) return refuse("07002", "value " + std::to_string(n) + " is not bound");
    const Param& p = it->second;
    if (p.indicator != nullptr && *p.indicator == SQL_NULL_DATA) return Cell{};
    std::string text;
    if (p.c_type == SQL_C_CHAR) {
        const char* data = static_cast<const char*>(p.value);
        SQLLEN len =
            p.indicator == nullptr || *p.indicator == SQL_NTS ? static_cast<SQLLEN>(std::strlen(data)) : *p.indicator;
        text.assign(data, static_cast<size_t>(len));
    } else if (p.c_type == SQL_C_DOUBLE && !date) {
        return Cell{*static_cast<const double*>(p.value)};
    } else if ((p.c_type == SQL_C_SBIGINT) && !date) {
        return Cell{static_cast<long long>(*static_cast<const SQLBIGINT*>(p.value))};
    } else {
        return refuse("HYC00", "value " + std::to_string(n) + " has a C type this driver does not read");
    }
    if (date) {
        auto day = ReadDate(text);
        if (!day) return refuse("22008", "cannot read \"" + text + "\" as a date of the form YYYY-MM-DD");
        return Cell{*day};
    }
    switch (p.sql_type) {
        case SQL_DECIMAL:
        case SQL_NUMERIC:
        case SQL_DOUBLE:
        case SQL_FLOAT:
        case SQL_REAL:
        case SQL_INTEGER:
        case SQL_BIGINT: {
            auto v = ReadDecimal(text);
            if (!v) return refuse("22018", "cannot read \"" + text + "\" as a number");
            return Cell{*v};
        }
        default:
            return Cell{text};
    }
}

// Runs a statement of SQLite's own, without a result.
bool Sqlite(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Ends the open transaction of a connection, if any; a commit that fails rolls back and
// gives SQLite's message in `why`.
bool EndTransaction(Dbc* dbc, bool commit, std::string* why = nullptr) {
    if (!dbc->in_transaction) return true;
    bool ok = Sqlite(dbc->db.get(), commit ? "COMMIT" : "ROLLBACK");
    if (!ok && why != nullptr) *why = sqlite3_errmsg(dbc->db.get());
    if (!ok && commit) Sqlite(dbc->db.get(), "ROLLBACK");
    dbc->in_transaction = false;
    return ok;
}

// Commits the open transaction of a connection, as EndTransaction does, and does what the
// control file asks of a commit. `lose_answer` (SQLEndTran) takes "lose-commit-answer" and
// tells whether it was taken. The other connections are marked dropped before the commit
// releases the database's write lock, so none of them gets a statement and its commit past
// the drop without finding out.
bool Commit(Dbc* dbc, std::string* why, bool* lose_answer = nullptr) {
    const char* path = std::getenv("QAVTOR_ODBC_STUB_CONTROL");
    if (path == nullptr) return EndTransaction(dbc, true, why);
    std::lock_guard lock(registry_mu);  // one event happens once
    std::string word = ControlWord(path);
    Dropped how = word == "drop-after-commit"  ? kDroppedSeen
                  : word == "cut-after-commit" ? kDroppedSilently
                                               : kNotDropped;
    if (lose_answer != nullptr) *lose_answer = word == "lose-commit-answer";
    if (how != kNotDropped || (lose_answer != nullptr && *lose_answer)) std::remove(path);
    for (Dbc* other : registry) {
        if (other != dbc && how != kNotDropped) other->dropped = how;
    }
    bool ok = EndTransaction(dbc, true, why);
    if (how != kNotDropped) dbc->dropped = how;
    return ok;
}

// A statement that failed while writing undoes what it wrote (and, in auto-commit mode, its
// transaction) and reports SQLite's message.
SQLRETURN SqliteFail(Stmt* st, const char* what) {
    std::string text = std::string(what) + ": " + sqlite3_errmsg(st->dbc->db.get());
    sqlite3* db = st->dbc->db.get();
    if (st->dbc->in_transaction) {
        Sqlite(db, "ROLLBACK TO statement");
        Sqlite(db, "RELEASE statement");
        if (st->dbc->autocommit) EndTransaction(st->dbc, false);
    }
    return st->Fail("HY000", text);
}

struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};

SQLRETURN Run(Stmt* st) {
    if (st->dbc->refuse_statements) return st->Fail("HY000", "statements are refused (switch \"statement\")");
    if (SQLRETURN rc = Reach(st->dbc, st); rc != SQL_SUCCESS) return rc;
    if (st->dbc->lose_connection) {
        Lose(st->dbc);
        return st->Fail("08S01", "the connection was lost (switch \"lose\")");
    }
    std::string error;
    Reader reader(st->sql);
    auto intos = reader.Statement(error);
    if (!intos) return st->Fail("42000", error);
    size_t target_columns = 0;
    for (const auto& into : *intos) target_columns += into.columns.size();
    if (target_columns > 999) return st->Fail("HY000", "ORA-24335: cannot support more than 1000 columns");
    // Values are read before anything is written, so a bad one stores nothing.
    std::vector<std::vector<Cell>> rows;
    SQLUSMALLINT n = 0;
    for (const auto& into : *intos) {
        std::vector<Cell> row;
        for (bool date : into.dates) {
            std::string state;
            auto cell = ReadParam(st, ++n, date, state, error);
            if (!cell) return st->Fail(state, error);
            row.push_back(std::move(*cell));
        }
        rows.push_back(std::move(row));
    }
    if (const std::string& refused = st->dbc->refuse_value; !refused.empty()) {
        for (const auto& row : rows) {
            for (const auto& cell : row) {
                if (const auto* s = std::get_if<std::string>(&cell); s != nullptr && *s == refused)
                    return st->Fail("HY000", "statement refused: it binds \"" + refused + "\" (switch REFUSE)");
            }
        }
    }
    sqlite3* db = st->dbc->db.get();
    if (!st->dbc->in_transaction) {
        if (!Sqlite(db, "BEGIN IMMEDIATE")) return SqliteFail(st, "begin");
        st->dbc->in_transaction = true;
    }
    if (!Sqlite(db, "SAVEPOINT statement")) return SqliteFail(st, "savepoint");
    for (size_t r = 0; r < intos->size(); ++r) {
        const Into& into = (*intos)[r];
        std::string table = Quote(into.schema + "." + into.table);
        std::string columns, marks;
        for (const auto& c : into.columns) {
            columns += (columns.empty() ? "" : ",") + Quote(c);
            marks += marks.empty() ? "?" : ",?";
        }
        std::string create = "CREATE TABLE IF NOT EXISTS " + table + " (" + columns + ")";
        if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return SqliteFail(st, "create");
        std::string insert = "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")";
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, insert.c_str(), -1, &raw, nullptr) != SQLITE_OK) return SqliteFail(st, "insert");
        std::unique_ptr<sqlite3_stmt, StmtFinalize> ins(raw);
        for (size_t i = 0; i < rows[r].size(); ++i) {
            int k = static_cast<int>(i + 1);
            const Cell& cell = rows[r][i];
            if (const auto* s = std::get_if<std::string>(&cell)) {
                sqlite3_bind_text(raw, k, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
            } else if (const auto* d = std::get_if<double>(&cell)) {
                sqlite3_bind_double(raw, k, *d);
            } else if (const auto* l = std::get_if<long long>(&cell)) {
                sqlite3_bind_int64(raw, k, *l);
            } else {
                sqlite3_bind_null(raw, k);
            }
        }
        if (sqlite3_step(raw) != SQLITE_DONE) return SqliteFail(st, "insert");
    }
    if (!Sqlite(db, "RELEASE statement")) return SqliteFail(st, "release");
    std::string why;
    if (st->dbc->autocommit && !Commit(st->dbc, &why)) return st->Fail("HY000", "commit: " + why);
    st->row_count = static_cast<SQLLEN>(rows.size());
    return SQL_SUCCESS;
}

SQLRETURN Connect(Dbc* dbc, const std::string& text) {
    std::map<std::string, std::string> attrs;
    std::string error;
    if (!testsupport::ParseOdbcConnectionString(text, attrs, &error))
        return dbc->Fail("HY000", "cannot read the connection string: " + error);
    std::string fail = Setting(attrs, "FAIL", "QAVTOR_ODBC_STUB_FAIL");
    if (fail == "connect") return dbc->Fail("08001", "connections are refused (switch \"connect\")");
    for (const char* key : {"UID", "PWD", "DBQ"}) {
        const char* want = std::getenv((std::string("QAVTOR_ODBC_STUB_EXPECT_") + key).c_str());
        auto it = attrs.find(key);
        if (want != nullptr && (it == attrs.end() || it->second != want))
            return dbc->Fail("28000", std::string("login refused: ") + key + " does not match");
    }
    std::string path = Setting(attrs, "DATABASE", "QAVTOR_ODBC_STUB_DB");
    if (path.empty()) return dbc->Fail("HY000", "no SQLite file: set DATABASE or QAVTOR_ODBC_STUB_DB");
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    dbc->db.reset(db);
    if (rc != SQLITE_OK) return dbc->Fail("08001", "cannot open " + path + ": " + sqlite3_errstr(rc));
    sqlite3_busy_timeout(db, 10000);
    dbc->refuse_statements = fail == "statement";
    dbc->lose_connection = fail == "lose";
    dbc->refuse_value = Setting(attrs, "REFUSE", "QAVTOR_ODBC_STUB_REFUSE");
    Register(dbc);
    return SQL_SUCCESS;
}

void WriteText(const std::string& s, SQLPOINTER out, SQLSMALLINT size, SQLSMALLINT* len) {
    if (len != nullptr) *len = static_cast<SQLSMALLINT>(s.size());
    if (out != nullptr && size > 0) {
        size_t n = std::min(s.size(), static_cast<size_t>(size - 1));
        std::memcpy(out, s.data(), n);
        static_cast<char*>(out)[n] = '\0';
    }
}

}  // namespace

extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    switch (type) {
        case SQL_HANDLE_ENV:
            *output = new Env;
            return SQL_SUCCESS;
        case SQL_HANDLE_DBC: {
            auto* dbc = new Dbc;
            dbc->env = static_cast<Env*>(input);
            *output = dbc;
            return SQL_SUCCESS;
        }
        case SQL_HANDLE_STMT: {
            auto* dbc = static_cast<Dbc*>(input);
            dbc->diags.clear();
            if (SQLRETURN rc = Open(dbc, dbc); rc != SQL_SUCCESS) return rc;
            auto* st = new Stmt;
            st->dbc = dbc;
            *output = st;
            return SQL_SUCCESS;
        }
        default:
            return SQL_ERROR;
    }
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE h) {
    switch (type) {
        case SQL_HANDLE_ENV:
            delete static_cast<Env*>(h);
            return SQL_SUCCESS;
        case SQL_HANDLE_DBC:
            delete static_cast<Dbc*>(h);
            return SQL_SUCCESS;
        case SQL_HANDLE_STMT:
            delete static_cast<Stmt*>(h);
            return SQL_SUCCESS;
        default:
            return SQL_ERROR;
    }
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV env, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
    if (attr == SQL_ATTR_ODBC_VERSION)
        static_cast<Env*>(env)->version = static_cast<SQLINTEGER>(reinterpret_cast<SQLLEN>(value));
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV env, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER, SQLINTEGER*) {
    if (attr == SQL_ATTR_ODBC_VERSION && value != nullptr)
        *static_cast<SQLINTEGER*>(value) = static_cast<Env*>(env)->version;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
    auto* dbc = static_cast<Dbc*>(h);
    dbc->diags.clear();
    if (dbc->lost) return dbc->Fail("08003", "the connection was lost");
    if (attr == SQL_ATTR_AUTOCOMMIT) {
        bool on = reinterpret_cast<SQLULEN>(value) == SQL_AUTOCOMMIT_ON;
        if (on && !dbc->autocommit && dbc->in_transaction) {
            // Switching auto-commit on commits what is open, which reaches the database.
            if (SQLRETURN rc = Reach(dbc, dbc); rc != SQL_SUCCESS) return rc;
            std::string why;
            if (!Commit(dbc, &why)) return dbc->Fail("HY000", "commit: " + why);
        }
        dbc->autocommit = on;
    }
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER, SQLINTEGER*) {
    auto* dbc = static_cast<Dbc*>(h);
    dbc->diags.clear();
    if (value == nullptr) return SQL_SUCCESS;
    switch (attr) {
        case SQL_ATTR_CONNECTION_DEAD: {
            bool dead = !dbc->db || dbc->dropped == kDroppedSeen;
            *static_cast<SQLUINTEGER*>(value) = dead ? SQL_CD_TRUE : SQL_CD_FALSE;
            return SQL_SUCCESS;
        }
        case SQL_ATTR_AUTOCOMMIT:
            *static_cast<SQLUINTEGER*>(value) = dbc->autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
            return SQL_SUCCESS;
        default:
            return dbc->Fail("HYC00", "connection attribute not supported");
    }
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC h, SQLHWND, SQLCHAR* in, SQLSMALLINT in_len, SQLCHAR* out,
                                   SQLSMALLINT out_size, SQLSMALLINT* out_len, SQLUSMALLINT) {
    auto* dbc = static_cast<Dbc*>(h);
    dbc->diags.clear();
    std::string text =
        in_len == SQL_NTS ? reinterpret_cast<char*>(in) : std::string(reinterpret_cast<char*>(in), in_len);
    SQLRETURN rc = Connect(dbc, text);
    if (rc != SQL_SUCCESS) {
        dbc->db.reset();
        return rc;
    }
    WriteText(text, out, out_size, out_len);
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLConnect(SQLHDBC h, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT) {
    auto* dbc = static_cast<Dbc*>(h);
    dbc->diags.clear();
    return dbc->Fail("IM001", "data source names are not supported; connect with a connection string");
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC h) {
    auto* dbc = static_cast<Dbc*>(h);
    dbc->diags.clear();
    Unregister(dbc);
    dbc->db.reset();
    dbc->in_transaction = false;
    dbc->dropped = kNotDropped;
    dbc->lost = false;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT size, SQLSMALLINT* len) {
    auto* dbc = static_cast<Dbc*>(h);
    dbc->diags.clear();
    auto small = [&](SQLUSMALLINT v) {
        if (value != nullptr) *static_cast<SQLUSMALLINT*>(value) = v;
        if (len != nullptr) *len = sizeof v;
        return SQL_SUCCESS;
    };
    auto text = [&](const char* s) {
        WriteText(s, value, size, len);
        return SQL_SUCCESS;
    };
    switch (type) {
        case SQL_DRIVER_ODBC_VER:
            return text("03.80");
        case SQL_DRIVER_NAME:
            return text("libqavtor_odbc_stub.so");
        case SQL_DRIVER_VER:
        case SQL_DBMS_VER:
            return text("01.00.0000");
        case SQL_DBMS_NAME:
            return text("stand-in");
        case SQL_CURSOR_COMMIT_BEHAVIOR:
        case SQL_CURSOR_ROLLBACK_BEHAVIOR:
            return small(SQL_CB_CLOSE);
        case SQL_TXN_CAPABLE:
            return small(SQL_TC_DML);
        default:
            return dbc->Fail("HYC00", "information type " + std::to_string(type) + " not supported");
    }
}

SQLRETURN SQL_API SQLPrepare(SQLHSTMT h, SQLCHAR* sql, SQLINTEGER len) {
    auto* st = static_cast<Stmt*>(h);
    st->diags.clear();
    if (SQLRETURN rc = Open(st->dbc, st); rc != SQL_SUCCESS) return rc;
    st->sql = len == SQL_NTS ? reinterpret_cast<char*>(sql) : std::string(reinterpret_cast<char*>(sql), len);
    st->prepared = true;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT h, SQLUSMALLINT n, SQLSMALLINT io, SQLSMALLINT c_type, SQLSMALLINT sql_type,
                                   SQLULEN, SQLSMALLINT, SQLPOINTER value, SQLLEN, SQLLEN* indicator) {
    auto* st = static_cast<Stmt*>(h);
    st->diags.clear();
    if (SQLRETURN rc = Open(st->dbc, st); rc != SQL_SUCCESS) return rc;
    if (n == 0) return st->Fail("07009", "parameter number 0");
    if (io != SQL_PARAM_INPUT) return st->Fail("HYC00", "only input parameters are supported");
    st->params[n] = {c_type, sql_type, value, indicator};
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT h) {
    auto* st = static_cast<Stmt*>(h);
    st->diags.clear();
    if (!st->prepared) return st->Fail("HY010", "no statement prepared");
    return Run(st);
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT h, SQLCHAR* sql, SQLINTEGER len) {
    SQLPrepare(h, sql, len);
    return SQLExecute(h);
}

SQLRETURN SQL_API SQLNumParams(SQLHSTMT h, SQLSMALLINT* count) {
    auto* st = static_cast<Stmt*>(h);
    SQLSMALLINT n = 0;
    bool quoted = false;
    for (char c : st->sql) {
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) ++n;
    }
    if (count != nullptr) *count = n;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT, SQLSMALLINT* count) {
    if (count != nullptr) *count = 0;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN* count) {
    if (count != nullptr) *count = static_cast<Stmt*>(h)->row_count;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT option) {
    auto* st = static_cast<Stmt*>(h);
    if (option == SQL_DROP) {
        delete st;
    } else if (option == SQL_RESET_PARAMS) {
        st->params.clear();
    }
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLCancel(SQLHSTMT) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT completion) {
    if (type != SQL_HANDLE_DBC) return SQL_ERROR;  // transactions are ended per connection
    auto* dbc = static_cast<Dbc*>(h);
    dbc->diags.clear();
    if (SQLRETURN rc = Reach(dbc, dbc); rc != SQL_SUCCESS) return rc;
    if (completion != SQL_COMMIT && completion != SQL_ROLLBACK) return dbc->Fail("HY012", "invalid completion type");
    std::string why;
    bool lose_answer = false;
    bool ok = completion == SQL_COMMIT ? Commit(dbc, &why, &lose_answer) : EndTransaction(dbc, false, &why);
    if (!ok) return dbc->Fail("HY000", "end of transaction: " + why);
    if (lose_answer) {
        Lose(dbc);
        return dbc->Fail("08S01", "communication link failure: the connection went before the commit was answered");
    }
    return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }

SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT h, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER*) {
    return static_cast<Stmt*>(h)->Fail("HYC00", "statement attribute not supported");
}

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLCHAR* state, SQLINTEGER* native,
                                SQLCHAR* text, SQLSMALLINT size, SQLSMALLINT* len) {
    Handle* handle = AsHandle(type, h);
    if (handle == nullptr || rec < 1) return SQL_ERROR;
    if (static_cast<size_t>(rec) > handle->diags.size()) return SQL_NO_DATA;
    const DiagRec& d = handle->diags[static_cast<size_t>(rec) - 1];
    if (state != nullptr) WriteText(d.state, state, 6, nullptr);
    if (native != nullptr) *native = 0;
    WriteText(d.text, text, size, len);
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER value,
                                  SQLSMALLINT, SQLSMALLINT*) {
    Handle* handle = AsHandle(type, h);
    if (handle == nullptr) return SQL_ERROR;
    if (rec == 0 && field == SQL_DIAG_NUMBER && value != nullptr) {
        *static_cast<SQLINTEGER*>(value) = static_cast<SQLINTEGER>(handle->diags.size());
        return SQL_SUCCESS;
    }
    return SQL_NO_DATA;
}

}  // extern "C"
