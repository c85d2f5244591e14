#pragma once
// Puts a key tree into a record: keys match field names without regard to case, nested
// maps fill nested records, keys without a field are ignored, and values convert weakly
// (a text that spells a decimal number or a truth value fills a number or a flag, a number
// fills a text as its plain decimal text, never in exponent form: 1e20 is
// "100000000000000000000"; a text where a list is wanted is split at ","). A value
// that cannot be converted fails with an error naming the field by its dotted path.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"
#include "service/util/strings/strings.h"

namespace app::config {

namespace weak {
service::Error ToText(const service::json::Value& in, std::string& out, const std::string& field);
service::Error ToFlag(const service::json::Value& in, bool& out, const std::string& field);
// Signed or unsigned whole number within [min, max].
service::Error ToInt(const service::json::Value& in, int64_t& out, int64_t min, int64_t max, const std::string& field);
service::Error ToUint(const service::json::Value& in, uint64_t& out, uint64_t max, const std::string& field);
service::Error ToList(const service::json::Value& in, std::vector<std::string>& out, const std::string& field);
service::Error NotAMap(const service::json::Value& in, const std::string& field);
}  // namespace weak

template <class T>
service::Error WeakDecode(const service::json::Value& in, T& out, const std::string& field = "");

namespace detail {
template <class T>
struct WeakVisitor {
    const service::json::Value& obj;
    const std::string& prefix;
    service::Error err;

    template <class M>
    void operator()(std::string_view name, M& m, service::json::Tag = {}) {
        if (err) return;
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (service::strings::EqualFold(it.key(), name)) {
                err = WeakDecode(it.value(), m, prefix.empty() ? std::string(name) : prefix + "." + std::string(name));
                return;
            }
        }
    }
};
}  // namespace detail

template <class T>
service::Error WeakDecode(const service::json::Value& in, T& out, const std::string& field) {
    if (in.is_null()) return {};  // leaves the field as it was
    if constexpr (service::json::IsOptional<T>::value) {
        typename T::value_type v{};
        if (out) v = *out;
        if (auto err = WeakDecode(in, v, field)) return err;
        out = std::move(v);
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        return weak::ToFlag(in, out, field);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        int64_t v = 0;
        auto err = weak::ToInt(in, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), field);
        if (!err) out = static_cast<T>(v);
        return err;
    } else if constexpr (std::is_integral_v<T>) {
        uint64_t v = 0;
        auto err = weak::ToUint(in, v, std::numeric_limits<T>::max(), field);
        if (!err) out = static_cast<T>(v);
        return err;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return weak::ToText(in, out, field);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return weak::ToList(in, out, field);
    } else if constexpr (service::json::Record<T>) {
        if (!in.is_object()) return weak::NotAMap(in, field);
        detail::WeakVisitor<T> vis{in, field, {}};
        T::Fields(out, vis);
        return vis.err;
    } else {
        static_assert(sizeof(T) == 0, "field type cannot be decoded from a configuration");
    }
}

}  // namespace app::config
