#pragma once
// The detailed value print used in the report's log lines: a record as {Name:value ...}
// in declaration order, a list as [a b], a map as map[k:v ...] in ascending key order,
// texts without quotes, numbers as the shortest form ("%g"-like, 1e+06 from a million).

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "service/util/json/json.h"

namespace app::bll {

std::string VerboseNumber(double v);
void AppendVerbose(std::string& out, const service::json::Value& v);

template <class T>
void AppendVerbose(std::string& out, const T& v);

namespace detail {
struct VerboseVisitor {
    std::string& out;
    bool first = true;
    template <class M>
    void operator()(std::string_view name, const M& m, service::json::Tag = {}) {
        if (!first) out += ' ';
        first = false;
        out.append(name);
        out += ':';
        AppendVerbose(out, m);
    }
};
}  // namespace detail

template <class T>
void AppendVerbose(std::string& out, const T& v) {
    if constexpr (std::is_pointer_v<T>) {
        AppendVerbose(out, *v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        out += v;
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        out += VerboseNumber(v);
    } else if constexpr (service::json::IsVector<T>::value) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ' ';
            AppendVerbose(out, v[i]);
        }
        out += ']';
    } else if constexpr (service::json::IsMap<T>::value) {
        out += "map[";
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) out += ' ';
            first = false;
            out += k;
            out += ':';
            AppendVerbose(out, e);
        }
        out += ']';
    } else if constexpr (service::json::Record<T>) {
        out += '{';
        detail::VerboseVisitor vis{out};
        T::Fields(v, vis);
        out += '}';
    } else {
        static_assert(sizeof(T) == 0, "no detailed print for this type");
    }
}

template <class T>
std::string Verbose(const T& v) {
    std::string out;
    AppendVerbose(out, v);
    return out;
}

}  // namespace app::bll
