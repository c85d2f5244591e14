// The "taosSql" driver: statements travel to the server's REST interface (HTTP POST of
// the statement text to /rest/sql[/<database>], Basic authentication); answers are JSON
// with column metadata, rows, and error codes with their texts.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "service/init/taos/driver.h"
#include "service/util/curlx/curl.h"
#include "service/util/strings/strings.h"

namespace service::taos {

namespace {

using strings::Upper;

// A result read whole from the answer.
class RestRows final : public Rows {
  public:
    // The columns may be fewer than a row's cells, since Query keeps every cell of a data row.
    RestRows(std::vector<ColumnType> cols, std::vector<std::vector<Value>> rows)
        : cols_(std::move(cols)), rows_(std::move(rows)) {}

    // The first call stays on row 0 and later calls advance. The index stops at the row count, so
    // with two rows the calls give true, true, false, false.
    bool Next() override {
        if (closed_) return false;
        if (started_ && cur_ < rows_.size()) ++cur_;
        started_ = true;
        return cur_ < rows_.size();
    }
    // The whole answer was read before this object existed, so no error can arise while iterating.
    Error Err() override { return {}; }
    Result<std::vector<std::string>> Columns() override {
        if (closed_) return {{}, errors::Plain("sql: Rows are closed")};
        std::vector<std::string> names;
        for (const auto& c : cols_) names.push_back(c.Name);
        return {std::move(names), {}};
    }
    Result<std::vector<ColumnType>> ColumnTypes() override {
        if (closed_) return {{}, errors::Plain("sql: Rows are closed")};
        return {cols_, {}};
    }
    Result<std::vector<Value>> Values() override {
        if (!Current()) return {{}, errors::Plain("sql: no current row")};
        return {rows_[cur_], {}};
    }
    Error Scan(const std::vector<std::string*>& dest) override {
        if (!Current()) return errors::Plain("sql: Scan called without calling Next");
        const auto& row = rows_[cur_];
        // The destination count is checked against the row's width, not the column count.
        if (dest.size() != row.size()) {
            return errors::Errorf("sql: expected {} destination arguments in Scan, not {}", row.size(), dest.size());
        }
        for (size_t i = 0; i < row.size(); ++i) {
            const Value& v = row[i];
            // Booleans become "true" or "false". Integers and times become decimal text, with
            // times in nanoseconds. Floats use fmt's default format. Text and bytes are copied as
            // they are.
            switch (v.Kind) {
                case tsdb::Cell::Kind::kNull:
                    return errors::Errorf(
                        "sql: Scan error on column index {}, name \"{}\": converting NULL to string is unsupported", i,
                        i < cols_.size() ? cols_[i].Name : std::string());  // a row may be wider than its columns
                case tsdb::Cell::Kind::kBool:
                    *dest[i] = v.Int ? "true" : "false";
                    break;
                case tsdb::Cell::Kind::kInt:
                case tsdb::Cell::Kind::kTime:
                    *dest[i] = std::to_string(v.Int);
                    break;
                case tsdb::Cell::Kind::kFloat:
                    *dest[i] = fmt::format("{}", v.Float);
                    break;
                default:
                    *dest[i] = v.Text;
            }
        }
        return {};
    }
    // After Close, Next returns false and every accessor reports an error.
    Error Close() override {
        closed_ = true;
        return {};
    }

