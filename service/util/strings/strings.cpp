/*
 * Provides ASCII-only case mapping, case-insensitive comparison and bounded splitting. The case
 * helpers copy the input and map each byte through one of two private converters.
 */
#include "service/util/strings/strings.h"

#include <algorithm>

namespace service::strings {
namespace {

// Bytes outside A-Z and a-z, including every byte of a multi-byte UTF-8 sequence, are returned
// unchanged.
char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), UpperASCII);
    return out;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), LowerASCII);
    return out;
}

// The size check comes first, so std::equal never reads past the end of b.
bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

std::vector<std::string_view> SplitN(std::string_view s, char sep, int64_t n) {
    std::vector<std::string_view> parts;
    if (n == 0) return parts;
    // With n = 2 on "x/y/z" the loop splits once, because parts + 1 then reaches n, giving "x" and
    // "y/z"; a negative n splits until no separator remains.
    while (n < 0 || static_cast<int64_t>(parts.size()) + 1 < n) {
        const size_t pos = s.find(sep);
        if (pos == std::string_view::npos) break;
        parts.push_back(s.substr(0, pos));
        s.remove_prefix(pos + 1);
    }
    // The rest is always appended, so an empty s gives one empty part and a trailing separator
    // gives a trailing empty part.
    parts.push_back(s);
    return parts;
}

}  // namespace service::strings
