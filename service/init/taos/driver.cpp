/*
 * Keeps a process-wide registry from names to drivers, preloaded with the REST driver under
 * "taosSql", and builds the DB handle on it. DB::Open looks up a driver and lets it check the data
 * source text; the DB then leases connections from a pool that dials through that driver on
 * demand. Exec and Query run their driver call through RunDriverCall, which turns a thrown
 * exception into an error and discards the connection. NewTaosDB adds the configured connection
 * limit and a cleanup that closes the pool. ParseDSN and Quote are the text helpers the driver
 * uses.
 */
#include "service/init/taos/driver.h"

#include <exception>
#include <map>
#include <type_traits>
#include <utility>

#include "service/logger/logger.h"

namespace service::taos {

std::shared_ptr<Driver> NewRestDriver();  // rest_driver.cpp

namespace {

// The mutex must be held for every read or write of the map.
struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Driver>> drivers;  // guarded by mu
};

Registry& Drivers() {
    // The function-local static runs its initializer once, even with concurrent callers. The
    // registry is never freed, so it stays usable during static destruction.
    static Registry* r = [] {
        auto* reg = new Registry;
        reg->drivers["taosSql"] = NewRestDriver();
        return reg;
    }();
    return *r;
}

// Runs a driver call on a leased connection. An exception becomes an error and condemns the
// connection: its state is unknown, so it is closed and not given back for reuse.
template <class F>
auto RunDriverCall(pool::Lease<Conn>& conn, F&& call) -> decltype(call(*conn)) {
    using R = decltype(call(*conn));
    Error err;
    try {
        return call(*conn);
    } catch (const std::exception& e) {
        err = errors::Errorf("sql: driver failed: {}", e.what());
    } catch (...) {
        err = errors::Plain("sql: driver failed");
    }
    conn.Drop();
    try {
        (void)conn->Close();  // the driver call's failure is the error returned
    } catch (...) {           // the connection is dropped either way
    }
    // R is either a plain Error or a Result. A Result gets an empty value next to the error, such
    // as a null Rows pointer for Query.
    if constexpr (std::is_same_v<R, Error>) {
        return err;
    } else {
        return R{{}, std::move(err)};
    }
}

}  // namespace

// A DB copies its driver pointer at Open, so replacing or removing a name later does not affect
// DBs already opened.
void Register(const std::string& name, std::shared_ptr<Driver> driver) {
    Registry& r = Drivers();
    std::lock_guard lock(r.mu);
    if (driver)
        r.drivers[name] = std::move(driver);
    else
        r.drivers.erase(name);
}

Result<std::shared_ptr<DB>> DB::Open(const std::string& driver_name, const std::string& dsn) {
    std::shared_ptr<Driver> driver;
    {
        Registry& r = Drivers();
        std::lock_guard lock(r.mu);
        auto it = r.drivers.find(driver_name);
        if (it != r.drivers.end()) driver = it->second;
    }
    if (!driver) return {nullptr, errors::Errorf("sql: unknown driver \"{}\"", driver_name)};
    // A malformed data source fails here, before any DB exists; a valid one still connects
    // nothing.
    if (Error err = driver->Check(dsn)) return {nullptr, err};
    return {std::make_shared<DB>(std::move(driver), dsn), {}};
}

DB::DB(std::shared_ptr<Driver> driver, std::string dsn)
    : driver_(std::move(driver)),
      dsn_(std::move(dsn)),
      conns_(errors::Plain("sql: database is closed"), [this](const Context&) { return Dial(); }) {
    conns_.SetMaxIdle(kMaxIdleConns);
}

// Zero or a negative count maps to pool::kNoLimit; for example, a configured MaxConn of 0 gives no
// limit.
void DB::SetMaxOpenConns(int64_t n) { conns_.SetMaxOpen(n > 0 ? static_cast<size_t>(n) : pool::kNoLimit); }

Result<std::unique_ptr<Conn>> DB::Dial() const {
    try {
        // A driver Open that throws a std::exception becomes an error result, so the pool sees an
        // ordinary failed dial.
        return driver_->Open(dsn_);
    } catch (const std::exception& e) {
        return {nullptr, errors::Errorf("sql: driver failed: {}", e.what())};
    }
}

