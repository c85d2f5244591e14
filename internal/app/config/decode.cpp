/*
 * The weak conversions behind WeakDecode turn one JSON value into a text, a flag, a signed or
 * unsigned whole number, or a list of texts, or return an error that names the field. Whole
 * reduces booleans, integers, floats and decimal texts to a sign and a magnitude, so ToInt and
 * ToUint can check ranges without signed overflow. Cannot and Shown build the error text that
 * every function shares. ToList converts each element through ToText and names it by its index.
 * Each function assigns its output only when it succeeds.
 */
#include "internal/app/config/decode.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>

#include "service/util/utf8/utf8.h"

namespace app::config::weak {

using service::Error;
using service::errors::Plain;
using service::json::Value;

namespace {

// The value as the error texts show it; bytes that are not UTF-8 are shown as U+FFFD.
std::string Shown(const Value& in) {
    // Texts are quoted with invalid UTF-8 replaced; other kinds are dumped as compact JSON with
    // the replace handler, so bad bytes never throw while an error is being built.
    if (in.is_string()) return fmt::format("'{}'", service::utf8::ReplaceInvalid(in.get<std::string>()));
    return in.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// The message holds the field, the wanted kind, the value's kind as KindName names it, and the
// value as Shown renders it.
Error Cannot(const Value& in, std::string_view kind, const std::string& field) {
    return Plain(
        fmt::format("'{}' expected {}, got {} {}", field, kind, service::json::detail::KindName(in), Shown(in)));
}

// A whole number written in decimal with an optional sign; leading zeros are decimal too
// ("01521" is 1521), so a text reads as the number its user wrote.
bool ParseWhole(std::string_view s, bool& negative, uint64_t& magnitude) {
    negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A lone sign such as "-" or "+" is no number.
    if (s.empty()) return false;
    // from_chars takes no sign of its own, so "+-5" fails, and a value above 2^64-1 fails with
    // result_out_of_range.
    auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, 10);
    // Trailing or surrounding text fails, blanks included: both "12abc" and " 12" are refused.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The whole-number value of in as sign and magnitude; false when it is no number.
bool Whole(const Value& in, bool& negative, uint64_t& magnitude) {
    negative = false;
    if (in.is_boolean()) {
        magnitude = in.get<bool>() ? 1 : 0;
        return true;
    }
    if (in.is_number_unsigned()) {
        magnitude = in.get<uint64_t>();
        return true;
    }
    if (in.is_number_integer()) {
        int64_t i = in.get<int64_t>();
        negative = i < 0;
        // Negating i+1 avoids overflow at INT64_MIN: -(-9223372036854775808 + 1) + 1 gives
        // 9223372036854775808.
        magnitude = negative ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i);
        return true;
    }
    if (in.is_number_float()) {
        // The fraction is dropped toward zero, so 2.9 gives 2 and -2.9 gives -2; -0.5 gives -0.0,
        // which is not below zero and so reads as positive 0.
        double d = std::trunc(in.get<double>());
        // NaN, infinities and anything at or above 2^64 in size cannot fit in the magnitude.
        if (!std::isfinite(d) || std::fabs(d) >= 18446744073709551616.0) return false;
        negative = d < 0;
        magnitude = static_cast<uint64_t>(std::fabs(d));
        return true;
    }
    if (in.is_string()) {
        const auto& s = in.get_ref<const std::string&>();
        // An empty text counts as zero.
        if (s.empty()) {
            magnitude = 0;
            return true;
        }
        return ParseWhole(s, negative, magnitude);
    }
    return false;
}

}  // namespace

Error ToText(const Value& in, std::string& out, const std::string& field) {
    if (in.is_string()) {
        out = in.get<std::string>();
    } else if (in.is_boolean()) {
        // A boolean becomes "1" or "0".
        out.assign(1, in.get<bool>() ? '1' : '0');
    } else if (in.is_number_unsigned()) {
        out = std::to_string(in.get<uint64_t>());
    } else if (in.is_number_integer()) {
        out = std::to_string(in.get<int64_t>());
    } else if (in.is_number_float()) {
        // For example, 1e20 becomes "100000000000000000000".
        out = service::json::PlainDecimal(in.get<double>());
    } else {
        return Cannot(in, "a text", field);
    }
    return {};
}

Error ToFlag(const Value& in, bool& out, const std::string& field) {
    if (in.is_boolean()) {
        out = in.get<bool>();
    } else if (in.is_number()) {
        // Any nonzero number is true; 0 and 0.0 are false.
        out = in.get<double>() != 0;
    } else if (in.is_string()) {
        const auto& s = in.get_ref<const std::string&>();
        // Only these exact spellings are accepted, so "yes" or " true" fails.
        if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE") {
            out = false;
        } else if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") {
            out = true;
        } else {
            return Cannot(in, "a flag", field);
        }
    } else {
        return Cannot(in, "a flag", field);
    }
    return {};
}

Error ToInt(const Value& in, int64_t& out, int64_t min, int64_t max, const std::string& field) {
    bool negative = false;
    uint64_t m = 0;
    if (!Whole(in, negative, m)) return Cannot(in, "an integer", field);
    // Negative values are bounded by -min, computed without overflow: for int8, min -128 gives
    // 128, so "-128" passes while "128" fails against max 127.
    uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
    if (m > limit) return Plain(fmt::format("'{}' value {} out of range", field, Shown(in)));
    // Unsigned 0 - m wraps to the two's-complement bits, so m = 2^63 gives INT64_MIN; "-0" gives
    // 0.
    out = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
    return {};
}

Error ToUint(const Value& in, uint64_t& out, uint64_t max, const std::string& field) {
    bool negative = false;
    uint64_t m = 0;
    if (!Whole(in, negative, m)) return Cannot(in, "an unsigned integer", field);
    // "-0" is accepted as 0, while "-1" is out of range.
    if ((negative && m != 0) || m > max) return Plain(fmt::format("'{}' value {} out of range", field, Shown(in)));
    out = m;
    return {};
}

Error ToList(const Value& in, std::vector<std::string>& out, const std::string& field) {
    // The list is built apart, so out keeps its old contents when an element fails.
    std::vector<std::string> list;
    if (in.is_array()) {
        for (size_t i = 0; i < in.size(); ++i) {
            std::string s;
            // Elements are named by index, e.g. "hosts[2]".
            if (auto err = ToText(in[i], s, fmt::format("{}[{}]", field, i))) return err;
            list.push_back(std::move(s));
        }
    } else if (in.is_string()) {
        const auto& s = in.get_ref<const std::string&>();
        // An empty text gives an empty list; "a,,b" gives "a", "", "b", and "a," gives "a", "";
        // items are not trimmed.
        for (size_t start = 0; !s.empty();) {
            size_t comma = s.find(',', start);
            list.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (in.is_object()) {
        return Cannot(in, "a list", field);
    } else {
        // A number or flag becomes a one-element list: 5 gives ["5"].
        std::string s;
        if (auto err = ToText(in, s, field)) return err;
        list.push_back(std::move(s));
    }
    out = std::move(list);
    return {};
}

Error NotAMap(const Value& in, const std::string& field) { return Cannot(in, "a map", field); }

}  // namespace app::config::weak