  private:
    bool Current() const { return !closed_ && started_ && cur_ < rows_.size(); }
    std::vector<ColumnType> cols_;
    std::vector<std::vector<Value>> rows_;
    size_t cur_ = 0;
    bool started_ = false;
    bool closed_ = false;
};

// A TIMESTAMP sent as a millisecond count, in nanoseconds; none outside the signed 64-bit range.
std::optional<int64_t> MillisToNanos(const nlohmann::json& j) {
    // An unsigned value above INT64_MAX is refused before get<int64_t> could wrap it.
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    int64_t nanos = 0;
    // The largest millisecond count that fits is 9223372036854. For example, 1700000000000 ms
    // gives 1700000000000000000 ns.
    if (__builtin_mul_overflow(j.get<int64_t>(), int64_t{1000000}, &nanos)) return std::nullopt;
    return nanos;
}

Result<Value> ToValue(const nlohmann::json& j, const ColumnType& column) {
    Value v;
    // A JSON null keeps the default kNull value.
    if (j.is_null()) return {v, {}};
    // Cells past the listed columns get the unnamed column, whose type is empty. Their integers
    // therefore read as kInt, never as TIMESTAMP.
    const std::string& t = column.DatabaseTypeName;  // upper case
    if (j.is_boolean()) {
        v.Kind = tsdb::Cell::Kind::kBool;
        v.Int = j.get<bool>();
    } else if (j.is_number_integer() && t == "TIMESTAMP") {
        const auto nanos = MillisToNanos(j);
        if (!nanos) {
            return {{}, errors::Errorf("taosSql: column \"{}\": TIMESTAMP {} is out of range", column.Name, j.dump())};
        }
        v.Kind = tsdb::Cell::Kind::kTime;
        v.Int = *nanos;
    } else if (j.is_number_integer()) {
        v.Kind = tsdb::Cell::Kind::kInt;
        v.Int = j.get<int64_t>();
    } else if (j.is_number()) {
        v.Kind = tsdb::Cell::Kind::kFloat;
        v.Float = j.get<double>();
    } else if (j.is_string()) {
        // Strings in VARBINARY or GEOMETRY columns are kept as bytes, and any other string is
        // text.
        v.Kind = (t == "VARBINARY" || t == "GEOMETRY") ? tsdb::Cell::Kind::kBytes : tsdb::Cell::Kind::kText;
        v.Text = j.get<std::string>();
    } else {
        v.Kind = tsdb::Cell::Kind::kText;
        // Arrays and objects are kept as their JSON text.
        v.Text = j.dump();
    }
    return {std::move(v), {}};
}

// An answer that is JSON but not of the expected shape.
Error Malformed(long status, std::string_view why, const std::string& body) {
    // Only the first 256 bytes of the body go into the message.
    return errors::Errorf("taosSql: HTTP status {}: {}: {}", status, why, body.substr(0, 256));
}

class RestConn final : public Conn {
  public:
    // Each connection owns one curl handle. Post reports the connection as closed if that handle
    // is null.
    explicit RestConn(DSN dsn) : dsn_(std::move(dsn)), curl_(curl_easy_init()) {}

    Error Exec(const Context& ctx, const std::string& sql) override {
        // Exec keeps only the error; a successful answer is discarded.
        auto [answer, err] = Post(ctx, sql);
        return err;
    }

    Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql) override {
        auto [answer, err] = Post(ctx, sql);
        if (err) return {nullptr, err};
        std::vector<ColumnType> cols;
        if (auto it = answer.find("column_meta"); it != answer.end() && it->is_array()) {
            for (const auto& m : *it) {
                // Entries are read as [name, type, ...]. Entries that are not arrays, or are
                // empty, are skipped, and a missing name or type stays empty.
                if (!m.is_array() || m.empty()) continue;
                ColumnType c;
                c.Name = m[0].is_string() ? m[0].get<std::string>() : "";
                if (m.size() > 1 && m[1].is_string()) c.DatabaseTypeName = Upper(m[1].get<std::string>());
                cols.push_back(std::move(c));
            }
        }
        std::vector<std::vector<Value>> rows;
        if (auto it = answer.find("data"); it != answer.end() && it->is_array()) {
            static const ColumnType kUnnamed;
            for (const auto& r : *it) {
                if (!r.is_array()) continue;
                std::vector<Value> row;
                for (size_t i = 0; i < r.size(); ++i) {
                    auto [v, verr] = ToValue(r[i], i < cols.size() ? cols[i] : kUnnamed);
                    // One cell that cannot be converted fails the whole query.
                    if (verr) return {nullptr, verr};
                    row.push_back(std::move(v));
                }
                rows.push_back(std::move(row));
            }
        }
        return {std::make_unique<RestRows>(std::move(cols), std::move(rows)), {}};
    }

