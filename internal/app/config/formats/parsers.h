#pragma once
// The parser of each configuration format, reached through ParseText. Each builds a KeyTree,
// keeps it within kMaxDepth levels (CheckDepth) and returns its value tree. JSON, TOML, YAML
// and HCL have numbers, flags and lists; in the line formats (key=value properties, dotenv
// lines and INI) every value is a text and a dotted key becomes nested sections, and their
// errors name the line, as HCL's name the line and column.

#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::config::formats {

service::Result<service::json::Value> ParseJson(std::string_view text);
service::Result<service::json::Value> ParseToml(std::string_view text);
service::Result<service::json::Value> ParseYaml(std::string_view text);
service::Result<service::json::Value> ParseProperties(std::string_view text);
service::Result<service::json::Value> ParseHcl(std::string_view text);
service::Result<service::json::Value> ParseDotenv(std::string_view text);
service::Result<service::json::Value> ParseIni(std::string_view text);

}  // namespace app::config::formats
