/*
 * Parses four plain-text configuration formats into a KeyTree and hands back the finished Value
 * through Take. The properties, dotenv and INI readers split the text with Lines, trim each line,
 * pull out a key and a value, and store them through SetDotted, which turns each dot of the key
 * into a nested section once CheckDepth has accepted the depth. Quoted values in dotenv and INI go
 * through LineValue, and escapes in all readers go through Unescape. HCL is read by HclParser,
 * which walks the text character by character, tracking line, column and nesting depth, and keeps
 * only the first error message, reported with its position.
 */
#include "internal/app/config/text_formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "internal/app/config/key_tree.h"
#include "service/util/utf8/utf8.h"

namespace app::config {

using service::Result;
using service::errors::Plain;
using service::json::Value;

namespace {

// Leaves out '\n' so that the HCL reader can choose whether a newline ends a statement.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (IsSpace(s.front()) || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (IsSpace(s.back()) || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// "a\nb\n" gives "a" and "b" with no empty last line, while "a\n\nb" keeps the empty middle line;
// a '\r' stays until Trim removes it.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The section a dotted key names, made on the way; a text that stood where a section is
// needed gives way to the section. The section of a key of n parts lies n levels below the
// document's map; a key too deep for that is refused before anything is made.
service::Error SectionAt(KeyTree& root, std::string_view key, KeyTree*& out) {
    // For "a.b.c", parts is 3 and the check asks for depth 4, counting the document's map; a key
    // that is too deep fails here before any section is made.
    const size_t parts = static_cast<size_t>(std::count(key.begin(), key.end(), '.')) + 1;
    if (auto err = CheckDepth(1 + parts)) return err;
    KeyTree* node = &root;
    while (true) {
        size_t dot = key.find('.');
        // An empty part, as in "a..b", is passed to Section as an empty name.
        node = &node->Section(key.substr(0, dot));
        if (dot == std::string_view::npos) break;
        key.remove_prefix(dot + 1);
    }
    out = node;
    return {};
}

// Stores value under a dotted key (see SectionAt).
service::Error SetDotted(KeyTree& root, std::string_view key, Value value) {
    // Splits at the last dot: "db.pool.size" puts member "size" in section "db.pool"; a key
    // without a dot, even an empty one, is a member of the root.
    size_t dot = key.rfind('.');
    KeyTree* parent = &root;
    if (dot != std::string_view::npos) {
        if (auto err = SectionAt(root, key.substr(0, dot), parent)) return err;
    }
    parent->Member(dot == std::string_view::npos ? key : key.substr(dot + 1)) = KeyTree(std::move(value));
    return {};
}

// An error of the given line.
service::Error AtLine(size_t line, const service::Error& err) {
    return Plain(fmt::format("line {}: {}", line, err.Text()));
}

// Reads four hex digits at s[i..]; false when they are not there.
bool Hex4(std::string_view s, size_t i, uint32_t& cp) {
    // Fails when fewer than four characters remain after the u.
    if (i + 4 > s.size()) return false;
    cp = 0;
    for (size_t k = i; k < i + 4; ++k) {
        char c = s[k];
        // Each digit takes four bits: "00e9" yields 0xE9.
        cp <<= 4;
        if (c >= '0' && c <= '9') {
            cp |= c - '0';
        } else if (c >= 'a' && c <= 'f') {
            cp |= c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            cp |= c - 'A' + 10;
        } else {
            return false;
        }
    }
    return true;
}

// Backslash escapes shared by the quoted texts of the readers: \n \t \r \" \\ \uXXXX; any other
// escaped character stands for itself.
service::Error Unescape(std::string_view s, std::string& out, size_t line) {
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash that ends the text is kept as a literal backslash.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        // \f is accepted as well, besides the escapes named above.
        char c = s[++i];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!Hex4(s, i + 1, cp)) return Plain(fmt::format("line {}: invalid unicode escape", line));
                service::utf8::Append(out, cp);
                // Skips the four hex digits; the loop's increment then steps past the last one.
                i += 4;
                break;
            }
            default:
                out += c;
        }
    }
    return {};
}

