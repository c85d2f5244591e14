#pragma once
// The SQL engine: a pool of ODBC connections opened through the driver manager, executing one
// statement text with positional values in auto-commit mode, or several inside one
// transaction, and echoing every statement to a sink.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/pool/pool.h"

namespace app {

// A bound value: absent (NULL), a text, or a number.
using Value = std::variant<std::monostate, std::string, double>;

// Receives one whole echo line (ending in a line feed) per call; called from many threads at
// once, so it must be safe for concurrent use.
using EchoSink = std::function<void(std::string_view line)>;

// The sink that writes to standard output, one write per line.
EchoSink StdoutSink();

// The statement with every question mark that lies outside quoted text and comments numbered
// :1, :2, ... in order; `count` receives the number of marks.
std::string NumberPlaceholders(std::string_view sql, int* count = nullptr);

// A pool of ODBC connections. Safe for concurrent use: each execution takes a connection of
// its own, waiting while MaxOpenConns are busy. Every connection is held by a lease of the
// pool, so it goes back on every path, exceptions included; one that was lost, or whose
// driver call threw, is closed rather than reused, and an idle one that the driver knows has
// died since is closed and replaced as it is taken.
class SqlEngine {
  public:
    struct Conn;
    struct Env;
    using Lease = service::pool::Lease<Conn>;

    struct Stats {
        int open = 0;    // connections open, busy or idle
        int in_use = 0;  // connections held by an execution
        int idle = 0;
    };

    // Opens the pool on a ready connection string; no connection is made yet. `name` is the
    // driver name the ping echo shows.
    static service::Result<std::shared_ptr<SqlEngine>> Open(std::string name, std::string connection_string,
                                                            EchoSink out = StdoutSink());
    ~SqlEngine();
    SqlEngine(const SqlEngine&) = delete;
    SqlEngine& operator=(const SqlEngine&) = delete;

    // 0 or less: no limit (the default).
    void SetMaxOpenConns(int n);
    // 0 or less: no idle connection is kept; the default keeps 2.
    void SetMaxIdleConns(int n);
    // Switches the statement echo on or off (off at first).
    void ShowSQL(bool on);

    // Opens (or reuses) a connection, checks it and writes the "PING DATABASE" echo line.
    service::Error Ping();

    // Runs one statement with positional values in auto-commit mode. The echo line is written
    // after the statement ran, whether or not it failed.
    service::Error Exec(std::string_view sql, const std::vector<Value>& args);

    // A transaction on one connection of the pool, held until Commit or Rollback. What is not
    // committed is rolled back when the object goes. Not thread-safe; it must not outlive the
    // engine that began it.
    //
    // When its connection turns out to be gone (SQLSTATE class 08) before the commit is sent,
    // nothing of the transaction was committed, so it runs once more, whole, on a new
    // connection: every statement that had succeeded, then the one that met the dead
    // connection. When that fails too, or the commit itself meets a dead connection (it may
    // have landed before its answer was lost), the error goes to the caller.
    class Tx {
      public:
        ~Tx();
        Tx(const Tx&) = delete;
        Tx& operator=(const Tx&) = delete;

        // Runs and echoes one statement as Exec does, inside the transaction. The values are
        // kept until the transaction ends, for the run on a new connection.
        service::Error Exec(std::string_view sql, std::vector<Value>&& args);
        service::Error Exec(std::string_view sql, const std::vector<Value>& args);
        // Ends the transaction; the connection goes back to the pool in auto-commit mode.
        // A failed commit rolls back. Either one ends it: later calls are refused.
        service::Error Commit();
        service::Error Rollback();

      private:
        friend class SqlEngine;
        struct Statement {
            std::string sql;
            std::vector<Value> args;
        };

        Tx(SqlEngine& engine, Lease conn);
        service::Error End(bool commit);
        // Gives up the dead connection and, the first time, runs the statements sent so far on
        // a new one; else, or when that fails, the transaction is over and the error returned
        // (`cause` the second time).
        service::Error RunAgain(service::Error cause);

        SqlEngine& engine_;
        Lease conn_;  // empty once ended
        std::vector<Statement> sent_;
        bool ran_again_ = false;
    };

    // Takes a connection of its own (waiting as Exec does) and switches its auto-commit off.
    service::Result<std::unique_ptr<Tx>> Begin();

    // Closes the idle connections and refuses further work; busy connections close when they
    // come back. Safe to call more than once.
    service::Error Close();

    Stats GetStats() const;

  private:
    SqlEngine(std::string name, std::string connection_string, EchoSink out, std::shared_ptr<Env> env);

    // A connection for an execution: an idle one that the driver knows is dead is closed and
    // the next one taken. With `fresh`, every idle one met is closed until a new one is made.
    service::Result<Lease> Take(bool fresh);
    void Echo(std::string_view message);
    // Checks the number of values, runs `execute` (which gives the statement's error) when it
    // matches, and echoes the statement.
    template <class Run>
    service::Error Echoed(std::string_view sql, const std::vector<Value>& args, Run&& execute);

    const std::string name_;
    const std::string connection_string_;
    const EchoSink out_;
    const std::shared_ptr<Env> env_;

    service::pool::Pool<Conn> conns_;  // no bound on the wait: statements carry no deadline
    mutable std::mutex mu_;            // guards show_sql_
    bool show_sql_ = false;
};

}  // namespace app
