// Placeholder text writer; the standard-text writer replaces it.
#include "service/util/json/json.h"

#include <cstdlib>

namespace service::json {
namespace detail {
std::string KindName(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return "bool";
        case Value::value_t::string: return "string";
        case Value::value_t::array: return "array";
        case Value::value_t::object: return "object";
        default: return "number";
    }
}
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}
Error TypeError(const Value& in, std::string_view type, std::string_view where) {
    if (where.empty()) return errors::Plain(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(in), type));
    return errors::Plain(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(in), where, type));
}
}  // namespace detail

Result<std::string> Write(const Value& v, int indent) {
    try {
        return {v.dump(indent), {}};
    } catch (const std::exception& e) {
        return {{}, errors::Plain(e.what())};
    }
}

Error Parse(std::string_view text, Value& out) {
    try {
        out = Value::parse(text);
    } catch (const std::exception& e) {
        return errors::Plain(e.what());
    }
    return {};
}

int CheckIndent(std::string_view prefix, std::string_view indent) {
    if (!prefix.empty()) {
        fmt::print(stderr, "prefix is not supported\n");
        std::abort();
    }
    for (char c : indent) {
        if (c != ' ') {
            fmt::print(stderr, "indent can only be space\n");
            std::abort();
        }
    }
    return static_cast<int>(indent.size());
}
}  // namespace service::json
