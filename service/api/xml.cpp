/*
 * Reads one XML document into an Element tree with a recursive descent reader, and turns a
 * finished tree into a plain JSON value. Parse clears the root and hands the text to
 * Reader::Document. Document first checks the whole input for UTF-8 and legal characters, then
 * skips the prolog, reads the root through Read, and allows only white space, comments and
 * processing instructions after it. Read, Attributes, Chars and Reference all advance one shared
 * cursor i_, and every error reports the line of that cursor. Generic folds repeated child names
 * into arrays.
 */
#include "service/api/xml.h"

#include <fmt/format.h>

#include <algorithm>

#include "service/util/utf8/utf8.h"

namespace service::api::xml {

namespace {

// Deeper nesting is refused: reading, shaping and freeing the tree recurse.
constexpr int kMaxDepth = 512;

// XML white space is only these four characters; other Unicode spaces count as text.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters an XML document may hold, raw or as a reference.
bool IsXmlChar(uint32_t r) {
    // Leaves out the surrogates D800–DFFF and FFFE/FFFF. It is applied to raw decoded input and to
    // numeric references, so "&#0;" and "&#xD800;" are refused.
    return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
           (r >= 0x10000 && r <= 0x10FFFF);
}

// Holds only a view of the input, so the text must outlive the Reader; i_ never moves backwards.
class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    Error Document(Element& root) {
        // A full pass before any parsing. A bad byte anywhere, even after the root element, fails
        // the whole document at that byte's line.
        for (size_t i = 0; i < s_.size();) {
            uint32_t r = 0;
            size_t n = service::utf8::Decode(s_, i, r);
            if (n == 0) return FailAt(i, "invalid UTF-8");
            if (!IsXmlChar(r)) return FailAt(i, fmt::format("illegal character code U+{:04X}", r));
            i += n;
        }
        if (Starts("\xEF\xBB\xBF")) i_ += 3;
        if (auto err = SkipMisc()) return err;
        if (Starts("<!DOCTYPE")) {
            if (auto err = SkipDoctype()) return err;
            if (auto err = SkipMisc()) return err;
        }
        if (i_ >= s_.size()) return Fail("no root element");
        // Any other first character is stray text; an empty or white-space-only input has already
        // failed on the line above.
        if (s_[i_] != '<') return Fail("text outside the root element");
        if (auto err = Read(root, 1)) return err;
        if (auto err = SkipMisc()) return err;
        if (i_ < s_.size()) return Fail("content after the root element");
        return {};
    }

  private:
    Error FailAt(size_t at, std::string_view what) const {
        // The line is one plus the newlines before the position. The position is clamped to the
        // input size, so a cursor at the end still counts.
        auto line = 1 + std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(std::min(at, s_.size())), '\n');
        return errors::Plain(fmt::format("XML syntax error on line {}: {}", line, what));
    }
    Error Fail(std::string_view what) const { return FailAt(i_, what); }

    bool Starts(std::string_view p) const { return s_.substr(i_).starts_with(p); }
    void SkipSpace() {
        while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
    }

    // Skips up to and past `end`, which must follow.
    Error SkipPast(std::string_view end, std::string_view what) {
        // Searches from the cursor. On failure the cursor is left where the construct's body
        // began, so the error line is where it opened.
        auto at = s_.find(end, i_);
        if (at == std::string_view::npos) return Fail(fmt::format("unterminated {}", what));
        i_ = at + end.size();
        return {};
    }

    // White space, comments and processing instructions (the XML declaration among them).
    Error SkipMisc() {
        for (;;) {
            SkipSpace();
            if (Starts("<!--")) {
                i_ += 4;
                if (auto err = SkipPast("-->", "comment")) return err;
            } else if (Starts("<?")) {
                i_ += 2;
                if (auto err = SkipPast("?>", "processing instruction")) return err;
            } else {
                return {};
            }
        }
    }

