#pragma once
// JSON of the service library: a generic value tree, record reflection, and the standard
// JSON text (sorted map keys, HTML characters escaped, shortest floats).
//
// Objects of the tree keep their members in insertion order. The writer keeps that order
// only for an object that holds an encoded record (its fields in declaration order); every
// other object is a map, decoded or given by a caller, and is written with its keys in
// ascending byte order.
//
// A record lists its fields once, in declaration order, in a static template:
//
//   struct Project {
//       std::string ID;
//       std::string Name;
//       template <class S, class V>
//       static void Fields(S& s, V& v) {
//           v("ID", s.ID, json::Tag{"id"});
//           v("Name", s.Name, json::Tag{"name"});
//       }
//   };
//
// S is the record, const or not, so one list serves encoding, decoding and the
// configuration print. A field without a Tag key is named after the field.

#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json_fwd.h"
#include "service/util/json/tag.h"
#include "service/util/strings/strings.h"

namespace service::json {

namespace detail {
// The object store of the value tree: the members in insertion order and whether that order
// is a record's field order, which the writer keeps.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct ObjectStore : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
    using nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>::ordered_map;
    bool record = false;
};
}  // namespace detail

// Value, the tree itself, is named in json_fwd.h.

// Tag, a field's tag in the field list, is in tag.h.

// A pre-encoded JSON fragment, written as given when valid, but with the white space between
// tokens dropped and its strings HTML-escaped like every other string (<, >, & as \u003c,
// \u003e, \u0026; U+2028, U+2029 as \u2028, \u2029), and as null when not valid. In a value
// tree it is a node of its own that holds that text, so its numbers and its members' order
// are kept as written.
struct Raw {
    std::string text;
};

// Parses exactly one JSON text; anything but white space after it is an error.
Error Parse(std::string_view text, Value& out);

// The shortest decimal text that reads back as the finite double d, without an exponent:
// 1.2345678901234568e20 is "123456789012345680000", 1e-7 is "0.0000001".
void AppendPlainDecimal(std::string& out, double d);
inline std::string PlainDecimal(double d) {
    std::string out;
    AppendPlainDecimal(out, d);
    return out;
}

namespace detail {
// The tree node of a Raw fragment: the validated text, or null when it is not valid JSON.
Value RawNode(std::string_view text);
bool IsRaw(const Value& v);
std::string_view RawText(const Value& raw_node);
// Marks an object of the tree as an encoded record, whose members keep their order.
inline void MarkRecord(Value& object) { object.get_ptr<Value::object_t*>()->record = true; }
}  // namespace detail

namespace detail {
struct ProbeVisitor {
    template <class M>
    void operator()(std::string_view, M&, Tag = {}) {}
};
}  // namespace detail

template <class T>
concept Record = requires(T& t, detail::ProbeVisitor& v) {
    T::Fields(t, v);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

// ---- encoding ---------------------------------------------------------------

template <class T>
Error Encode(const T& in, Value& out);

template <class T>
bool IsEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == T{};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return v.empty();
    } else if constexpr (IsOptional<T>::value) {
        return !v.has_value();
    } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
        return v.empty();
    } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, nlohmann::json>) {
        return v.is_null();
    } else {
        return false;  // records are never empty
    }
}

namespace detail {
struct EncodeVisitor {
    Value& out;
    Error err;
    template <class M>
    void operator()(std::string_view name, const M& m, Tag tag = {}) {
        if (err || tag.skip) return;
        if (tag.omitempty && IsEmptyValue(m)) return;
        Value v;
        err = Encode(m, v);
        if (!err) out[std::string(tag.key.empty() ? name : tag.key)] = std::move(v);
    }
};
}  // namespace detail

