#pragma once
// The TDengine driver layer: drivers registered by name (the REST driver under "taosSql"),
// the SQL handle DB that runs statements on their connections, held in the shared bounded
// pool, and the TDengine connector that opens it. DB is safe for concurrent use;
// connections are opened on demand.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/opened.h"
#include "service/tsdb/cell.h"
#include "service/util/pool/pool.h"

namespace service::taos {

// One value of a result row as a driver read it.
struct Value {
    tsdb::Cell::Kind Kind = tsdb::Cell::Kind::kNull;
    int64_t Int = 0;  // kBool (0/1), kInt, kTime (nanoseconds since the Unix epoch)
    double Float = 0;
    std::string Text;  // kText, kBytes
};

struct ColumnType {
    std::string Name;
    std::string DatabaseTypeName;  // the server's type name, e.g. "TIMESTAMP", "DOUBLE"
};

// A result set, advanced row by row. Not thread-safe.
class Rows {
  public:
    virtual ~Rows() = default;
    virtual bool Next() = 0;
    // The error that ended the iteration early, if any.
    virtual Error Err() = 0;
    virtual Result<std::vector<std::string>> Columns() = 0;
    virtual Result<std::vector<ColumnType>> ColumnTypes() = 0;
    // The current row as a list of values.
    virtual Result<std::vector<Value>> Values() = 0;
    // The current row read into texts, one per column; a null cannot be read.
    virtual Error Scan(const std::vector<std::string*>& dest) = 0;
    virtual Error Close() = 0;
};

// One connection of a driver. Used by one task at a time. Destroying it frees what it holds,
// as the pool drops a connection it does not keep by destroying it.
class Conn {
  public:
    virtual ~Conn() = default;
    virtual Error Exec(const Context& ctx, const std::string& sql) = 0;
    virtual Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql) = 0;
    virtual Error Close() = 0;
};

class Driver {
  public:
    virtual ~Driver() = default;
    // Checks a data source text without connecting.
    virtual Error Check(const std::string& dsn) = 0;
    virtual Result<std::unique_ptr<Conn>> Open(const std::string& dsn) = 0;
};

// Registers a driver under a name (replacing one of the same name); a null driver removes it.
void Register(const std::string& name, std::shared_ptr<Driver> driver);

// The most idle connections a DB keeps for reuse, as a standard SQL pool keeps by default; one
// that comes back to a full idle list is closed, so a burst of statements leaves no more open
// connections behind than this.
inline constexpr size_t kMaxIdleConns = 2;

class DB {
  public:
    // Opens a pool for a registered driver; nothing is connected yet.
    static Result<std::shared_ptr<DB>> Open(const std::string& driver_name, const std::string& dsn);

    // At most n open connections; 0 or less: no limit. The idle ones kept stay within
    // kMaxIdleConns (and within n).
    void SetMaxOpenConns(int64_t n);
    Error Exec(const Context& ctx, const std::string& sql);
    Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql);
    Error Close();

    DB(std::shared_ptr<Driver> driver, std::string dsn);

  private:
    Result<std::unique_ptr<Conn>> Dial() const;

    std::shared_ptr<Driver> driver_;
    const std::string dsn_;
    pool::Pool<Conn> conns_;
};

// The most body bytes the "taosSql" driver reads of one answer, which it parses whole: far
// above the answer to any statement of the service, and where an answer that never ends is
// cut off.
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 30;

// Opens the TDengine pool (driver "taosSql", cfg.Addr as data source text).
Opened<DB> NewTaosDB(config::Taos cfg);

// The data source text user:password@protocol(host:port)/database.
struct DSN {
    std::string User, Password, Protocol, Host;
    int Port = 0;
    std::string Database;
};
Result<DSN> ParseDSN(const std::string& text);

// A text as a TDengine string literal, between single quotes.
std::string Quote(std::string_view text);

}  // namespace service::taos
