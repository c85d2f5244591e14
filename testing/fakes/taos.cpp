/*
 * Emulates an SQL-over-HTTP database on a loopback httplib server. POSTs to /rest/sql, with or
 * without one trailing word, carry a single statement in the body. Run answers it with JSON
 * holding code, column_meta, data and rows. Run records every statement and applies the test-set
 * failures, delays and prefix answers. It then matches a fixed set of statement shapes by regex
 * against an in-memory model: databases, super tables (columns and tag names) and sub-tables (tags
 * and rows). All of that state sits under one mutex, which the delay step releases so that
 * concurrent inserts can be counted.
 */
#include "testing/fakes/taos.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <regex>

namespace testsupport {

namespace {
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}
std::string ErrorAnswer(int code, const std::string& desc) {
    return nlohmann::json{{"code", code}, {"desc", desc}}.dump();
}
std::string Ok() { return R"({"code":0,"column_meta":[["affected_rows","INT",4]],"data":[[1]],"rows":1})"; }
}  // namespace

// Splits on commas outside single quotes. Backslash escapes the next character inside quotes, and
// the quotes themselves are dropped. Example: "'a,b', 2" gives ["a,b", "2"].
std::vector<std::string> SplitSqlList(const std::string& list) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (size_t i = 0; i < list.size(); ++i) {
        char c = list[i];
        if (quoted) {
            if (c == '\\' && i + 1 < list.size())
                cur += list[++i];
            else if (c == '\'')
                quoted = false;
            else
                cur += c;
        } else if (c == '\'') {
            quoted = any = true;
        } else if (c == ',') {
            out.push_back(cur);
            cur.clear();
        } else if (c != ' ' || !cur.empty()) {
            cur += c;
            any = true;
        }
    }
    // Empty input gives no elements, while "''" gives one empty element and "a," gives ["a", ""].
    if (any || !out.empty()) out.push_back(cur);
    for (auto& s : out) {
        while (!s.empty() && s.back() == ' ') s.pop_back();
    }
    return out;
}