Error DB::Exec(const Context& ctx, const std::string& sql) {
    auto [conn, err] = conns_.Take(ctx);
    // A failed Take, for example a closed pool or an expired context, returns before any driver
    // call.
    if (err) return err;
    return RunDriverCall(conn, [&](Conn& c) { return c.Exec(ctx, sql); });
}

Result<std::unique_ptr<Rows>> DB::Query(const Context& ctx, const std::string& sql) {
    auto [conn, err] = conns_.Take(ctx);
    if (err) return {nullptr, err};
    return RunDriverCall(conn, [&](Conn& c) { return c.Query(ctx, sql); });  // the driver reads the whole result
}

Error DB::Close() {
    // The pool applies this closer to the connections it still holds, and Close returns the pool's
    // error.
    return conns_.Close([](Conn& c) { return c.Close(); });
}

Opened<DB> NewTaosDB(config::Taos cfg) {
    auto [db, err] = DB::Open("taosSql", cfg.Addr);
    if (err) return {nullptr, nullptr, errors::Wrapf(err, "创建TaosDB客户端错误: {:+}", err)};
    db->SetMaxOpenConns(cfg.MaxConn);
    // The cleanup holds its own copy of the shared pointer, so the pool lives until the cleanup
    // runs. Being noexcept, it only logs a close error and swallows anything thrown.
    Cleanup cleanup = [db = db]() noexcept {
        try {
            if (Error e = db->Close()) logger::Errorf("taos close error: {}", e.Text());
        } catch (...) {
        }
    };
    return {std::move(db), std::move(cleanup), {}};
}

// For example, "root:pw@http(taos.test:6041)/db" gives user root, password pw, protocol http, host
// taos.test, port 6041 and database db.
Result<DSN> ParseDSN(const std::string& text) {
    DSN d;
    // Splitting at the last '@' keeps any earlier '@' inside the credentials.
    const auto at = text.rfind('@');
    if (at == std::string::npos) return {{}, errors::Plain("taosSql: invalid data source: missing user@")};
    const std::string cred = text.substr(0, at);
    // Only the first colon separates user from password. Without a colon the whole text is the
    // user and the password stays empty.
    const auto colon = cred.find(':');
    d.User = cred.substr(0, colon);
    if (colon != std::string::npos) d.Password = cred.substr(colon + 1);
    std::string rest = text.substr(at + 1);
    const auto open = rest.find('(');
    const auto close = rest.find(')');
    // A ')' before '(' is rejected as well as a missing one.
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return {{}, errors::Plain("taosSql: invalid data source: expected protocol(host:port)")};
    }
    d.Protocol = rest.substr(0, open);
    if (d.Protocol != "http" && d.Protocol != "https") {
        return {{}, errors::Errorf("taosSql: protocol \"{}\" is not supported (http or https)", d.Protocol)};
    }
    const std::string hostport = rest.substr(open + 1, close - open - 1);
    // The last colon starts the port, so "a:b:6041" gives host "a:b".
    const auto pc = hostport.rfind(':');
    d.Host = hostport.substr(0, pc);
    if (d.Host.empty()) return {{}, errors::Plain("taosSql: invalid data source: missing host")};
    if (pc != std::string::npos) {
        try {
            size_t used = 0;
            d.Port = std::stoi(hostport.substr(pc + 1), &used);
            // The used-length check rejects trailing text such as "6041x". Values below 1 or above
            // 65535 are thrown into the same catch, as are stoi's own failures.
            if (used != hostport.size() - pc - 1 || d.Port <= 0 || d.Port > 65535) throw std::invalid_argument("port");
        } catch (const std::exception&) {
            return {{}, errors::Plain("taosSql: invalid data source: bad port")};
        }
    } else {
        // Without a port, 6041 is used.
        d.Port = 6041;
    }
    std::string tail = rest.substr(close + 1);
    // Everything after '?' is ignored.
    if (const auto q = tail.find('?'); q != std::string::npos) tail = tail.substr(0, q);
    // An empty tail means no database. Any other tail must start with '/', and the rest of it
    // names the database.
    if (!tail.empty() && tail[0] == '/')
        d.Database = tail.substr(1);
    else if (!tail.empty())
        return {{}, errors::Plain("taosSql: invalid data source: expected /database")};
    return {std::move(d), {}};
}

// Backslashes and single quotes get a backslash in front; for example, it's becomes 'it\'s'.
std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace service::taos
