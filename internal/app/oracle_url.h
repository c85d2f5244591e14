#pragma once
// The Oracle connection URL of a settings record, read back into what it names, and the ODBC
// connection string of that target.

#include <string>
#include <string_view>

#include "internal/app/config/config.h"
#include "service/errors/errors.h"

namespace app {

// Percent-encodes a text as a URL path segment: letters, digits and "-._~$&+:=@" stay,
// every other byte becomes "%XX" with upper-case hexadecimal digits.
std::string PathEscape(std::string_view s);

// The connection URL "oracle://user:password@host:port/database" of a settings record.
std::string OracleURL(const config::Oracle& c);

// What the connection URL names.
struct OracleTarget {
    std::string host;
    std::string port;
    std::string service;
    std::string user;
    std::string password;
};

// Reads a connection URL back; an empty database part is refused with "dbname is empty".
service::Result<OracleTarget> ParseOracleURL(std::string_view url);

// Writes one value of an ODBC connection string: braced, with "}" doubled, when it holds
// ";", "{" or "}"; else unchanged.
std::string OdbcValue(std::string_view v);

// The ODBC connection string for a target:
// DRIVER={driver};DBQ=host:port/service;UID=user;PWD=password
std::string OracleConnectionString(const OracleTarget& t, std::string_view driver = "oracle");

}  // namespace app
