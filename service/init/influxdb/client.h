#pragma once
// InfluxDB 1.x client: HTTP (query, write, ping) or UDP datagrams (write only), the
// line protocol, and the decoding of query answers. Clients are safe for concurrent use.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/init/opened.h"
#include "service/tsdb/records.h"
#include "service/util/timex/timex.h"

namespace service::influxdb {

// One point of the line protocol, checked and escaped when made.
class Point {
  public:
    // Refuses a point without fields, an empty field name, a NaN or infinite value and a
    // time outside the signed 64-bit nanosecond range. A zero `ts` means no time.
    static Result<Point> New(const std::string& measurement, const std::map<std::string, std::string>& tags,
                             const std::map<std::string, tsdb::FieldValue>& fields, const timex::Time& ts);

    // The line for a precision ("ns", "u", "ms", "s", "m", "h"); the time truncated to it.
    std::string Line(std::string_view precision) const;
    // The line with the time rounded to the millisecond and written in nanoseconds.
    std::string LineRoundedToMilli() const;

  private:
    std::string key_and_fields_;  // escaped measurement, tags, a blank, fields
    bool has_time_ = false;
    int64_t nanos_ = 0;
};

struct BatchPoints {
    std::string Precision;
    std::string Database;
    std::string RetentionPolicy;
    std::string WriteConsistency;
    std::vector<Point> Points;
};

// The decoded answer of the query endpoint.
struct Response {
    std::vector<tsdb::QueryResult> Results;
    std::string Err;
};

// An answer body: malloc'd bytes with room for the parser's padding after them.
class Body {
  public:
    Body() = default;
    ~Body() { std::free(data_); }
    Body(Body&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) { o.data_ = nullptr, o.size_ = o.cap_ = 0; }
    Body& operator=(Body&& o) noexcept;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    // Appends bytes; false when memory runs out.
    bool Append(const char* p, size_t n);
    // Makes room for `n` bytes in all (plus padding).
    bool Reserve(size_t n);
    std::string_view View() const { return {data_ ? data_ : "", size_}; }
    size_t Capacity() const { return cap_; }
    // Hands the bytes over (to be freed with std::free).
    char* Release() {
        char* p = data_;
        data_ = nullptr;
        size_ = cap_ = 0;
        return p;
    }

  private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// The largest answer the decoders take (the on-demand parser's own limit); the client reads
// no more of an answer than this.
inline constexpr size_t kMaxAnswerBytes = 0xFFFFFFFF;

// Decodes a query answer; the cells of every series point into the body, which the
// result keeps. Numbers keep their decimal text, times stay texts. An object that gives
// one of the members read (or a tag key) twice is refused.
Result<Response> DecodeResponse(Body body);
// Decodes a query answer handing its series and rows to `visit` as they are read; the
// results come back without series. The body is freed when the walk ends. Visits the same
// series and rows and fails with the same error as the whole decoding.
Result<Response> DecodeResponse(Body body, tsdb::SeriesVisitor& visit);

class Client {
  public:
    virtual ~Client() = default;
    virtual Error Ping(std::chrono::seconds wait) = 0;
    virtual Result<Response> Query(const std::string& command, const std::string& database) = 0;
    // Query with the series handed to `visit` (see DecodeResponse); by default Query's series.
    virtual Result<Response> QueryEach(const std::string& command, const std::string& database,
                                       tsdb::SeriesVisitor& visit);
    virtual Error Write(const BatchPoints& bp) = 0;
    virtual Error Close() = 0;
};

// Makes the client that cfg names and pings it (wait 10 s). With a failed ping the
// clean-up function comes back beside the error, without a client.
Opened<Client> NewInfluxDB(config::Influx cfg);

}  // namespace service::influxdb
