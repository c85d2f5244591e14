#pragma once
// XML answers of the REST client: a small reader of one document into an element tree, and
// the shaping of that tree, guided by the target's type, into the JSON value tree that the
// record decoder takes.
//
// Shaping rules, mirroring how a record is written as XML (one element per field, named
// after the field's JSON key; a list as repeated elements):
//   - a record: each field takes the child elements whose name (without a namespace prefix)
//     equals its JSON key in any letter case; a list field takes all of them in order, any
//     other field the last one; fields without a matching child keep their value, children
//     without a field are skipped;
//   - a number or boolean: the element's text without surrounding white space, empty being 0
//     or false; a text: the element's character data unchanged;
//   - a list target: one entry per child element, whatever its name;
//   - a map target: one entry per distinct child name, filled like a record field;
//   - a plain JSON value target: an element without child elements is its text, one with
//     children an object of them, a name that repeats giving a list.
// Attributes are read for well-formedness and otherwise ignored; the root element's own name
// is not checked.

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"
#include "service/util/strings/strings.h"

namespace service::api::xml {

struct Element {
    std::string name;  // as written, namespace prefix included
    std::string text;  // character data directly inside the element (entities and CDATA resolved)
    std::vector<Element> children;

    // The name without a namespace prefix.
    std::string_view LocalName() const;
};

// Reads one XML document into its root element (replacing what root held). Comments, processing instructions, the XML
// declaration and a document type declaration are skipped (no entity of a document type is
// defined or expanded). Malformed input, text that is not UTF-8 and elements nested deeper
// than a few hundred levels are errors.
Error Parse(std::string_view text, Element& root);

// An element without child elements as its text, one with children as an object.
json::Value Generic(const Element& e);

template <class T>
Error Shape(const Element& e, json::Value& out, std::string_view where = {});

namespace detail {

Error ScalarError(const Element& e, std::string_view type, std::string_view where);

template <class T>
struct Unoptional {
    using type = T;
};
template <class T>
struct Unoptional<std::optional<T>> {
    using type = T;
};

// The value of a field (or map entry) of type M from the child elements that match it.
template <class M>
Error ShapeField(const std::vector<const Element*>& matches, json::Value& out, std::string_view where) {
    using Inner = typename Unoptional<M>::type;
    if constexpr (json::IsVector<Inner>::value) {
        out = json::Value::array();
        for (const Element* m : matches) {
            json::Value v;
            if (auto err = Shape<typename Inner::value_type>(*m, v, where)) return err;
            out.push_back(std::move(v));
        }
        return {};
    } else {
        return Shape<Inner>(*matches.back(), out, where);
    }
}

struct FieldVisitor {
    const Element& e;
    json::Value& out;
    Error err;
    template <class M>
    void operator()(std::string_view name, const M&, json::Tag tag = {}) {
        if (err || tag.skip) return;
        std::string_view key = tag.key.empty() ? name : tag.key;
        std::vector<const Element*> matches;
        for (const auto& c : e.children)
            if (strings::EqualFold(c.LocalName(), key)) matches.push_back(&c);
        if (matches.empty()) return;
        json::Value v;
        err = ShapeField<M>(matches, v, name);
        if (!err) out[std::string(key)] = std::move(v);
    }
};

template <class T>
Error Number(const Element& e, json::Value& out, std::string_view type, std::string_view where) {
    std::string_view s = strings::Trim(e.text);
    if (s.empty()) {
        out = T{};
        return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
        if (s == "1" || strings::EqualFold(s, "true")) {
            out = true;
        } else if (s == "0" || strings::EqualFold(s, "false")) {
            out = false;
        } else {
            return ScalarError(e, type, where);
        }
        return {};
    } else {
        if (s.front() == '+') s.remove_prefix(1);
        T v{};
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size()) return ScalarError(e, type, where);
        if constexpr (std::is_floating_point_v<T>) {
            out = static_cast<double>(v);
        } else if constexpr (std::is_signed_v<T>) {
            out = static_cast<int64_t>(v);
        } else {
            out = static_cast<uint64_t>(v);
        }
        return {};
    }
}

}  // namespace detail

template <class T>
Error Shape(const Element& e, json::Value& out, std::string_view where) {
    if constexpr (json::IsOptional<T>::value) {
        return Shape<typename T::value_type>(e, out, where);
    } else if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, nlohmann::json> ||
                         std::is_same_v<T, json::Raw>) {
        out = Generic(e);
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::Number<bool>(e, out, "bool", where);
    } else if constexpr (std::is_integral_v<T>) {
        return detail::Number<T>(e, out, "integer", where);
    } else if constexpr (std::is_floating_point_v<T>) {
        return detail::Number<T>(e, out, "number", where);
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = e.text;
        return {};
    } else if constexpr (json::IsVector<T>::value) {
        out = json::Value::array();
        for (const auto& c : e.children) {
            json::Value v;
            if (auto err = Shape<typename T::value_type>(c, v, where)) return err;
            out.push_back(std::move(v));
        }
        return {};
    } else if constexpr (json::IsMap<T>::value) {
        out = json::Value::object();
        for (size_t i = 0; i < e.children.size(); ++i) {
            std::string_view name = e.children[i].LocalName();
            if (out.contains(std::string(name))) continue;  // taken with its first namesake
            std::vector<const Element*> matches;
            for (size_t k = i; k < e.children.size(); ++k)
                if (e.children[k].LocalName() == name) matches.push_back(&e.children[k]);
            json::Value v;
            if (auto err = detail::ShapeField<typename T::mapped_type>(matches, v, where)) return err;
            out[std::string(name)] = std::move(v);
        }
        return {};
    } else if constexpr (json::Record<T>) {
        out = json::Value::object();
        const T probe{};
        detail::FieldVisitor vis{e, out, {}};
        T::Fields(probe, vis);
        return vis.err;
    } else {
        static_assert(sizeof(T) == 0, "type cannot be decoded from XML");
    }
}

}  // namespace service::api::xml