template <class T>
Error Encode(const T& in, Value& out) {
    if constexpr (std::is_same_v<T, bool>) {
        out = in;
    } else if constexpr (std::is_integral_v<T>) {
        out = in;
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(in)) return errors::Plain(fmt::format("json: unsupported value: {}", in));
        out = static_cast<double>(in);
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = in;
    } else if constexpr (std::is_same_v<T, Value>) {
        out = in;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = Value::parse(in.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else if constexpr (std::is_same_v<T, Raw>) {
        out = detail::RawNode(in.text);
    } else if constexpr (IsOptional<T>::value) {
        if (!in) {
            out = nullptr;
        } else {
            return Encode(*in, out);
        }
    } else if constexpr (IsVector<T>::value) {
        out = Value::array();
        for (const auto& e : in) {
            Value v;
            if (auto err = Encode(e, v)) return err;
            out.push_back(std::move(v));
        }
    } else if constexpr (IsMap<T>::value) {
        out = Value::object();
        for (const auto& [k, e] : in) {  // std::map iterates in ascending byte order
            Value v;
            if (auto err = Encode(e, v)) return err;
            out[k] = std::move(v);
        }
    } else if constexpr (Record<T>) {
        out = Value::object();
        detail::MarkRecord(out);
        detail::EncodeVisitor vis{out, {}};
        T::Fields(in, vis);
        return vis.err;
    } else {
        static_assert(sizeof(T) == 0, "type cannot be encoded as JSON");
    }
    return {};
}

// ---- decoding ---------------------------------------------------------------

template <class T>
Error Decode(const Value& in, T& out, std::string_view where = {});

namespace detail {
std::string KindName(const Value& v);
Error TypeError(const Value& in, std::string_view type, std::string_view where);

// A field's JSON name as decoding matches members to it; a skipped field matches none.
struct FieldKey {
    std::string key;
    bool skip = false;
};

struct FieldKeyCollector {
    std::vector<FieldKey> keys;
    template <class M>
    void operator()(std::string_view name, M&, Tag tag = {}) {
        keys.push_back({std::string(tag.key.empty() ? name : tag.key), tag.skip});
    }
};

// The JSON names of T's fields in declaration order, collected once per record type.
template <class T>
const std::vector<FieldKey>& FieldKeysOf(T& any) {
    static const std::vector<FieldKey> keys = [&any] {
        FieldKeyCollector c;
        T::Fields(any, c);
        return std::move(c.keys);
    }();
    return keys;
}

// The field a member decodes into: the one named exactly so, else the first whose name
// matches without regard to case; -1 for none.
int FieldFor(const std::vector<FieldKey>& fields, std::string_view member);

// Decodes every member into its field, member by member in the order of the text, so of two
// members that match one field the later wins, an exact match or not.
template <class T>
struct DecodeVisitor {
    const Value& obj;
    const std::vector<int>& field_of;  // FieldFor of each member, in member order
    Error err;
    int field = 0;
    template <class M>
    void operator()(std::string_view name, M& m, Tag = {}) {
        const int index = field++;
        size_t member = 0;
        for (auto it = obj.begin(); it != obj.end() && !err; ++it, ++member) {
            if (field_of[member] == index) err = Decode(*it, m, name);
        }
    }
};
}  // namespace detail

// One if-constexpr chain over the kinds of target, kept whole because the order of its tests
// is the rule: an encoded fragment is read back first, Value and Raw take anything, an
// optional takes null, and only then does null leave any other target as it was.
template <class T>
Error Decode(const Value& in, T& out, std::string_view where) {
    if constexpr (!std::is_same_v<T, Value> && !std::is_same_v<T, Raw>) {
        if (detail::IsRaw(in)) {  // an encoded fragment read back: decode its text
            Value tree;
            if (auto err = Parse(detail::RawText(in), tree)) return err;
            return Decode(tree, out, where);
        }
    }
    if constexpr (std::is_same_v<T, Value>) {
        out = in;
        return {};
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = nlohmann::json::parse(in.dump(-1, ' ', false, Value::error_handler_t::replace));
        return {};
    } else if constexpr (std::is_same_v<T, Raw>) {
        if (detail::IsRaw(in)) {
            out.text = detail::RawText(in);
        } else {
            out.text = in.dump(-1, ' ', false, Value::error_handler_t::replace);
        }
        return {};
    } else if constexpr (IsOptional<T>::value) {
        if (in.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type v{};
        if (auto err = Decode(in, v, where)) return err;
        out = std::move(v);
        return {};
    } else {
        if (in.is_null()) return {};  // null leaves the target as it was
        if constexpr (std::is_same_v<T, bool>) {
            if (!in.is_boolean()) return detail::TypeError(in, "bool", where);
            out = in.get<bool>();
        } else if constexpr (std::is_integral_v<T>) {
            if (in.is_number_unsigned()) {
                auto u = in.get<uint64_t>();
                if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                    return detail::TypeError(in, "integer", where);
                out = static_cast<T>(u);
            } else if (in.is_number_integer()) {
                auto i = in.get<int64_t>();
                if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                    (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
                    return detail::TypeError(in, "integer", where);
                out = static_cast<T>(i);
            } else {
                return detail::TypeError(in, "integer", where);
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!in.is_number()) return detail::TypeError(in, "number", where);
            out = in.get<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!in.is_string()) return detail::TypeError(in, "string", where);
            out = in.get<std::string>();
        } else if constexpr (IsVector<T>::value) {
            if (!in.is_array()) return detail::TypeError(in, "array", where);
            T v;
            v.reserve(in.size());
            for (const auto& e : in) {
                typename T::value_type x{};
                if (auto err = Decode(e, x, where)) return err;
                v.push_back(std::move(x));
            }
            out = std::move(v);
        } else if constexpr (IsMap<T>::value) {
            if (!in.is_object()) return detail::TypeError(in, "object", where);
            for (auto it = in.begin(); it != in.end(); ++it) {
                typename T::mapped_type x{};
                if (auto err = Decode(it.value(), x, where)) return err;
                out[it.key()] = std::move(x);
            }
        } else if constexpr (Record<T>) {
            if (!in.is_object()) return detail::TypeError(in, "object", where);
            const auto& fields = detail::FieldKeysOf(out);
            std::vector<int> field_of;
            field_of.reserve(in.size());
            for (auto it = in.begin(); it != in.end(); ++it) field_of.push_back(detail::FieldFor(fields, it.key()));
            detail::DecodeVisitor<T> vis{in, field_of, {}};
            T::Fields(out, vis);
            return vis.err;
        } else {
            static_assert(sizeof(T) == 0, "type cannot be decoded from JSON");
        }
        return {};
    }
}

// ---- text -------------------------------------------------------------------

// The compact standard JSON text of a value tree: a record's members in field order, every
// other object's in ascending byte order of the keys. Fails for a non-finite number.
Result<std::string> Write(const Value& v);

// Lays out a compact JSON text as Write makes it over lines: a line end after every opening
// bracket and comma and before every closing bracket, each new line beginning with the prefix
// and one copy of the indent per level of nesting (the first line gets no prefix); a member
// is `"name": value`; an empty object or array stays {} or []. Any prefix and indent are
// taken as they are. Other text is copied without fault, but its layout is undefined.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

template <class T>
Result<std::string> Marshal(const T& v) {
    Value tree;
    if (auto err = Encode(v, tree)) return {{}, err};
    return Write(tree);
}

template <class T>
Error Unmarshal(std::string_view text, T& out) {
    Value tree;
    if (auto err = Parse(text, tree)) return err;
    return Decode(tree, out);
}

// Marshal's text laid out by Indent.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
    auto res = Marshal(v);
    if (!res.err) res.value = Indent(res.value, prefix, indent);
    return res;
}

// ---- streams ----------------------------------------------------------------

// Reads JSON values one after the other from a byte stream. Not safe for concurrent use.
class Decoder {
  public:
    explicit Decoder(std::istream& in) : in_(in) {}
    // True while anything but white space is left.
    bool More();
    // Decodes the next value into out; the error "EOF" once the stream holds no more.
    template <class T>
    Error Decode(T& out) {
        auto text = NextText();
        if (text.err) return text.err;
        return Unmarshal(text.value, out);
    }

  private:
    Result<std::string> NextText();
    std::istream& in_;
};

// Writes values to a byte stream, each followed by a line end. Not safe for concurrent use.
class Encoder {
  public:
    explicit Encoder(std::ostream& out) : out_(out) {}
    template <class T>
    Error Encode(const T& v) {
        auto text = Marshal(v);
        if (text.err) return text.err;
        return WriteText(text.value);
    }

  private:
    Error WriteText(const std::string& text);
    std::ostream& out_;
};

inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }
inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }

}  // namespace service::json
