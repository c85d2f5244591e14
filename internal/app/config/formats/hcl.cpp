/*
 * A hand-written recursive-descent HCL reader turns text into a KeyTree of maps, lists and
 * scalars. Document calls Body, which reads items through Item; Item reads keys, then either a
 * value through Val or a braced block. Val dispatches to String, Heredoc, List, a nested Body,
 * Number or the bare words true and false. Every character is consumed through Advance, which
 * keeps line_ and col_ in step for the "At line:col" message. Error records only the first message
 * and returns false, and each reader returns false as soon as a callee does. depth_ counts the
 * nesting entered, checked through Fits and Enter before each descent.
 */
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/app/config/formats/key_tree.h"
#include "internal/app/config/formats/lines.h"
#include "internal/app/config/formats/parsers.h"
#include "service/util/strings/strings.h"

namespace app::config::formats {

using service::Result;
using service::errors::Plain;
using service::json::Value;
using service::strings::Trim;

namespace {

// A recursive-descent reader of HCL bodies: `key = value`, `key { body }` and
// `key "label" { body }` (the label becomes a nested section); values are texts, numbers,
// flags, lists and objects; comments #, // and /* */.
class HclParser {
  public:
    // s_ is a view, so the text must outlive the parser.
    explicit HclParser(std::string_view s) : s_(s) {}

    // The top-level body is unbraced, so it runs to the end of the text.
    Result<Value> Document() {
        KeyTree root = KeyTree::Map();
        if (!Body(root, false)) return {{}, Fail()};
        return {root.Take(), {}};
    }

  private:
    service::Error Fail() const { return Plain(fmt::format("At {}:{}: {}", line_, col_, error_)); }

    // Keeping the first message keeps the most specific one; returning false lets a reader write
    // `return Error(...)`.
    bool Error(std::string msg) {
        if (error_.empty()) error_ = std::move(msg);
        return false;
    }

