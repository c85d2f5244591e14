#pragma once
// Readers of the plain-text configuration formats: key=value properties, HCL, dotenv
// lines and INI. Values are texts except in HCL, which has numbers, flags and lists;
// a dotted key becomes nested sections. Errors name the line.

#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::config {

service::Result<service::json::Value> ParseProperties(std::string_view text);
service::Result<service::json::Value> ParseHcl(std::string_view text);
service::Result<service::json::Value> ParseDotenv(std::string_view text);
service::Result<service::json::Value> ParseIni(std::string_view text);

}  // namespace app::config