// A value that may stand between double or single quotes: the quotes go, a double-quoted
// text has its escapes applied; an unquoted one loses a " #" comment.
Result<std::string> LineValue(std::string_view v, size_t line, bool hash_comments) {
    v = Trim(v);
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        char q = v.front();
        size_t end = 1;
        while (end < v.size() && v[end] != q) end += (q == '"' && v[end] == '\\') ? 2 : 1;
        if (end >= v.size()) return {{}, Plain(fmt::format("line {}: unterminated quoted value", line))};
        std::string_view rest = Trim(v.substr(end + 1));
        // After the closing quote only a comment may follow: ';' always, '#' only when
        // hash_comments is set.
        if (!rest.empty() && !(hash_comments && rest.front() == '#') && rest.front() != ';')
            return {{}, Plain(fmt::format("line {}: unexpected text after the quoted value", line))};
        std::string out;
        // Single-quoted text is returned exactly as written.
        if (q == '\'') return {std::string(v.substr(1, end - 1)), {}};
        if (auto err = Unescape(v.substr(1, end - 1), out, line)) return {{}, err};
        return {out, {}};
    }
    if (hash_comments) {
        // Starting at 1 and requiring a blank before '#' keeps "a#b" and a leading "#x" whole,
        // while "x #note" becomes "x"; ';' is never stripped from an unquoted value.
        for (size_t i = 1; i < v.size(); ++i) {
            if (v[i] == '#' && IsSpace(v[i - 1])) {
                v = Trim(v.substr(0, i));
                break;
            }
        }
    }
    return {std::string(v), {}};
}

}  // namespace

// ---- key=value properties -----------------------------------------------------

Result<Value> ParseProperties(std::string_view text) {
    KeyTree root = KeyTree::Map();
    auto lines = Lines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        // The number of the first physical line, used in errors for the whole joined line.
        size_t first = n + 1;
        std::string logical(Trim(lines[n]));
        // Comment markers are checked only on the first physical line, not on continuation lines.
        if (logical.empty() || logical[0] == '#' || logical[0] == '!') continue;
        // A line ending in an odd number of backslashes goes on with the next one.
        auto continues = [](const std::string& s) {
            size_t k = 0;
            while (k < s.size() && s[s.size() - 1 - k] == '\\') ++k;
            // A line ending in one backslash continues, while one ending in two (an escaped
            // backslash) does not.
            return k % 2 == 1;
        };
        while (continues(logical) && n + 1 < lines.size()) {
            logical.pop_back();
            // The backslash is dropped and the next line, trimmed at both ends, is appended.
            logical += Trim(lines[++n]);
        }
        // A continuation backslash on the last line of the text is dropped.
        if (continues(logical)) logical.pop_back();
        size_t i = 0;
        std::string raw_key;
        // The key ends at '=', ':' or a blank; a backslash keeps the next character in the key, so
        // "a\:b=1" gives the key "a:b" after Unescape.
        while (i < logical.size() && logical[i] != '=' && logical[i] != ':' && !IsSpace(logical[i])) {
            if (logical[i] == '\\' && i + 1 < logical.size()) raw_key += logical[i++];
            raw_key += logical[i++];
        }
        while (i < logical.size() && IsSpace(logical[i])) ++i;
        // The separator is optional, so "key value" works as well as "key = value" and
        // "key:value".
        if (i < logical.size() && (logical[i] == '=' || logical[i] == ':')) ++i;
        while (i < logical.size() && IsSpace(logical[i])) ++i;
        std::string key, value;
        if (auto err = Unescape(raw_key, key, first)) return {{}, err};
        // The value keeps everything after the separator, including inner blanks and any '#'.
        if (auto err = Unescape(std::string_view(logical).substr(i), value, first)) return {{}, err};
        // Dots in the unescaped key create sections, so "db.host=x" nests host under db.
        if (auto derr = SetDotted(root, key, value)) return {{}, AtLine(first, derr)};
    }
    return {root.Take(), {}};
}

// ---- dotenv lines ---------------------------------------------------------------

Result<Value> ParseDotenv(std::string_view text) {
    KeyTree root = KeyTree::Map();
    auto lines = Lines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string_view line = Trim(lines[n]);
        if (line.empty() || line[0] == '#') continue;
        // A leading "export " is dropped, as in shell files.
        if (line.rfind("export ", 0) == 0) line = Trim(line.substr(7));
        size_t eq = line.find('=');
        // Every line that is neither blank nor a comment must hold '='.
        if (eq == std::string_view::npos) return {{}, Plain(fmt::format("line {}: expected NAME=value", n + 1))};
        std::string_view name = Trim(line.substr(0, eq));
        if (name.empty()) return {{}, Plain(fmt::format("line {}: empty name", n + 1))};
        for (char c : name) {
            if (IsSpace(c)) return {{}, Plain(fmt::format("line {}: blank inside the name", n + 1))};
        }
        // Dotenv values may end in a " #" comment; the name may contain dots, which nest like
        // other keys.
        auto [value, err] = LineValue(line.substr(eq + 1), n + 1, true);
        if (err) return {{}, err};
        if (auto derr = SetDotted(root, name, value)) return {{}, AtLine(n + 1, derr)};
    }
    return {root.Take(), {}};
}

