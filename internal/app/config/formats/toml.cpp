#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>

#include "internal/app/config/formats/key_tree.h"
#include "internal/app/config/formats/parsers.h"

namespace app::config::formats {

using service::Error;
using service::Result;
using service::errors::Plain;
using service::json::Value;

namespace {

// level is the level n stands at when it is a table or an array (the document's table is 1).
Error FromToml(const toml::node& n, size_t level, KeyTree& out) {
    if (n.is_table() || n.is_array()) {
        if (auto err = CheckDepth(level)) return err;
    }
    if (auto t = n.as_table()) {
        out = KeyTree::Map();
        for (auto&& [k, child] : *t) {
            if (auto err = FromToml(child, level + 1, out.Member(k.str()))) return err;
        }
    } else if (auto a = n.as_array()) {
        out = KeyTree::List();
        for (auto&& child : *a) {
            KeyTree item;
            if (auto err = FromToml(child, level + 1, item)) return err;
            out.Push(std::move(item));
        }
    } else if (auto s = n.as_string()) {
        out = KeyTree(Value(s->get()));
    } else if (auto i = n.as_integer()) {
        out = KeyTree(Value(i->get()));
    } else if (auto f = n.as_floating_point()) {
        out = KeyTree(Value(f->get()));
    } else if (auto b = n.as_boolean()) {
        out = KeyTree(Value(b->get()));
    } else {
        std::ostringstream os;  // dates and times keep their text
        n.visit([&](auto&& x) { os << x; });
        out = KeyTree(Value(os.str()));
    }
    return {};
}

// The library's parse error with its place.
Error ParseError(const toml::parse_error& e) {
    return Plain(
        fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column));
}

Result<Value> TomlTree(const toml::table& table) {
    KeyTree tree;
    if (auto err = FromToml(table, 1, tree)) return {{}, err};
    return {tree.Take(), {}};
}

// The fewest levels a TOML text nests, seen without parsing it: a dotted key of n parts (a key
// line, a table header or a key in an inline table) nests at least n levels, and n brackets
// or braces open one inside another at least n + 1. Strings and comments are skipped. The
// TOML library nests by recursion, and refuses values nested past its own limit in words of
// its own, so a text that is too deep on this count is refused before the library sees it;
// the exact count is taken over the parsed tree.
size_t LeastLevels(std::string_view s) {
    size_t run = 0, longest = 0, open = 0, deepest = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            // A quoted key part or a text: skipped whole (three quotes open a multi-line one).
            const bool triple = s.substr(i, 3) == std::string(3, c);
            const std::string_view close = triple ? s.substr(i, 3) : s.substr(i, 1);
            size_t j = i + close.size();
            while (j < s.size() && s.substr(j, close.size()) != close) j += (c == '"' && s[j] == '\\') ? 2 : 1;
            i = std::min(j + close.size(), s.size()) - 1;
            continue;
        }
        if (c == '#') {
            while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
        } else if (c == '.') {
            longest = std::max(longest, ++run);
        } else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' ' || c == '\t')) {
            run = 0;
        }
        if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++open);
        } else if ((c == ']' || c == '}') && open > 0) {
            --open;
        }
    }
    return std::max(longest + 1, deepest + 1);
}

}  // namespace

Result<Value> ParseToml(std::string_view text) {
    if (auto err = CheckDepth(LeastLevels(text))) return {{}, err};
#if TOML_EXCEPTIONS
    try {
        return TomlTree(toml::parse(text));
    } catch (const toml::parse_error& e) {
        return {{}, ParseError(e)};
    }
#else
    auto res = toml::parse(text);
    if (!res) return {{}, ParseError(res.error())};
    return TomlTree(res.table());
#endif
}

}  // namespace app::config::formats
