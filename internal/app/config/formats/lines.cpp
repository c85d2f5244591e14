/*
 * Implements the helpers the line formats share. Lines hands out trimmed lines one at a time: Next
 * skips blank and comment lines, while Following hands back the very next line as it is, for
 * continuations. LineValue drops quotes, applies escapes through Unescape and cuts trailing
 * comments. AtLine puts the line number in front of an error. The count of lines given doubles as
 * the number, from 1, of the last line given.
 */
#include "internal/app/config/formats/lines.h"

#include <fmt/format.h>

#include <cstdint>

#include "service/util/strings/strings.h"
#include "service/util/utf8/utf8.h"

namespace app::config::formats {

using service::Result;
using service::errors::Plain;
using service::strings::Trim;

namespace {

// Reads four hex digits at s[i..]; false when they are not there.
bool Hex4(std::string_view s, size_t i, uint32_t& cp) {
    if (i + 4 > s.size()) return false;
    cp = 0;
    for (size_t k = i; k < i + 4; ++k) {
        char c = s[k];
        // Each digit shifts in four bits: "00e9" gives 0xE9.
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

}  // namespace

service::Error Unescape(std::string_view s, std::string& out, size_t line) {
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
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
                if (!Hex4(s, i + 1, cp)) return AtLine(line, "invalid unicode escape");
                service::utf8::Append(out, cp);
                // Skips the four digits; the loop's ++i then passes the last of them.
                i += 4;
                break;
            }
            default:
                // "\=" gives "=" and "\\" gives one backslash.
                out += c;
        }
    }
    return {};
}

Result<std::string> LineValue(std::string_view v, size_t line, bool hash_comments) {
    v = Trim(v);
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        char q = v.front();
        size_t end = 1;
        while (end < v.size() && v[end] != q) end += (q == '"' && v[end] == '\\') ? 2 : 1;
        // A backslash just before the end pushes end past the size, which also counts as
        // unterminated.
        if (end >= v.size()) return {{}, AtLine(line, "unterminated quoted value")};
        std::string_view rest = Trim(v.substr(end + 1));
        if (!rest.empty() && !(hash_comments && rest.front() == '#') && rest.front() != ';')
            return {{}, AtLine(line, "unexpected text after the quoted value")};
        std::string out;
        // A single-quoted value is kept as written, backslashes included.
        if (q == '\'') return {std::string(v.substr(1, end - 1)), {}};
        if (auto err = Unescape(v.substr(1, end - 1), out, line)) return {{}, err};
        return {out, {}};
    }
    if (hash_comments) {
        for (size_t i = 1; i < v.size(); ++i) {
            // A '#' starts a comment only after a blank: "a#b" stays whole, while "a #b" gives
            // "a".
            if (v[i] == '#' && IsBlank(v[i - 1])) {
                v = Trim(v.substr(0, i));
                break;
            }
        }
    }
    return {std::string(v), {}};
}

// lines_ holds views into text, so text must outlive the Lines.
Lines::Lines(std::string_view text) : lines_(service::strings::Split(text, '\n')) {}

bool Lines::Next(std::string_view comments, std::string_view& line) {
    while (given_ < lines_.size()) {
        // given_ counts skipped lines too, so Number stays the real line number.
        line = Trim(lines_[given_++]);
        if (!line.empty() && comments.find(line.front()) == std::string_view::npos) return true;
    }
    return false;
}

bool Lines::Following(std::string_view& line) {
    // No line is skipped here, so a continuation takes blank or comment-looking lines as they are.
    if (given_ >= lines_.size()) return false;
    line = Trim(lines_[given_++]);
    return true;
}

service::Error AtLine(size_t line, std::string_view what) { return Plain(fmt::format("line {}: {}", line, what)); }

}  // namespace app::config::formats
