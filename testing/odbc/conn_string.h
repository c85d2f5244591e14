#pragma once
// Reading of ODBC connection strings, shared by the stand-in driver and the tests.

#include <cctype>
#include <map>
#include <string>
#include <string_view>

namespace testsupport {

// Reads KEY=value pairs separated by ";". A value that begins with "{" runs to the matching
// "}", may hold ";", "{" and "=", and writes "}" as "}}". Keys are upper-cased. On a malformed
// string returns false and says why in `error`.
inline bool ParseOdbcConnectionString(std::string_view s, std::map<std::string, std::string>& out,
                                      std::string* error = nullptr) {
    auto fail = [&](std::string why) {
        if (error != nullptr) *error = std::move(why);
        return false;
    };
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ';' || s[i] == ' ') {
            ++i;
            continue;
        }
        size_t eq = s.find('=', i);
        if (eq == std::string_view::npos) return fail("attribute without \"=\"");
        std::string key;
        for (char c : s.substr(i, eq - i))
            key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '{') {
            ++i;
            for (;;) {
                if (i >= s.size()) return fail("value of " + key + " has no closing \"}\"");
                if (s[i] == '}') {
                    if (i + 1 < s.size() && s[i + 1] == '}') {
                        value.push_back('}');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value.push_back(s[i++]);
            }
            if (i < s.size() && s[i] != ';') return fail("text after the closing \"}\" of " + key);
        } else {
            size_t end = s.find(';', i);
            if (end == std::string_view::npos) end = s.size();
            value = std::string(s.substr(i, end - i));
            i = end;
        }
        if (out.count(key) != 0) return fail("attribute " + key + " given twice");
        out[key] = value;
    }
    return true;
}

}  // namespace testsupport