    // pos_ must be before the end. The column counts bytes, so a multi-byte UTF-8 character adds
    // more than one.
    void Advance() {
        if (s_[pos_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++pos_;
    }

    // Line-end newlines are skipped only where `newlines` is set; inside an item a newline ends
    // it. The # and // comments stop before their newline.
    void SkipSpace(bool newlines) {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (IsBlank(c) || (newlines && c == '\n')) {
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

    // Bytes of 0x80 and above let UTF-8 letters into bare keys; '.' and '-' keep "a.b-c" as one
    // key.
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

    // Called at the opening quote. A backslash and the character after it are copied raw, so \"
    // does not end the text; Unescape decodes them afterwards.
    bool String(std::string& out) {
        Advance();  // the opening quote
        std::string raw;
        while (!AtEnd() && Peek() != '"') {
            if (Peek() == '\n') return Error("newline inside a quoted text");
            if (Peek() == '\\') {
                raw += Peek();
                Advance();
                // A backslash at the very end falls through to the unterminated error.
                if (AtEnd()) break;
            }
            raw += Peek();
            Advance();
        }
        if (AtEnd()) return Error("unterminated quoted text");
        Advance();
        if (auto err = Unescape(raw, out, line_)) return Error("invalid escape in a quoted text");
        return true;
    }

    // Whether `levels` more levels of nesting below the current position stay within the
    // limit; false with the error when not.
    bool Fits(size_t levels) {
        // The 1 stands for the document's own map: at depth_ 0, one more level is checked as 2.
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
        while (true) {
            SkipSpace(true);
            // Reaching the end is fine at the top level, but inside braces it is an error.
            if (AtEnd()) return braced ? Error("expected '}', found end of file") : true;
            if (Peek() == '}') {
                if (!braced) return Error("unexpected '}'");
                Advance();
                return true;
            }
            if (!Item(obj)) return false;
            // Without newlines the optional comma must sit on the item's own line; items may also
            // be separated by a newline alone.
            SkipSpace(false);
            if (Peek() == ',') Advance();
        }
    }

    bool Item(KeyTree& obj) {
        // The first key is the item's name and any further keys are labels: `a "b" "c" { }` nests
        // sections a, b, then c.
        std::vector<std::string> keys(1);
        if (!Key(keys[0])) return false;
        SkipSpace(false);
        while (Peek() == '"' || (IdentChar(Peek()) && Peek() != '=')) {
            // Each label adds a level, so the depth is checked before another key is read.
            if (!Fits(keys.size() + 1)) return false;
            keys.emplace_back();
            if (!Key(keys.back())) return false;
            SkipSpace(false);
        }
        KeyTree* target = &obj;
        for (size_t i = 0; i + 1 < keys.size(); ++i) target = &target->Section(keys[i]);
        const std::string& last = keys.back();
        if (Peek() == '=' || Peek() == ':') {
            // Labels are allowed only on blocks, so `a "b" = 1` is refused.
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
            // Each key opens one map level, so `a "b" {` enters 2. The levels are given back after
            // the body whether it succeeds or fails.
            if (!Enter(keys.size())) return false;
            bool ok = Body(target->Section(last), true);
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
        // "<<" starts a heredoc.
        if (c == '<' && s_.substr(pos_, 2) == "<<") return Heredoc(out);
        if (c == '[' || c == '{') {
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
        // A sign or a digit starts a number; ".5" does not.
        if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) return Number(out);
        std::string word;
        while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '_')) {
            word += Peek();
            Advance();
        }
        // Only true and false are bare values; null or any other unquoted word is refused.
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
        // The token is read greedily, so "1e-5" and "0x1F" arrive whole, and "1-2" also arrives
        // whole and then fails.
        while (!AtEnd() &&
               (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '.' || Peek() == '-' || Peek() == '+')) {
            num += Peek();
            Advance();
        }
        std::string_view digits = num;
        bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        int base = 10;
        // Requiring a size above 2 leaves a bare "0x" in base 10, where it fails.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits.remove_prefix(2);
        }
        const char* end = digits.data() + digits.size();
        uint64_t magnitude = 0;
        if (auto r = std::from_chars(digits.data(), end, magnitude, base);
            !digits.empty() && r.ec == std::errc() && r.ptr == end) {
            // A positive value above INT64_MAX falls through to "invalid number";
            // -9223372036854775808 still fits below.
            if (!negative && magnitude <= static_cast<uint64_t>(INT64_MAX)) {
                out = KeyTree(Value(static_cast<int64_t>(magnitude)));
                return true;
            }
            if (negative && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
                out = KeyTree(Value(static_cast<int64_t>(0 - magnitude)));
                return true;
            }
        } else if (base == 10 && num.find_first_of(".eE") != std::string::npos) {
            double d = 0;
            // from_chars for double rejects a leading '+', so it is skipped; '-' is parsed.
            const char* b = num.data() + (num[0] == '+' ? 1 : 0);
            if (auto f = std::from_chars(b, num.data() + num.size(), d);
                f.ec == std::errc() && f.ptr == num.data() + num.size()) {
                out = KeyTree(Value(d));
                return true;
            }
        }
        return Error(fmt::format("invalid number {}", num));
    }

    // Called at '['. Newlines may appear anywhere, commas are needed between elements, and a
    // trailing comma before ']' is accepted.
    bool List(KeyTree& out) {
        Advance();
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

    // Accepts "<<MARK" or "<<-MARK"; the '-' is only skipped and strips no indentation.
    // "<<EOT\nhi\nEOT" gives "hi\n".
    bool Heredoc(KeyTree& out) {
        Advance();
        Advance();
        if (Peek() == '-') Advance();
        std::string marker;
        while (!AtEnd() && Peek() != '\n') {
            marker += Peek();
            Advance();
        }
        marker = std::string(Trim(marker));
        // The marker must be followed by a newline.
        if (marker.empty() || AtEnd()) return Error("heredoc without a marker");
        Advance();
        std::string body;
        while (!AtEnd()) {
            size_t nl = s_.find('\n', pos_);
            std::string_view line = s_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl - pos_);
            while (!AtEnd() && Peek() != '\n') Advance();
            if (!AtEnd()) Advance();
            // The closing line is compared after trimming, so an indented marker also closes the
            // text.
            if (Trim(line) == marker) {
                out = KeyTree(Value(body));
                return true;
            }
            body += std::string(line) + "\n";
        }
        return Error(fmt::format("heredoc {} not closed", marker));
    }

    std::string_view s_;
    size_t pos_ = 0;
    size_t line_ = 1;
    size_t col_ = 1;
    size_t depth_ = 0;  // levels of maps and lists around the current position, below the document's map
    std::string error_;
};

}  // namespace

// A fresh parser is made for each call, so no state carries over between texts.
Result<Value> ParseHcl(std::string_view text) { return HclParser(text).Document(); }

}  // namespace app::config::formats
