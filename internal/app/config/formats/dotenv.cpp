// dotenv: NAME=value lines, "export " allowed before the name, values quoted or not.
#include <string>

#include "internal/app/config/formats/lines.h"
#include "internal/app/config/formats/parsers.h"
#include "service/util/strings/strings.h"

namespace app::config::formats {

using service::strings::Trim;

service::Result<service::json::Value> ParseDotenv(std::string_view text) {
    return ReadLines(text, "#", [](KeyTree& root, Lines& lines, std::string_view line) -> service::Error {
        const size_t n = lines.Number();
        // Only "export" followed by a single space is stripped, and only at the start of the line.
        if (line.rfind("export ", 0) == 0) line = Trim(line.substr(7));
        size_t eq = line.find('=');
        // The first '=' splits the line, so in "A=b=c" the name is A and the value is "b=c".
        if (eq == std::string_view::npos) return AtLine(n, "expected NAME=value");
        std::string_view name = Trim(line.substr(0, eq));
        if (name.empty()) return AtLine(n, "empty name");
        // A name such as "MY VAR" is refused.
        for (char c : name) {
            if (IsBlank(c)) return AtLine(n, "blank inside the name");
        }
        auto [value, err] = LineValue(line.substr(eq + 1), n, true);
        if (err) return err;
        // An error from SetDotted gets the line number added in front.
        if (auto derr = SetDotted(root, name, value)) return AtLine(n, derr);
        return {};
    });
}

}  // namespace app::config::formats
