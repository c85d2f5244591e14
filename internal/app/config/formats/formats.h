#pragma once
// The parsers of the configuration formats behind one entry: a format's name and a text in,
// the value tree with lower-case keys (nested maps too) or the parser's error out.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::config::formats {

// The most levels of maps and lists a parsed tree nests on one path; the document's own map is
// level 1. The walks over the tree (building the value, overriding, decoding) rely on it to stay
// far from the end of the stack, also under the sanitizers.
inline constexpr size_t kMaxDepth = 256;

// The names of the formats, in the order the reader tries them as file extensions (the table
// in formats.cpp).
const std::vector<std::string>& Names();

// Nothing for one of Names() (compared exactly), else "Unsupported Config Type" and the name quoted.
service::Error CheckName(std::string_view name);

// Parses text in the format `name`, a leading UTF-8 byte order mark skipped: the error of
// CheckName, or the parser's own.
service::Result<service::json::Value> ParseText(std::string_view name, std::string_view text);

}  // namespace app::config::formats
