// The standard JSON text writer over the value tree, the strict parser and the streams.
#include "service/util/json/json.h"

#include <algorithm>
#include <charconv>
#include <istream>
#include <ostream>

#include "service/util/strings/strings.h"
#include "service/util/utf8/utf8.h"

namespace service::json {
namespace detail {
std::string KindName(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::string:
            return "string";
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "object";
        default:
            return "number";
    }
}
int FieldFor(const std::vector<FieldKey>& fields, std::string_view member) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].skip && fields[i].key == member) return static_cast<int>(i);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].skip && strings::EqualFold(fields[i].key, member)) return static_cast<int>(i);
    }
    return -1;
}
Error TypeError(const Value& in, std::string_view type, std::string_view where) {
    if (where.empty())
        return errors::Plain(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(in), type));
    return errors::Plain(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(in), where, type));
}
}  // namespace detail

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for the bytes that go out unchanged: printable ASCII apart from the quote, the
// backslash and the HTML characters.
struct SafeTable {
    bool safe[128]{};
    constexpr SafeTable() {
        for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
        safe[int('"')] = safe[int('\\')] = safe[int('<')] = safe[int('>')] = safe[int('&')] = false;
    }
};
constexpr SafeTable kSafe;

void AppendU(std::string& out, uint32_t r) {
    char buf[6] = {'\\', 'u', kHex[(r >> 12) & 0xF], kHex[(r >> 8) & 0xF], kHex[(r >> 4) & 0xF], kHex[r & 0xF]};
    out.append(buf, 6);
}

void WriteString(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t start = 0;  // first byte not yet copied
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (kSafe.safe[c]) {
                ++i;
                continue;
            }
            out.append(s.data() + start, i - start);
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    AppendU(out, c);
                    break;
            }
            start = ++i;
            continue;
        }
        uint32_t rune = 0;
        size_t n = utf8::Decode(s, i, rune);
        if (n == 0) {
            out.append(s.data() + start, i - start);
            out.append("\\ufffd");
            start = ++i;
            continue;
        }
        if (rune == 0x2028 || rune == 0x2029) {
            out.append(s.data() + start, i - start);
            AppendU(out, rune);
            start = i + n;
        }
        i += n;
    }
    out.append(s.data() + start, s.size() - start);
    out.push_back('"');
}

Error WriteFloat(std::string& out, double d) {
    if (!std::isfinite(d)) return errors::Plain(fmt::format("json: unsupported value: {}", d));
    double abs = std::fabs(d);
    if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) {
        AppendPlainDecimal(out, d);
        return {};
    }
    // to_chars writes at least two exponent digits ("1e-07", "1e+21"); the standard text drops
    // the leading zero of a one-digit negative exponent ("1e-7"). A positive exponent here is
    // 21 or more, so it always has two digits.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    char* end = res.ptr;
    if (end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
        end[-2] = end[-1];
        --end;
    }
    out.append(buf, end);
    return {};
}

template <class I>
void WriteInt(std::string& out, I v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

using Member = Value::object_t::value_type;

// Maps decoded from sorted text or encoded from std::map need no sorting: checked first.
bool KeysAscending(const Value::object_t& members) {
    const std::string* prev = nullptr;
    for (const auto& m : members) {
        if (prev != nullptr && !(*prev < m.first)) return false;
        prev = &m.first;
    }
    return true;
}

// Calls write for each member in ascending byte order of the keys, stopping at an error.
// Small objects, the common case, are ordered on the stack.
template <class F>
Error ForEachSorted(const Value::object_t& members, F&& write) {
    constexpr size_t kSmall = 16;
    const Member* small[kSmall];
    std::vector<const Member*> large;
    const Member** order = small;
    if (members.size() > kSmall) {
        large.resize(members.size());
        order = large.data();
    }
    size_t n = 0;
    for (const auto& m : members) order[n++] = &m;
    std::sort(order, order + n, [](const Member* a, const Member* b) { return a->first < b->first; });
    for (size_t i = 0; i < n; ++i) {
        if (auto err = write(*order[i])) return err;
    }
    return {};
}

Error WriteArray(std::string& out, const Value& v);
Error WriteObject(std::string& out, const Value::object_t& members);

Error WriteValue(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out.append("null");
            return {};
        case Value::value_t::boolean:
            out.append(v.get_ref<const Value::boolean_t&>() ? "true" : "false");
            return {};
        case Value::value_t::number_integer:
            WriteInt(out, v.get_ref<const Value::number_integer_t&>());
            return {};
        case Value::value_t::number_unsigned:
            WriteInt(out, v.get_ref<const Value::number_unsigned_t&>());
            return {};
        case Value::value_t::number_float:
            return WriteFloat(out, v.get_ref<const Value::number_float_t&>());
        case Value::value_t::string:
            WriteString(out, v.get_ref<const Value::string_t&>());
            return {};
        case Value::value_t::binary:
            if (!detail::IsRaw(v)) return errors::Plain("json: unsupported type: binary");
            out.append(detail::RawText(v));
            return {};
        case Value::value_t::array:
            return WriteArray(out, v);
        case Value::value_t::object:
            return WriteObject(out, *v.get_ptr<const Value::object_t*>());
    }
    return {};
}