// ---- INI --------------------------------------------------------------------------

Result<Value> ParseIni(std::string_view text) {
    KeyTree root = KeyTree::Map();
    std::string section;
    auto lines = Lines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string_view line = Trim(lines[n]);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // Any text after the closing bracket is ignored.
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string_view::npos) return {{}, Plain(fmt::format("line {}: unclosed section", n + 1))};
            section = std::string(Trim(line.substr(1, close - 1)));
            // Keys under [DEFAULT] go to the top level, like keys before any header.
            if (section == "DEFAULT") section.clear();
            KeyTree* made = nullptr;
            if (!section.empty()) {
                // The section is made even if no key follows, so an empty [a] still appears;
                // "[a.b]" nests b under a.
                if (auto err = SectionAt(root, section, made)) return {{}, AtLine(n + 1, err)};
            }
            continue;
        }
        size_t sep = line.find_first_of("=:");
        if (sep == std::string_view::npos)
            return {{}, Plain(fmt::format("line {}: key-value delimiter not found", n + 1))};
        std::string_view key = Trim(line.substr(0, sep));
        if (key.empty()) return {{}, Plain(fmt::format("line {}: empty key", n + 1))};
        // INI values keep '#': "k = v # c" gives "v # c"; only ';' may follow a quoted value.
        auto [value, err] = LineValue(line.substr(sep + 1), n + 1, false);
        if (err) return {{}, err};
        // Keys are stored under "section.key", so dots in either part nest further.
        if (auto derr = SetDotted(root, section.empty() ? std::string(key) : section + "." + std::string(key), value))
            return {{}, AtLine(n + 1, derr)};
    }
    return {root.Take(), {}};
}

// ---- HCL ----------------------------------------------------------------------------

namespace {

// A recursive-descent reader of HCL bodies: `key = value`, `key { body }` and
// `key "label" { body }` (the label becomes a nested section); values are texts, numbers,
// flags, lists and objects; comments #, // and /* */.
class HclParser {
  public:
    explicit HclParser(std::string_view s) : s_(s) {}

    // The whole text is one body without braces, so a stray '}' at the top is an error.
    Result<Value> Document() {
        KeyTree root = KeyTree::Map();
        if (!Body(root, false)) return {{}, Fail()};
        return {root.Take(), {}};
    }

  private:
    // The position is where reading stopped, not where the failing construct began.
    service::Error Fail() const { return Plain(fmt::format("At {}:{}: {}", line_, col_, error_)); }

    // Keeps the earliest message and returns false, so callers can write return Error(...).
    bool Error(std::string msg) {
        if (error_.empty()) error_ = std::move(msg);
        return false;
    }

    // Requires pos_ < s_.size(); columns count bytes, not characters.
    void Advance() {
        if (s_[pos_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++pos_;
    }

    // With newlines false, a newline stops the skip, which lets a value end with its line;
    // comments run up to the newline and leave it in place.
    void SkipSpace(bool newlines) {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (IsSpace(c) || (newlines && c == '\n')) {
                Advance();
            } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
                while (pos_ < s_.size() && s_[pos_] != '\n') Advance();
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
                Advance();
                Advance();
                while (pos_ + 1 < s_.size() && !(s_[pos_] == '*' && s_[pos_ + 1] == '/')) Advance();
                if (pos_ + 1 >= s_.size()) {
                    pos_ = s_.size();
                    return;
                }
                Advance();
                Advance();
            } else {
                return;
            }
        }
    }

    bool AtEnd() const { return pos_ >= s_.size(); }
    char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

    // '-', '.' and bytes from 0x80 up are allowed, so UTF-8 names and dotted keys are read as one
    // bare key.
    static bool IdentChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
               static_cast<unsigned char>(c) >= 0x80;
    }

    bool Key(std::string& out) {
        if (Peek() == '"') return String(out);
        if (!IdentChar(Peek())) return Error(fmt::format("expected a key, found {}", Describe()));
        while (!AtEnd() && IdentChar(Peek())) {
            out += Peek();
            Advance();
        }
        return true;
    }

    std::string Describe() const { return AtEnd() ? "end of file" : fmt::format("'{}'", Peek()); }