FakeTaos::FakeTaos() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mu_);
            // Only the latest request's header is kept, overwritten by each call.
            authorization_ = req.get_header_value("Authorization");
        }
        res.set_content(Run(req.body), "application/json");
    };
    server_.Post("/rest/sql", handler);
    server_.Post(R"(/rest/sql/(\w+))", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeTaos::~FakeTaos() {
    server_.stop();
    thread_.join();
}

std::string FakeTaos::DSN() const { return "root:taosdata@http(127.0.0.1:" + std::to_string(port_) + ")/"; }

void FakeTaos::AddDatabase(const std::string& db) {
    std::lock_guard lock(mu_);
    databases_.insert(db);
}
void FakeTaos::AddSuperTable(const std::string& qualified, SuperTable table) {
    std::lock_guard lock(mu_);
    // The database is the part before the first '.'; a name without a dot counts whole as the
    // database.
    databases_.insert(qualified.substr(0, qualified.find('.')));
    supers_[qualified] = std::move(table);
}
void FakeTaos::FailWhen(const std::string& needle, const std::string& error) {
    std::lock_guard lock(mu_);
    failures_.emplace_back(needle, error);
}
void FakeTaos::DelayWhen(const std::string& needle, int delay_ms) {
    std::lock_guard lock(mu_);
    delays_.emplace_back(needle, delay_ms);
}
void FakeTaos::Answer(const std::string& prefix, const std::string& json) {
    std::lock_guard lock(mu_);
    answers_.emplace_back(prefix, json);
}
std::vector<std::string> FakeTaos::Statements() {
    std::lock_guard lock(mu_);
    return statements_;
}
std::optional<FakeTaos::SubTable> FakeTaos::Table(const std::string& qualified) {
    std::lock_guard lock(mu_);
    auto it = tables_.find(qualified);
    if (it == tables_.end()) return std::nullopt;
    return it->second;
}
std::optional<FakeTaos::SuperTable> FakeTaos::Super(const std::string& qualified) {
    std::lock_guard lock(mu_);
    auto it = supers_.find(qualified);
    if (it == supers_.end()) return std::nullopt;
    return it->second;
}
int FakeTaos::MaxConcurrentInserts() {
    std::lock_guard lock(mu_);
    return inserts_max_;
}
std::string FakeTaos::LastAuthorization() {
    std::lock_guard lock(mu_);
    return authorization_;
}

std::string FakeTaos::Run(const std::string& sql) {
    // rfind at position 0 is a prefix test: only statements starting with INSERT count.
    const bool is_insert = sql.rfind("INSERT", 0) == 0;
    int delay = 0;
    {
        std::lock_guard lock(mu_);
        statements_.push_back(sql);
        for (const auto& [needle, error] : failures_) {
            // The first matching failure wins and returns before the insert counter is touched.
            if (sql.find(needle) != std::string::npos) return ErrorAnswer(0x2600, error);
        }
        for (const auto& [needle, ms] : delays_) {
            // Every matching delay overwrites the previous one, so the last match added decides
            // the sleep.
            if (sql.find(needle) != std::string::npos) delay = ms;
        }
        // The counter goes up before the unlocked sleep and down after it, so overlapping delayed
        // inserts raise the maximum; two inserts delayed 100 ms at once give 2.
        if (is_insert) inserts_max_ = std::max(inserts_max_, ++inserts_now_);
    }
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard lock(mu_);
    if (is_insert) --inserts_now_;
    for (const auto& [prefix, json] : answers_) {
        // Prefix answers are checked in the order they were added. Because they come before the
        // model, they take precedence over it and leave its state unchanged.
        if (sql.rfind(prefix, 0) == 0) return json;
    }
    std::smatch m;
    static const std::regex create_db(R"(^CREATE DATABASE (\w+)$)");
    static const std::regex create_stb(R"(^CREATE STABLE IF NOT EXISTS (\w+)\.(\w+) \((.*)\) TAGS \((.*)\)$)");
    static const std::regex insert(
        R"(^INSERT INTO (\w+)\.(\w+) USING (\w+\.\w+) TAGS \((.*)\) \(([\w, ]*)\) VALUES \((.*)\)$)");
    static const std::regex last_row(R"(^SELECT last_row\(\*\) FROM (\w+\.\w+)$)");
    static const std::regex add_column(R"(^ALTER STABLE (\w+\.\w+) ADD COLUMN (\w+) (\S+)$)");
    static const std::regex tags(R"(^SELECT id, department FROM (\w+\.\w+)$)");
    static const std::regex set_tag(R"(^ALTER TABLE (\w+\.\w+) SET TAG (\w+)=(.*)$)");
    // Column names are compared case-insensitively, for both insert checks and ALTER.
    auto has_column = [](const SuperTable& st, const std::string& name) {
        return std::any_of(st.columns.begin(), st.columns.end(),
                           [&](const auto& c) { return Upper(c.first) == Upper(name); });
    };
    if (std::regex_match(sql, m, create_db)) {
        databases_.insert(m[1]);
        return Ok();
    }
    if (std::regex_match(sql, m, create_stb)) {
        if (!databases_.count(m[1])) return ErrorAnswer(0x388, "Database not specified or available");
        const std::string name = m[1].str() + "." + m[2].str();
        // An existing super table gives success without changes, in line with IF NOT EXISTS.
        if (supers_.count(name)) return Ok();
        SuperTable st;
        for (const auto& def : SplitSqlList(m[3])) {
            // Each column definition is split at its first space: "ts TIMESTAMP" becomes ("ts",
            // "TIMESTAMP"). For tags, only the name is kept.
            st.columns.emplace_back(def.substr(0, def.find(' ')), def.substr(def.find(' ') + 1));
        }
        for (const auto& def : SplitSqlList(m[4])) st.tags.push_back(def.substr(0, def.find(' ')));
        supers_[name] = std::move(st);
        return Ok();
    }
    if (std::regex_match(sql, m, insert)) {
        if (!databases_.count(m[1])) return ErrorAnswer(0x388, "Database not specified or available");
        auto st = supers_.find(m[3]);
        if (st == supers_.end()) return ErrorAnswer(0x2603, "Table does not exist");
        const auto names = SplitSqlList(m[5]);
        const auto values = SplitSqlList(m[6]);
        const auto tag_values = SplitSqlList(m[4]);
        for (const auto& n : names) {
            if (!has_column(st->second, n)) return ErrorAnswer(0x2602, "invalid column name: " + n);
        }
        // The column names are checked first, so an unknown name is reported before any count
        // mismatch.
        if (names.size() != values.size() || tag_values.size() != st->second.tags.size()) {
            return ErrorAnswer(0x2600, "syntax error near values");
        }
        const std::string table = m[1].str() + "." + m[2].str();
        auto [it, made] = tables_.try_emplace(table);
        // Only the first insert into a sub-table sets its super table and tag values; later
        // inserts' tags are not stored.
        if (made) {
            it->second.super = m[3];
            for (size_t i = 0; i < tag_values.size(); ++i) it->second.tags[st->second.tags[i]] = tag_values[i];
        }
        std::map<std::string, std::string> row;
        // Row keys are the column names as written in the statement, not as declared.
        for (size_t i = 0; i < names.size(); ++i) row[names[i]] = values[i];
        it->second.rows.push_back(std::move(row));
        return Ok();
    }
    if (std::regex_match(sql, m, last_row)) {
        auto st = supers_.find(m[1]);
        if (st == supers_.end()) return ErrorAnswer(0x2603, "Table does not exist");
        nlohmann::json meta = nlohmann::json::array();
        for (const auto& [name, type] : st->second.columns) {
            meta.push_back({"last_row(" + name + ")", Upper(type), 8});
        }
        // The answer describes the columns but carries no data, with rows 0 whatever was inserted.
        return nlohmann::json{{"code", 0}, {"column_meta", meta}, {"data", nlohmann::json::array()}, {"rows", 0}}
            .dump();
    }
    if (std::regex_match(sql, m, add_column)) {
        auto st = supers_.find(m[1]);
        if (st == supers_.end()) return ErrorAnswer(0x2603, "Table does not exist");
        if (has_column(st->second, m[2])) return ErrorAnswer(0x2653, "Duplicated column names");
        st->second.columns.emplace_back(m[2], m[3]);
        return Ok();
    }
    if (std::regex_match(sql, m, tags)) {
        auto t = tables_.find(m[1]);
        if (t == tables_.end()) return ErrorAnswer(0x2603, "Table does not exist");
        const auto& st = supers_[t->second.super];
        for (const char* tag : {"id", "department"}) {
            if (std::find(st.tags.begin(), st.tags.end(), tag) == st.tags.end()) {
                return ErrorAnswer(0x2602, std::string("invalid column name: ") + tag);
            }
        }
        nlohmann::json data = nlohmann::json::array();
        // Each inserted row yields one data row that repeats the table's current id and department
        // tags.
        for (size_t i = 0; i < t->second.rows.size(); ++i) {
            data.push_back({t->second.tags["id"], t->second.tags["department"]});
        }
        return nlohmann::json{{"code", 0},
                              {"column_meta", {{"id", "VARCHAR", 100}, {"department", "VARCHAR", 100}}},
                              {"data", data},
                              {"rows", data.size()}}
            .dump();
    }
    if (std::regex_match(sql, m, set_tag)) {
        auto t = tables_.find(m[1]);
        if (t == tables_.end()) return ErrorAnswer(0x2603, "Table does not exist");
        auto v = SplitSqlList(m[3]);
        // The value goes through SplitSqlList, so "'dept2'" is stored as dept2 and an empty value
        // as "".
        t->second.tags[m[2]] = v.empty() ? "" : v[0];
        return Ok();
    }
    // Any other statement gets an error quoting at most its first 20 characters.
    return ErrorAnswer(0x2600, "syntax error near \"" + sql.substr(0, 20) + "\"");
}

}  // namespace testsupport
