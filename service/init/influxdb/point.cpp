#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "service/init/influxdb/client.h"

namespace service::influxdb {

namespace {

constexpr int64_t kMinNanoTime = std::numeric_limits<int64_t>::min() + 2;
constexpr int64_t kMaxNanoTime = std::numeric_limits<int64_t>::max() - 1;

// Appends `s` with a backslash before every character of `special`.
void AppendEscaped(std::string& out, std::string_view s, std::string_view special) {
    for (char c : s) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
}

constexpr std::string_view kMeasurementSpecial = ", ";
constexpr std::string_view kKeySpecial = ",= ";

}  // namespace

Result<Point> Point::New(const std::string& measurement, const std::map<std::string, std::string>& tags,
                         const std::map<std::string, tsdb::FieldValue>& fields, const timex::Time& ts) {
    if (measurement.empty()) return {{}, errors::Plain("missing measurement")};
    if (fields.empty()) return {{}, errors::Plain("point without fields is unsupported")};
    Point p;
    if (!ts.IsZero()) {
        auto ns = ts.UnixNano();
        if (!ns || *ns < kMinNanoTime || *ns > kMaxNanoTime) {
            return {{}, errors::Errorf("Time outside range {} - {}", kMinNanoTime, kMaxNanoTime)};
        }
        p.has_time_ = true;
        p.nanos_ = *ns;
    }
    std::string& out = p.key_and_fields_;
    AppendEscaped(out, measurement, kMeasurementSpecial);
    for (const auto& [k, v] : tags) {  // sorted by key; empty keys and values carry nothing
        if (k.empty() || v.empty()) continue;
        out += ',';
        AppendEscaped(out, k, kKeySpecial);
        out += '=';
        AppendEscaped(out, v, kKeySpecial);
    }
    out += ' ';
    bool first = true;
    for (const auto& [k, v] : fields) {
        if (k.empty()) return {{}, errors::Plain("invalid field name: empty")};
        if (!first) out += ',';
        first = false;
        AppendEscaped(out, k, kKeySpecial);
        out += '=';
        if (const double* d = std::get_if<double>(&v)) {
            if (std::isnan(*d)) return {{}, errors::Errorf("NaN is an unsupported value for field {}", k)};
            if (std::isinf(*d)) return {{}, errors::Errorf("+/-Inf is an unsupported value for field {}", k)};
            out += fmt::format("{}", *d);
        } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
            out += fmt::format("{}i", *i);
        } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
            if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return {{}, errors::Errorf("unsigned value {} of field {} is out of range", *u, k)};
            }
            out += fmt::format("{}i", *u);
        } else if (const bool* b = std::get_if<bool>(&v)) {
            out += *b ? "true" : "false";
        } else if (const std::string* s = std::get_if<std::string>(&v)) {
            out += '"';
            AppendEscaped(out, *s, "\"\\");
            out += '"';
        } else {
            return {{}, errors::Errorf("invalid value of field {}: none", k)};
        }
    }
    return {std::move(p), {}};
}

std::string Point::Line(std::string_view precision) const {
    if (!has_time_) return key_and_fields_;
    int64_t unit = 1;
    if (precision == "u")
        unit = 1000;
    else if (precision == "ms")
        unit = 1000000;
    else if (precision == "s")
        unit = 1000000000;
    else if (precision == "m")
        unit = 60LL * 1000000000;
    else if (precision == "h")
        unit = 3600LL * 1000000000;
    return fmt::format("{} {}", key_and_fields_, nanos_ / unit);
}

std::string Point::LineRoundedToMilli() const {
    if (!has_time_) return key_and_fields_;
    const int64_t ms = nanos_ / 1000000;
    int64_t rest = nanos_ % 1000000;
    int64_t rounded = ms;
    if (rest >= 500000)
        ++rounded;
    else if (rest <= -500000)
        --rounded;
    if (rounded > kMaxNanoTime / 1000000 || rounded < kMinNanoTime / 1000000) rounded = ms;
    return fmt::format("{} {}", key_and_fields_, rounded * 1000000);
}

Body& Body::operator=(Body&& o) noexcept {
    if (this != &o) {
        std::free(data_);
        size_ = o.size_;
        cap_ = o.cap_;
        data_ = o.Release();
    }
    return *this;
}

namespace {
constexpr size_t kPadding = 64;  // the JSON parser reads up to this far past the end
}

bool Body::Reserve(size_t n) {
    if (n + kPadding <= cap_) return true;
    size_t cap = n + kPadding;
    char* p = static_cast<char*>(std::realloc(data_, cap));  // large blocks move by remapping, not copying
    if (p == nullptr) return false;
    data_ = p;
    cap_ = cap;
    return true;
}

bool Body::Append(const char* p, size_t n) {
    if (size_ + n + kPadding > cap_ && !Reserve(std::max(size_ + n, size_ * 2))) return false;
    std::memcpy(data_ + size_, p, n);
    size_ += n;
    std::memset(data_ + size_, 0, kPadding);
    return true;
}

}  // namespace service::influxdb
