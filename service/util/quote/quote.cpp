#include "service/util/quote/quote.h"

#include <fmt/format.h>

#include <cstdint>

#include "service/util/utf8/utf8.h"

namespace service::quote {
namespace {

// Characters written as \u escapes inside a quoted value although they are valid: controls,
// separators and invisible format characters, private use and non-characters.
bool Printable(uint32_t r) {
    // C0 and C1 controls (below 0x20, and 0x7F through 0x9F) are never printable, and the rest of
    // ASCII always is, so the table is only searched above 0x9F.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    if (r < 0x7F) return true;
    struct Range {
        uint32_t lo, hi;
    };
    static constexpr Range kHidden[] = {
        {0x00A0, 0x00A0},    {0x00AD, 0x00AD}, {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},    {0x1680, 0x1680}, {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},    {0x2066, 0x206F}, {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
        {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE007F},
        {0xF0000, 0x10FFFF},
    };
    // A linear scan; each range is inclusive at both ends.
    for (const auto& range : kHidden) {
        if (r >= range.lo && r <= range.hi) return false;
    }
    // Rejects any code point whose low 16 bits are FFFE or FFFF, in every plane.
    return (r & 0xFFFE) != 0xFFFE;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, Controls controls) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        uint32_t r = 0;
        size_t n = service::utf8::Decode(s, i, r);
        // A byte that does not decode is escaped alone and only that byte is skipped, so decoding
        // resumes at the next byte: 0xFF becomes \xff.
        if (n == 0) {  // a byte outside UTF-8
            auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
            ++i;
            continue;
        }
        if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (Printable(r)) {
            // Copies the original n bytes rather than re-encoding r.
            out.append(s.data() + i, n);
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if ((r < 0x20 || r == 0x7F) && controls == Controls::kHex) {
                        out += "\\x";
                        out.push_back(kHex[r >> 4]);
                        out.push_back(kHex[r & 0xF]);
                    } else if (r < 0x10000) {
                        out += fmt::format("\\u{:04x}", r);
                    } else {
                        out += fmt::format("\\U{:08x}", r);
                    }
            }
        }
        i += n;
    }
    out.push_back('"');
}

}  // namespace service::quote