Error WriteArray(std::string& out, const Value& v) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto err = WriteValue(out, e)) return err;
    }
    out.push_back(']');
    return {};
}

// A record's members in field order, any other object's in ascending byte order of the keys.
Error WriteObject(std::string& out, const Value::object_t& members) {
    out.push_back('{');
    bool first = true;
    auto write_member = [&](const Member& m) -> Error {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, m.first);
        out.push_back(':');
        return WriteValue(out, m.second);
    };
    if (members.record || KeysAscending(members)) {
        for (const auto& m : members) {
            if (auto err = write_member(m)) return err;
        }
    } else if (auto err = ForEachSorted(members, write_member)) {
        return err;
    }
    out.push_back('}');
    return {};
}

// Accepts every event: used to find out whether a text that failed the strict parse holds
// one valid value followed by more bytes.
struct AcceptAll : nlohmann::json_sax<Value> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

namespace {

// Nesting deeper than this is refused: copying and writing a value tree recurse.
constexpr int kMaxDepth = 10000;

bool TooDeep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

Error ParseStrict(std::string_view text, Value& out) {
    if (TooDeep(text)) return errors::Plain(fmt::format("json: exceeded max depth of {}", kMaxDepth));
    // The parser takes a NUL byte for the end of the text, but it is no JSON character: a text
    // that holds one is refused, as bytes left over when a whole value comes before it.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
        AcceptAll sax;
        std::string_view head = text.substr(0, nul);
        bool one_value = Value::sax_parse(head.begin(), head.end(), &sax, nlohmann::json::input_format_t::json, true);
        return errors::Plain(fmt::format("json: {}invalid character '\\x00' at byte {}",
                                         one_value ? "there are bytes left after unmarshal: " : "", nul + 1));
    }
    try {
        out = Value::parse(text.begin(), text.end());
        return {};
    } catch (const nlohmann::json::exception& first) {
        AcceptAll sax;
        bool one_value = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
        if (one_value) {
            return errors::Plain(fmt::format("json: there are bytes left after unmarshal: {}", first.what()));
        }
        return errors::Plain(fmt::format("json: {}", first.what()));
    }
}

// Copies a valid JSON text without the white space between its tokens, its strings escaped
// as the writer escapes every string: the HTML characters as \u003c, \u003e and \u0026, the
// line and paragraph separators as \u2028 and \u2029. Escapes already in the text stay.
std::string CompactEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!in_string) {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                out.push_back(c);
                in_string = c == '"';
            }
        } else if (c == '<' || c == '>' || c == '&') {
            AppendU(out, static_cast<unsigned char>(c));
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            AppendU(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
            i += 2;
        } else {
            out.push_back(c);
            if (c == '\\') {
                out.push_back(text[++i]);  // valid text: an escape is never the last byte
            } else if (c == '"') {
                in_string = false;
            }
        }
    }
    return out;
}

// Marks the binary node that holds a Raw fragment's text.
constexpr std::uint64_t kRawSubtype = 0x4A;

}  // namespace

