#pragma once
// Pieces the hand-written parsers share (key=value properties, dotenv, INI and HCL): the walk
// over the lines, blanks, backslash escapes, values between quotes and errors that name their
// line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/config/formats/key_tree.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"
#include "service/util/strings/strings.h"

namespace app::config::formats {

// The lines of a text (split at '\n'), each given trimmed of ASCII white space.
class Lines {
  public:
    explicit Lines(std::string_view text);

    // The next line that is neither empty nor a comment (it starts with a byte of `comments`);
    // false after the last line.
    bool Next(std::string_view comments, std::string_view& line);
    // The line right after the one last given, whatever it holds; false after the last line.
    bool Following(std::string_view& line);
    // The number, from 1, of the line last given.
    size_t Number() const { return given_; }

  private:
    std::vector<std::string_view> lines_;
    size_t given_ = 0;  // lines given or passed over so far
};

// The tree of a line format: `each` is called with the tree, the walk and every line that is
// neither empty nor a comment (see Lines::Next), and may take the lines that follow for itself;
// its first error ends the walk and is the result.
template <class Each>
service::Result<service::json::Value> ReadLines(std::string_view text, std::string_view comments, Each each) {
    KeyTree root = KeyTree::Map();
    Lines lines(text);
    std::string_view line;
    while (lines.Next(comments, line)) {
        if (service::Error err = each(root, lines, line)) return {{}, err};
    }
    return {root.Take(), {}};
}

// ASCII white space within a line: service::strings::kSpace but the line feed.
constexpr bool IsBlank(char c) { return c != '\n' && service::strings::kSpace.find(c) != std::string_view::npos; }

// Appends s to out with its backslash escapes applied: \n \t \r \f \uXXXX; any other escaped
// character stands for itself. A bad \u escape is "line <line>: invalid unicode escape".
service::Error Unescape(std::string_view s, std::string& out, size_t line);

// A value that may stand between double or single quotes: the quotes go, a double-quoted text
// has its escapes applied, and after the closing quote only a comment may follow (';', and '#'
// with hash_comments). An unquoted value is trimmed and, with hash_comments, loses a comment
// that starts with '#' after a blank.
service::Result<std::string> LineValue(std::string_view v, size_t line, bool hash_comments);

// "line <line>: " and what went wrong there.
service::Error AtLine(size_t line, std::string_view what);
inline service::Error AtLine(size_t line, const service::Error& err) { return AtLine(line, err.Text()); }

}  // namespace app::config::formats
