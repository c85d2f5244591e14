// INI: [section] headers (DEFAULT is the top level), key=value or key: value lines, ";" and
// "#" comment lines.
#include <string>

#include "internal/app/config/formats/lines.h"
#include "internal/app/config/formats/parsers.h"
#include "service/util/strings/strings.h"

namespace app::config::formats {

using service::strings::Trim;

service::Result<service::json::Value> ParseIni(std::string_view text) {
    // Captured by reference, the section lasts from its header across the calls for later lines
    // until the next header.
    std::string section;  // of the lines that follow its header; empty at the top level
    return ReadLines(text, ";#", [&section](KeyTree& root, Lines& lines, std::string_view line) -> service::Error {
        const size_t n = lines.Number();
        // Lines arrive trimmed and non-empty, so line[0] exists.
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string_view::npos) return AtLine(n, "unclosed section");
            // Text after ']' is ignored, and "[ db ]" names section "db".
            section = std::string(Trim(line.substr(1, close - 1)));
            if (section == "DEFAULT") section.clear();
            KeyTree* made = nullptr;
            // Made now so a section with no keys still shows as an empty map; a name with too many
            // dotted parts is refused here.
            if (!section.empty()) {
                if (auto err = SectionAt(root, section, made)) return AtLine(n, err);
            }
            return {};
        }
        // The first '=' or ':' splits the line: "url: a=b" gives key "url" and value "a=b".
        size_t sep = line.find_first_of("=:");
        if (sep == std::string_view::npos) return AtLine(n, "key-value delimiter not found");
        std::string_view key = Trim(line.substr(0, sep));
        if (key.empty()) return AtLine(n, "empty key");
        // With false, a '#' after an unquoted value stays part of the value; after a quoted one
        // only a ';' comment may follow.
        auto [value, err] = LineValue(line.substr(sep + 1), n, false);
        if (err) return err;
        // Key "port" under section "db" is stored as "db.port", that is, member port of map db.
        const std::string dotted = section.empty() ? std::string(key) : section + "." + std::string(key);
        if (auto derr = SetDotted(root, dotted, value)) return AtLine(n, derr);
        return {};
    });
}

}  // namespace app::config::formats
