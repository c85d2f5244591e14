#pragma once
// Text as a double-quoted literal with backslash escapes (the "%q" form): \" and \\,
// \n, \t and the like, \x, \u and \U escapes for what is not printable; printable
// non-ASCII text stays as it is.

#include <string>
#include <string_view>

namespace service::quote {

void AppendQuoted(std::string& out, std::string_view s);

inline std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendQuoted(out, s);
    return out;
}

}  // namespace service::quote
