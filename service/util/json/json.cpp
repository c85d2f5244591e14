// The standard JSON text writer over the value tree, the strict parser and the streams.
#include "service/util/json/json.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>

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
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}
Error TypeError(const Value& in, std::string_view type, std::string_view where) {
    if (where.empty())
        return errors::Plain(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(in), type));
    return errors::Plain(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(in), where, type));
}
}  // namespace detail

void AppendUtf8(std::string& out, uint32_t rune) {
    if (rune < 0x80) {
        out += static_cast<char>(rune);
    } else if (rune < 0x800) {
        out += static_cast<char>(0xC0 | (rune >> 6));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    } else if (rune < 0x10000) {
        out += static_cast<char>(0xE0 | (rune >> 12));
        out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (rune >> 18));
        out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    }
}

size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& rune) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t left = s.size() - i;
    if (c < 0x80) {
        rune = c;
        return 1;
    }
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
        rune = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
        uint32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
            rune = r;
            return 3;
        }
    }
    if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        uint32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
        if (r >= 0x10000 && r <= 0x10FFFF) {
            rune = r;
            return 4;
        }
    }
    rune = kBadRune;
    return 0;
}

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
        size_t n = DecodeUtf8(s, i, rune);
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
    char buf[64];
    double abs = std::fabs(d);
    auto format = (abs != 0 && (abs < 1e-6 || abs >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
    auto res = std::to_chars(buf, buf + sizeof buf, d, format);
    out.append(buf, res.ptr);
    return {};
}

template <class I>
void WriteInt(std::string& out, I v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void NewLine(std::string& out, int indent, int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

Error WriteValue(std::string& out, const Value& v, int indent, int depth) {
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
            return errors::Plain("json: unsupported type: binary");
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                if (indent > 0) NewLine(out, indent, depth + 1);
                if (auto err = WriteValue(out, e, indent, depth + 1)) return err;
            }
            if (indent > 0 && !first) NewLine(out, indent, depth);
            out.push_back(']');
            return {};
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                if (indent > 0) NewLine(out, indent, depth + 1);
                WriteString(out, it.key());
                out.push_back(':');
                if (indent > 0) out.push_back(' ');
                if (auto err = WriteValue(out, it.value(), indent, depth + 1)) return err;
            }
            if (indent > 0 && !first) NewLine(out, indent, depth);
            out.push_back('}');
            return {};
        }
    }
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

std::string ReplaceInvalidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    size_t i = 0;
    while (i < s.size()) {
        uint32_t rune = 0;
        size_t n = DecodeUtf8(s, i, rune);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

bool ValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t rune = 0;
        size_t n = DecodeUtf8(s, i, rune);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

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

}  // namespace

Result<std::string> Write(const Value& v, int indent) {
    Result<std::string> res;
    res.value.reserve(256);
    res.err = WriteValue(res.value, v, indent, 0);
    if (res.err) res.value.clear();
    return res;
}

Error Parse(std::string_view text, Value& out) {
    Error err = ParseStrict(text, out);
    if (err && !ValidUtf8(text)) {
        // Bytes that are not UTF-8 decode as U+FFFD instead of failing the whole text.
        std::string fixed = ReplaceInvalidUtf8(text);
        if (!ParseStrict(fixed, out)) return {};
    }
    return err;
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
