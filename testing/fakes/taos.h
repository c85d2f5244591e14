#pragma once
// A stand-in for a TDengine server's REST interface (POST /rest/sql[/<db>] with Basic
// authentication): it keeps databases, super tables and sub-tables in memory, runs the
// statements the TDengine store sends, and answers with the server's error texts.

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeTaos {
  public:
    FakeTaos();
    ~FakeTaos();

    int Port() const { return port_; }
    // The data source text for the store: root:taosdata@http(127.0.0.1:port)/.
    std::string DSN() const;

    struct SubTable {
        std::string super;
        std::map<std::string, std::string> tags;
        std::vector<std::map<std::string, std::string>> rows;  // column -> literal as stored
    };
    struct SuperTable {
        std::vector<std::pair<std::string, std::string>> columns;  // name, type
        std::vector<std::string> tags;
    };

    void AddDatabase(const std::string& db);
    void AddSuperTable(const std::string& qualified, SuperTable table);
    // Statements containing `needle` fail with `error`, or wait `delay_ms` first.
    void FailWhen(const std::string& needle, const std::string& error);
    void DelayWhen(const std::string& needle, int delay_ms);
    // The answer (JSON) to a statement that starts with `prefix`.
    void Answer(const std::string& prefix, const std::string& json);

    std::vector<std::string> Statements();
    std::optional<SubTable> Table(const std::string& qualified);
    std::optional<SuperTable> Super(const std::string& qualified);
    int MaxConcurrentInserts();
    std::string LastAuthorization();

  private:
    std::string Run(const std::string& sql);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::set<std::string> databases_;
    std::map<std::string, SuperTable> supers_;
    std::map<std::string, SubTable> tables_;
    std::vector<std::pair<std::string, std::string>> failures_;
    std::vector<std::pair<std::string, int>> delays_;
    std::vector<std::pair<std::string, std::string>> answers_;
    std::vector<std::string> statements_;
    std::string authorization_;
    int inserts_now_ = 0;
    int inserts_max_ = 0;
};

// Splits a list of SQL literals or names at top-level commas, unquoting 'texts'.
std::vector<std::string> SplitSqlList(const std::string& list);

}  // namespace testsupport
