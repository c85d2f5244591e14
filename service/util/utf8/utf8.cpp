/*
 * Encodes and decodes UTF-8 by hand. Decode accepts only shortest-form sequences of scalar values
 * and reports a bad start byte as length 0. Valid and ReplaceInvalid both walk a text through
 * Decode; the first stops at the first bad byte, the second substitutes U+FFFD for it and goes on.
 */
#include "service/util/utf8/utf8.h"

namespace service::utf8 {

void Append(std::string& out, uint32_t rune) {
    // The rune's size picks 1 to 4 bytes; for example 0xE9 becomes 0xC3 0xA9.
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

size_t Decode(std::string_view s, size_t i, uint32_t& rune) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t left = s.size() - i;
    if (c < 0x80) {
        rune = c;
        return 1;
    }
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Lead bytes 0xC0 and 0xC1 could only give overlong two-byte forms, so the range starts at
    // 0xC2.
    if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
        rune = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
        uint32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        // Values below 0x800 would be overlong, and 0xD800 to 0xDFFF are surrogates, so both are
        // refused.
        if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
            rune = r;
            return 3;
        }
    }
    if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        uint32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
        // The F0 to F4 lead range still lets through overlong values and values above 0x10FFFF, so
        // both bounds are checked again.
        if (r >= 0x10000 && r <= 0x10FFFF) {
            rune = r;
            return 4;
        }
    }
    rune = kBadRune;
    return 0;
}

std::string ReplaceInvalid(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    size_t i = 0;
    while (i < s.size()) {
        uint32_t rune = 0;
        // A failed sequence advances one byte only. A truncated "\xE2\x82" therefore gives two
        // replacement marks, because the lone continuation byte also fails.
        size_t n = Decode(s, i, rune);
        if (n == 0) {
            // These are the three UTF-8 bytes of U+FFFD; the 16 spare bytes reserved above absorb
            // a few of these growths.
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

bool Valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t rune = 0;
        size_t n = Decode(s, i, rune);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace service::utf8