    // A document type declaration, its internal subset included; nothing of it is used.
    Error SkipDoctype() {
        // depth counts internal-subset brackets and quote tracks an open literal, so a ">" inside
        // either, as in <!ENTITY e "]>">, does not end the declaration.
        int depth = 0;
        char quote = 0;
        // Starts past "<!"; the letters of DOCTYPE are scanned like any others.
        for (i_ += 2; i_ < s_.size(); ++i_) {
            char c = s_[i_];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                --depth;
            } else if (c == '>' && depth <= 0) {
                ++i_;
                return {};
            }
        }
        return Fail("unterminated document type declaration");
    }

    // Every byte from 0x80 up passes without a class check. A leading digit, '-' or '.' is
    // refused, as in "<1a/>".
    static bool NameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
    static bool NameChar(unsigned char c) { return NameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

    Error Name(std::string& out) {
        size_t start = i_;
        if (i_ >= s_.size() || !NameStart(static_cast<unsigned char>(s_[i_]))) return Fail("invalid name");
        while (i_ < s_.size() && NameChar(static_cast<unsigned char>(s_[i_]))) ++i_;
        out.assign(s_.substr(start, i_ - start));
        return {};
    }

    // A reference after "&": one of the five predefined entities or a character reference.
    Error Reference(std::string& out) {
        size_t start = i_;
        // The ";" must lie at most 32 characters after the "&", so a bare "&" in "x & y" fails
        // instead of pairing with a distant ";".
        auto semi = s_.find(';', i_);
        if (semi == std::string_view::npos || semi - i_ > 32) return Fail("invalid character entity (no semicolon)");
        std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
        i_ = semi + 1;
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (auto [name, c] : kNamed) {
            if (ref == name) {
                out += c;
                return {};
            }
        }
        // Takes "#" then decimal digits, or "#x" (lowercase only) then hex. from_chars must
        // consume every digit and the value must be an XML character: "&#x41;" appends 'A', while
        // "&#xZ;" and "&#0;" fail.
        if (ref.size() > 1 && ref[0] == '#') {
            std::string_view digits = ref.substr(1);
            int base = 10;
            if (digits[0] == 'x') {
                digits.remove_prefix(1);
                base = 16;
            }
            uint32_t r = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r, base);
            if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && IsXmlChar(r)) {
                service::utf8::Append(out, r);
                return {};
            }
        }
        return FailAt(start, fmt::format("invalid character entity &{};", ref));
    }

    // Character data up to "<" (or up to the closing quote of an attribute value), references
    // resolved and line ends normalised to "\n".
    Error Chars(std::string& out, char quote) {
        // quote is '<' for element content, where a '<' just ends the run; in an attribute value,
        // the closing quote ends it and '<' is refused. At end of input it returns without error,
        // and the caller reports that case.
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == quote) return {};
            if (c == '<') return quote == '<' ? Error{} : Fail("'<' in an attribute value");
            if (c == '&') {
                if (auto err = Reference(out)) return err;
                continue;
            }
            // "\r\n" and a lone "\r" each become one "\n", so "a\r\nb\rc" yields "a\nb\nc".
            if (c == '\r') {
                out += '\n';
                if (++i_ < s_.size() && s_[i_] == '\n') ++i_;
                continue;
            }
            out += c;
            ++i_;
        }
        return {};
    }

    Error Attributes(bool& empty) {
        for (;;) {
            // before makes the loop require white space before each attribute, so "b='1'c='2'"
            // fails.
            size_t before = i_;
            SkipSpace();
            if (Starts("/>")) {
                i_ += 2;
                empty = true;
                return {};
            }
            if (Starts(">")) {
                ++i_;
                empty = false;
                return {};
            }
            if (i_ >= s_.size()) return Fail("unexpected end of input in a start tag");
            if (i_ == before) return Fail("expected white space before an attribute");
            // Names and values are read only to check the tag, then dropped.
            std::string name, value;
            if (auto err = Name(name)) return err;
            SkipSpace();
            if (!Starts("=")) return Fail(fmt::format("attribute {} without a value", name));
            ++i_;
            SkipSpace();
            if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return Fail("unquoted attribute value");
            char quote = s_[i_++];
            if (auto err = Chars(value, quote)) return err;
            if (i_ >= s_.size()) return Fail("unterminated attribute value");
            ++i_;
        }
    }

    Error Read(Element& e, int depth) {
        // Read and Generic recurse once per level, so depth is capped; the root is at depth 1.
        if (depth > kMaxDepth) return Fail("elements nested too deeply");
        ++i_;  // "<"
        if (auto err = Name(e.name)) return err;
        bool empty = false;
        if (auto err = Attributes(empty)) return err;
        if (empty) return {};
        // Every text run between children goes into the same text, so "<a>x<b/>y</a>" gives a the
        // text "xy".
        for (;;) {
            if (i_ >= s_.size()) return Fail(fmt::format("unexpected end of input inside <{}>", e.name));
            if (s_[i_] != '<') {
                if (auto err = Chars(e.text, '<')) return err;
            } else if (Starts("</")) {
                i_ += 2;
                std::string end;
                if (auto err = Name(end)) return err;
                SkipSpace();
                if (!Starts(">")) return Fail(fmt::format("invalid end tag </{}", end));
                if (end != e.name) return Fail(fmt::format("element <{}> closed by </{}>", e.name, end));
                ++i_;
                return {};
            } else if (Starts("<!--")) {
                i_ += 4;
                if (auto err = SkipPast("-->", "comment")) return err;
            } else if (Starts("<![CDATA[")) {
                i_ += 9;
                size_t start = i_;
                if (auto err = SkipPast("]]>", "CDATA section")) return err;
                // CDATA content is taken raw, with no references resolved, and ends three
                // characters before the cursor; its line ends are normalised as in Chars.
                std::string_view data = s_.substr(start, i_ - 3 - start);
                for (size_t k = 0; k < data.size(); ++k) {
                    if (data[k] != '\r') {
                        e.text += data[k];
                    } else if (k + 1 >= data.size() || data[k + 1] != '\n') {
                        e.text += '\n';
                    }
                }
            } else if (Starts("<?")) {
                i_ += 2;
                if (auto err = SkipPast("?>", "processing instruction")) return err;
            } else if (Starts("<!")) {
                return Fail("unexpected <! inside an element");
            } else {
                // The child is built in place before it is read, so after a failure the partly
                // read child remains in the tree.
                if (auto err = Read(e.children.emplace_back(), depth + 1)) return err;
            }
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

// Drops everything up to the first colon: "s:Body" gives "Body", "a:b:c" gives "b:c", and a name
// with no colon is returned whole.
std::string_view Element::LocalName() const {
    std::string_view n = name;
    if (auto colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    return n;
}

Error Parse(std::string_view text, Element& root) {
    // Cleared first, so nothing from an earlier parse remains.
    root = Element{};
    return Reader(text).Document(root);
}

json::Value Generic(const Element& e) {
    // A leaf becomes its text as a JSON string; an element with children loses its own text.
    if (e.children.empty()) return e.text;
    json::Value out = json::Value::object();
    for (const auto& c : e.children) {
        std::string name(c.LocalName());
        json::Value v = Generic(c);
        auto it = out.find(name);
        if (it == out.end()) {
            out[name] = std::move(v);
        } else {
            // The first namesake stays a scalar until a second one appears, then both move into an
            // array: <v>1</v><w>2</w><v>3</v> gives {"v":["1","3"],"w":"2"}.
            if (!it->is_array()) *it = json::Value::array({std::move(*it)});
            it->push_back(std::move(v));
        }
    }
    return out;
}

namespace detail {

Error ScalarError(const Element& e, std::string_view type, std::string_view where) {
    // {:?} prints the text quoted and escaped, as in: cannot read "yes" as bool.
    if (where.empty()) return errors::Plain(fmt::format("xml: cannot read {:?} as {}", e.text, type));
    return errors::Plain(fmt::format("xml: cannot read {:?} into field {} as {}", e.text, where, type));
}

}  // namespace detail

}  // namespace service::api::xml