    // The raw text keeps each backslash together with the character after it, so an escaped quote
    // does not end the text; Unescape runs once the closing quote is found.
    bool String(std::string& out) {
        Advance();  // the opening quote
        std::string raw;
        while (!AtEnd() && Peek() != '"') {
            if (Peek() == '\n') return Error("newline inside a quoted text");
            if (Peek() == '\\') {
                raw += Peek();
                Advance();
                if (AtEnd()) break;
            }
            raw += Peek();
            Advance();
        }
        if (AtEnd()) return Error("unterminated quoted text");
        Advance();
        // Unescape's own message is replaced by this one.
        if (auto err = Unescape(raw, out, line_)) return Error("invalid escape in a quoted text");
        return true;
    }

    // Whether `levels` more levels of nesting below the current position stay within the
    // limit; false with the error when not.
    bool Fits(size_t levels) {
        // The 1 counts the document's map, matching SectionAt in the line readers.
        if (auto err = CheckDepth(1 + depth_ + levels)) return Error(err.Text());
        return true;
    }

    // Enters `levels` more levels of nesting; false (with the error) past the limit.
    bool Enter(size_t levels) {
        if (!Fits(levels)) return false;
        depth_ += levels;
        return true;
    }

    // A body of items up to the end of the text (top level) or a closing brace.
    bool Body(KeyTree& obj, bool braced) {
        // Nothing requires a newline between items: "a = 1 b = 2" reads as two items, and a comma
        // may also separate them.
        while (true) {
            SkipSpace(true);
            if (AtEnd()) return braced ? Error("expected '}', found end of file") : true;
            if (Peek() == '}') {
                if (!braced) return Error("unexpected '}'");
                Advance();
                return true;
            }
            if (!Item(obj)) return false;
            SkipSpace(false);
            if (Peek() == ',') Advance();
        }
    }

    bool Item(KeyTree& obj) {
        std::vector<std::string> keys(1);
        if (!Key(keys[0])) return false;
        SkipSpace(false);
        // Further quoted or bare words before '=' or '{' are labels: `resource "web" "x" {` gives
        // the keys resource, web and x.
        while (Peek() == '"' || (IdentChar(Peek()) && Peek() != '=')) {
            // Each added label is checked against the depth limit before it is read.
            if (!Fits(keys.size() + 1)) return false;
            keys.emplace_back();
            if (!Key(keys.back())) return false;
            SkipSpace(false);
        }
        KeyTree* target = &obj;
        // All but the last key become nested sections, made before it is known whether '{'
        // follows.
        for (size_t i = 0; i + 1 < keys.size(); ++i) target = &target->Section(keys[i]);
        const std::string& last = keys.back();
        // ':' is accepted as well as '='.
        if (Peek() == '=' || Peek() == ':') {
            if (keys.size() > 1) return Error("a labelled block needs '{'");
            Advance();
            SkipSpace(false);
            KeyTree v;
            if (!Val(v)) return false;
            target->Member(last) = std::move(v);
            return true;
        }
        if (Peek() == '{') {
            Advance();
            // The block's body lies keys.size() levels down, for example three for two labels.
            if (!Enter(keys.size())) return false;
            bool ok = Body(target->Section(last), true);
            // Depth is restored whether or not the body succeeded.
            depth_ -= keys.size();
            return ok;
        }
        return Error(fmt::format("expected '=' or '{{' after the key {}, found {}", last, Describe()));
    }