namespace detail {
Value RawNode(std::string_view text) {
    // The parser skips a leading byte order mark and stops at a NUL byte, but neither is JSON:
    // copied, they would make the written text invalid.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return nullptr;
    AcceptAll sax;
    bool valid = false;
    try {
        valid = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        valid = false;
    }
    if (!valid) return nullptr;
    std::string compact = CompactEscaped(text);
    return Value::binary(Value::binary_t::container_type(compact.begin(), compact.end()), kRawSubtype);
}

bool IsRaw(const Value& v) {
    if (!v.is_binary()) return false;
    const auto& bin = v.get_binary();
    return bin.has_subtype() && bin.subtype() == kRawSubtype;
}

std::string_view RawText(const Value& raw_node) {
    const auto& bytes = raw_node.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace detail

void AppendPlainDecimal(std::string& out, double d) {
    // The shortest digits that read back as d come from the exponent form
    // ("-1.2345678901234568e+20"); the plain text is laid out from them.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t e = sci.find('e');
    if (e == std::string_view::npos) {  // not finite
        out.append(sci);
        return;
    }
    const char* exp_begin = buf + e + 1;
    if (*exp_begin == '+') ++exp_begin;
    int exp = 0;
    std::from_chars(exp_begin, res.ptr, exp);

    std::string_view mantissa = sci.substr(0, e);
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    char digits[24];
    size_t n = 0;
    for (char c : mantissa) {
        if (c != '.') digits[n++] = c;
    }
    std::string_view all(digits, n);
    if (exp < 0) {
        out.append("0.");
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(all);
    } else if (static_cast<size_t>(exp) + 1 >= n) {
        out.append(all);
        out.append(static_cast<size_t>(exp) + 1 - n, '0');
    } else {
        out.append(all.substr(0, static_cast<size_t>(exp) + 1));
        out.push_back('.');
        out.append(all.substr(static_cast<size_t>(exp) + 1));
    }
}

Result<std::string> Write(const Value& v) {
    Result<std::string> res;
    res.value.reserve(256);
    res.err = WriteValue(res.value, v);
    if (res.err) res.value.clear();
    return res;
}

std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent) {
    std::string out;
    out.reserve(compact.size() * 2);
    size_t depth = 0;
    auto new_line = [&] {
        out.push_back('\n');
        out.append(prefix);
        for (size_t k = 0; k < depth; ++k) out.append(indent);
    };
    // The line after an opening bracket waits for the next byte: a closing bracket right
    // after it keeps an empty object or array on one line ({}, []).
    bool opened = false;
    for (size_t i = 0; i < compact.size(); ++i) {
        char c = compact[i];
        if (opened) {
            opened = false;
            if (c != '}' && c != ']') {
                ++depth;
                new_line();
            } else {
                out.push_back(c);
                continue;
            }
        }
        switch (c) {
            case '"': {  // a string goes out whole, its punctuation included
                size_t j = i + 1;
                while (j < compact.size() && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
                j = std::min(j, compact.size() - 1);
                out.append(compact.substr(i, j + 1 - i));
                i = j;
                break;
            }
            case '{':
            case '[':
                out.push_back(c);
                opened = true;
                break;
            case ',':
                out.push_back(c);
                new_line();
                break;
            case ':':
                out.append(": ");
                break;
            case '}':
            case ']':
                if (depth > 0) --depth;
                new_line();
                out.push_back(c);
                break;
            default:
                out.push_back(c);
                break;
        }
    }
    return out;
}

namespace {

bool Hex4At(std::string_view s, size_t at, uint32_t& value) {
    if (at + 4 > s.size()) return false;
    auto res = std::from_chars(s.data() + at, s.data() + at + 4, value, 16);
    return res.ec == std::errc() && res.ptr == s.data() + at + 4;
}

// The text with what the standard decoding reads as U+FFFD written out inside its strings, so
// the strict parser takes it: every byte that does not start a valid UTF-8 sequence becomes
// U+FFFD (one for each such byte), and a \u escape of a surrogate that is not a high half
// followed by a low half becomes \ufffd (the escape after it is read on its own). Bytes
// outside strings are copied: a text that is wrong there stays wrong.
std::string SpellOutIllFormed(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool in_string = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!in_string || c == '"') {
            out.push_back(c);
            in_string = !in_string && c == '"';
            ++i;
        } else if (c == '\\') {
            uint32_t high = 0;
            uint32_t low = 0;
            size_t n = std::min<size_t>(2, text.size() - i);
            if (i + 1 < text.size() && text[i + 1] == 'u' && Hex4At(text, i + 2, high)) {
                n = 6;
                if (high >= 0xD800 && high <= 0xDFFF) {
                    if (high <= 0xDBFF && text.substr(i + 6, 2) == "\\u" && Hex4At(text, i + 8, low) && low >= 0xDC00 &&
                        low <= 0xDFFF) {
                        n = 12;
                    } else {
                        out.append("\\ufffd");
                        i += 6;
                        continue;
                    }
                }
            }
            out.append(text.substr(i, n));
            i += n;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);
            ++i;
        } else {
            uint32_t rune = 0;
            const size_t n = utf8::Decode(text, i, rune);
            if (n == 0) {
                utf8::Append(out, utf8::kBadRune);
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
        }
    }
    return out;
}

}  // namespace

Error Parse(std::string_view text, Value& out) {
    Error err = ParseStrict(text, out);
    if (err) {
        // Ill-formed text inside a string decodes as U+FFFD instead of failing the whole text.
        std::string fixed = SpellOutIllFormed(text);
        if (fixed != text && !ParseStrict(fixed, out)) return {};
    }
    return err;
}

// ---- streams ----------------------------------------------------------------

bool Decoder::More() {
    int c;
    while ((c = in_.peek()) != std::char_traits<char>::eof() && std::isspace(c)) in_.get();
    return c != std::char_traits<char>::eof();
}

Result<std::string> Decoder::NextText() {
    if (!More()) return {{}, errors::Plain("EOF")};
    std::string text;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    int c;
    while ((c = in_.peek()) != std::char_traits<char>::eof()) {
        char ch = static_cast<char>(c);
        if (in_string) {
            text.push_back(ch);
            in_.get();
            if (escaped) {
                escaped = false;
            } else if (ch == '\\') {
                escaped = true;
            } else if (ch == '"') {
                in_string = false;
                if (depth == 0) break;
            }
            continue;
        }
        if (depth == 0 && !text.empty() && (std::isspace(c) || ch == '{' || ch == '[' || ch == '"')) break;
        text.push_back(ch);
        in_.get();
        if (ch == '"') {
            in_string = true;
        } else if (ch == '{' || ch == '[') {
            ++depth;
        } else if (ch == '}' || ch == ']') {
            if (--depth <= 0) break;
        }
    }
    return {std::move(text), {}};
}

Error Encoder::WriteText(const std::string& text) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.put('\n');
    if (!out_) return errors::Plain("json: write failed");
    return {};
}

}  // namespace service::json
