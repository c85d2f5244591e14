// key=value properties: "#" and "!" comment lines, "=", ":" or a blank between key and
// value, a line ending in an odd number of backslashes goes on with the next one.
#include <string>

#include "internal/app/config/formats/lines.h"
#include "internal/app/config/formats/parsers.h"

namespace app::config::formats {

namespace {

// A line ending in an odd number of backslashes goes on with the next one.
bool Continues(const std::string& s) {
    size_t k = 0;
    while (k < s.size() && s[s.size() - 1 - k] == '\\') ++k;
    return k % 2 == 1;
}

}  // namespace

service::Result<service::json::Value> ParseProperties(std::string_view text) {
    return ReadLines(text, "#!", [](KeyTree& root, Lines& lines, std::string_view line) -> service::Error {
        const size_t first = lines.Number();
        std::string logical(line);
        while (Continues(logical) && lines.Following(line)) {
            logical.pop_back();
            logical += line;
        }
        if (Continues(logical)) logical.pop_back();
        size_t i = 0;
        std::string raw_key;
        while (i < logical.size() && logical[i] != '=' && logical[i] != ':' && !IsBlank(logical[i])) {
            if (logical[i] == '\\' && i + 1 < logical.size()) raw_key += logical[i++];
            raw_key += logical[i++];
        }
        while (i < logical.size() && IsBlank(logical[i])) ++i;
        if (i < logical.size() && (logical[i] == '=' || logical[i] == ':')) ++i;
        while (i < logical.size() && IsBlank(logical[i])) ++i;
        std::string key, value;
        if (auto err = Unescape(raw_key, key, first)) return err;
        if (auto err = Unescape(std::string_view(logical).substr(i), value, first)) return err;
        if (auto err = SetDotted(root, key, value)) return AtLine(first, err);
        return {};
    });
}

}  // namespace app::config::formats