    bool Val(KeyTree& out) {
        char c = Peek();
        if (c == '"') {
            std::string s;
            if (!String(s)) return false;
            out = KeyTree(std::move(s));
            return true;
        }
        // "<<" starts a heredoc; a lone '<' falls through to the error for a missing value.
        if (c == '<' && s_.substr(pos_, 2) == "<<") return Heredoc(out);
        if (c == '[' || c == '{') {
            // A list or an object counts as one more level of nesting.
            if (!Enter(1)) return false;
            bool ok = false;
            if (c == '[') {
                ok = List(out);
            } else {
                Advance();
                out = KeyTree::Map();
                ok = Body(out, true);
            }
            --depth_;
            return ok;
        }
        // A leading sign or digit commits to a number, with no fallback to a word.
        if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) return Number(out);
        std::string word;
        while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '_')) {
            word += Peek();
            Advance();
        }
        // Only true and false are known words; anything else, such as null, is an error.
        if (word == "true" || word == "false") {
            out = KeyTree(Value(word == "true"));
            return true;
        }
        return Error(word.empty() ? fmt::format("expected a value, found {}", Describe())
                                  : fmt::format("unknown value {}", word));
    }

    // A whole number in decimal (leading zeros do not make it octal) or with 0x in hex, or a
    // decimal fraction or exponent.
    bool Number(KeyTree& out) {
        std::string num;
        // Greedy: takes letters, digits, '.', '-' and '+', so "1e-5" and "0x1F" are read whole,
        // and so is any trailing junk, which then fails.
        while (!AtEnd() &&
               (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '.' || Peek() == '-' || Peek() == '+')) {
            num += Peek();
            Advance();
        }
        std::string_view digits = num;
        bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        int base = 10;
        // Hex needs at least one digit after 0x; "0x" alone is read as decimal and fails.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits.remove_prefix(2);
        }
        const char* end = digits.data() + digits.size();
        uint64_t magnitude = 0;
        if (auto r = std::from_chars(digits.data(), end, magnitude, base);
            !digits.empty() && r.ec == std::errc() && r.ptr == end) {
            // "010" gives 10 and "0x10" gives 16; positive values above INT64_MAX are refused, not
            // turned into fractions.
            if (!negative && magnitude <= static_cast<uint64_t>(INT64_MAX)) {
                out = KeyTree(Value(static_cast<int64_t>(magnitude)));
                return true;
            }
            if (negative && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
                // Negating in unsigned arithmetic reaches INT64_MIN: "-9223372036854775808" has
                // magnitude 2^63 and becomes -2^63.
                out = KeyTree(Value(static_cast<int64_t>(0 - magnitude)));
                return true;
            }
        } else if (base == 10 && num.find_first_of(".eE") != std::string::npos) {
            double d = 0;
            // from_chars for double rejects a leading '+', so it is skipped; a '-' stays.
            const char* b = num.data() + (num[0] == '+' ? 1 : 0);
            if (auto f = std::from_chars(b, num.data() + num.size(), d);
                f.ec == std::errc() && f.ptr == num.data() + num.size()) {
                out = KeyTree(Value(d));
                return true;
            }
        }
        return Error(fmt::format("invalid number {}", num));
    }

    bool List(KeyTree& out) {
        Advance();
        // Newlines are allowed between elements and a trailing comma is accepted, as in "[1, 2,]".
        out = KeyTree::List();
        while (true) {
            SkipSpace(true);
            if (AtEnd()) return Error("expected ']', found end of file");
            if (Peek() == ']') {
                Advance();
                return true;
            }
            KeyTree v;
            if (!Val(v)) return false;
            out.Push(std::move(v));
            SkipSpace(true);
            if (Peek() == ',') {
                Advance();
            } else if (Peek() != ']') {
                return Error(fmt::format("expected ',' or ']', found {}", Describe()));
            }
        }
    }

    bool Heredoc(KeyTree& out) {
        // Skips "<<"; an optional '-' is consumed, but body lines are never de-indented.
        Advance();
        Advance();
        if (Peek() == '-') Advance();
        std::string marker;
        while (!AtEnd() && Peek() != '\n') {
            marker += Peek();
            Advance();
        }
        // The marker is the rest of the opening line, trimmed.
        marker = std::string(Trim(marker));
        // Fails if the marker is empty or the text ends right after it.
        if (marker.empty() || AtEnd()) return Error("heredoc without a marker");
        Advance();
        std::string body;
        while (!AtEnd()) {
            size_t nl = s_.find('\n', pos_);
            std::string_view line = s_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl - pos_);
            while (!AtEnd() && Peek() != '\n') Advance();
            if (!AtEnd()) Advance();
            // The closing line may be indented, since it is compared after trimming; for
            // "<<EOT\nhi\nEOT" the value is "hi\n".
            if (Trim(line) == marker) {
                out = KeyTree(Value(body));
                return true;
            }
            // Each body line keeps its own indentation and gains a "\n".
            body += std::string(line) + "\n";
        }
        return Error(fmt::format("heredoc {} not closed", marker));
    }

    // A view into the caller's text, which must outlive the parser; ParseHcl keeps both within one
    // call.
    std::string_view s_;
    size_t pos_ = 0;
    size_t line_ = 1;
    size_t col_ = 1;
    size_t depth_ = 0;  // levels of maps and lists around the current position, below the document's map
    // Holds the first error only; later Error calls leave it unchanged.
    std::string error_;
};

}  // namespace

// A fresh parser for each call, so no position, depth or error carries over between texts.
Result<Value> ParseHcl(std::string_view text) { return HclParser(text).Document(); }

}  // namespace app::config
