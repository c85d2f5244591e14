/*
 * Percent-encodes text one byte at a time. Escape keeps the RFC 3986 unreserved characters and any
 * caller-listed bytes, and may turn blanks into '+'. PathEscape and FormEscape are fixed settings
 * of it.
 */
#include "service/util/url/url.h"

namespace service::url {
namespace {

bool Unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string Escape(std::string_view s, std::string_view keep, bool blank_as_plus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // keep is searched per byte, so it adds to the unreserved set and can never remove from
        // it.
        if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else if (c == ' ' && blank_as_plus) {
            out += '+';
        } else {
            out += '%';
            // The high nibble comes first: a blank (0x20) becomes "%20" and byte 0xE9 becomes
            // "%E9".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string PathEscape(std::string_view s) { return Escape(s, "$&+,/:;=@"); }

std::string FormEscape(std::string_view s) { return Escape(s, {}, true); }

}  // namespace service::url