    Error Close() override {
        // Freeing the handle makes every later Post report a closed connection.
        curl_.reset();
        return {};
    }

  private:
    Result<nlohmann::json> Post(const Context& ctx, const std::string& sql) {
        // An expired or cancelled context fails before any request is made.
        if (Error err = ContextError(ctx)) return {{}, err};
        if (!curl_) return {{}, errors::Plain("taosSql: connection is closed")};
        curlx::Request request;
        request.method = "POST";
        request.url = fmt::format("{}://{}:{}/rest/sql", dsn_.Protocol, dsn_.Host, dsn_.Port);
        if (!dsn_.Database.empty()) request.url += "/" + dsn_.Database;
        curlx::SlistPtr headers;
        curlx::Append(headers, "Content-Type: text/plain");
        request.headers = headers.get();
        request.body = &sql;
        request.basic.emplace(dsn_.User, dsn_.Password);
        request.max_body = kMaxAnswerBytes;
        // The remaining time is truncated to milliseconds but kept at no less than one; for
        // example, 900us gives 1 ms rather than the 0 that would mean no time-out.
        if (auto rem = ctx.Remaining()) {
            request.timeout =
                std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*rem));
        }
        const curlx::Answer reply = curlx::Perform(curl_.get(), request);
        // Transport failures, time-outs and answers over max_body all end here, with the URL in
        // the message.
        if (reply.Failed()) {
            return {{}, errors::Errorf("taosSql: POST {}: {}", request.url, reply.Reason())};
        }
        const long status = reply.status;
        const std::string& body = reply.body;
        // Parsing with exceptions disabled marks bad JSON as discarded instead of throwing.
        nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
        if (answer.is_discarded() || !answer.is_object()) {
            return {{}, errors::Errorf("taosSql: HTTP status {}: {}", status, body.substr(0, 256))};
        }
        uint64_t code = 0;  // the server's code; a negative one is read in two's complement
        if (auto it = answer.find("code"); it != answer.end()) {
            if (!it->is_number_integer()) return {{}, Malformed(status, "\"code\" is not an integer", body)};
            // A negative code is cast to unsigned, keeping its two's-complement bits.
            code = it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(it->get<int64_t>());
        }
        if (code != 0) {
            std::string desc;
            if (auto it = answer.find("desc"); it != answer.end()) {
                if (!it->is_string()) return {{}, Malformed(status, "\"desc\" is not a text", body)};
                desc = it->get<std::string>();
            }
            // Only the low 16 bits are shown; for example, code -2147483114 is 0xFFFFFFFF80000216
            // as unsigned and prints as [0x216].
            return {{}, errors::Errorf("[0x{:x}] {}", code & 0xffff, desc)};
        }
        // The server's code is checked first, so its description wins over the HTTP status. A
        // non-200 status with code 0 is still an error.
        if (status != 200) return {{}, errors::Errorf("taosSql: HTTP status {}", status)};
        return {std::move(answer), {}};
    }

    DSN dsn_;
    curlx::CurlPtr curl_;
};

class RestDriver final : public Driver {
  public:
    // Checking only parses the text and opens no connection.
    Error Check(const std::string& dsn) override { return ParseDSN(dsn).err; }
    Result<std::unique_ptr<Conn>> Open(const std::string& dsn) override {
        auto [d, err] = ParseDSN(dsn);
        if (err) return {nullptr, err};
        return {std::make_unique<RestConn>(std::move(d)), {}};
    }
};

}  // namespace

// The registry calls this factory once to fill the "taosSql" entry.
std::shared_ptr<Driver> NewRestDriver() { return std::make_shared<RestDriver>(); }

}  // namespace service::taos
