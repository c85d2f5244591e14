#pragma once
// Text as a double-quoted literal with backslash escapes (the "%q" form): \" and \\,
// \n, \t and the like, \x, \u and \U escapes for what is not printable; printable
// non-ASCII text stays as it is.

#include <string>
#include <string_view>

namespace service::quote {

// How the control characters without a letter escape (U+0000 to U+001F, U+007F) are written.
enum class Controls {
    kHex,      // \x01, \x7f
    kUnicode,  // \u0001, \u007f
};

void AppendQuoted(std::string& out, std::string_view s, Controls controls = Controls::kHex);

inline std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendQuoted(out, s);
    return out;
}

}  // namespace service::quote
