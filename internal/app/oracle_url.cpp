#include "internal/app/oracle_url.h"

#include <fmt/format.h>

#include "service/util/url/url.h"

namespace app {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

service::Result<std::string> Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
        int lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            return {{}, service::errors::Errorf("invalid URL escape {:?}", std::string(s.substr(i, 3)))};
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return {std::move(out), {}};
}

}  // namespace

std::string PathEscape(std::string_view s) { return service::url::Escape(s, "$&+:=@"); }

std::string OracleURL(const config::Oracle& c) {
    return fmt::format("oracle://{}:{}@{}:{}/{}", PathEscape(c.Username), PathEscape(c.Password), c.Host, c.Port,
                       c.Database);
}

service::Result<OracleTarget> ParseOracleURL(std::string_view url) {
    constexpr std::string_view kScheme = "oracle://";
    if (url.substr(0, kScheme.size()) != kScheme) {
        return {{}, service::errors::Plain("connection URL must begin with oracle://")};
    }
    std::string_view rest = url.substr(kScheme.size());
    OracleTarget t;
    // The user name and password are escaped as path segments, so neither holds a slash, but
    // a colon and an at sign in them stay as they are. The first slash therefore ends the
    // user information, host and port; the database after it is written unchanged and may
    // hold any of them. Inside that first part the last at sign ends the user information,
    // and the password begins after its first colon.
    auto slash = rest.find('/');
    std::string_view hostport = rest.substr(0, slash);
    if (slash != std::string_view::npos) t.service = std::string(rest.substr(slash + 1));
    if (auto at = hostport.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = hostport.substr(0, at);
        hostport = hostport.substr(at + 1);
        auto colon = userinfo.find(':');
        auto user = Unescape(userinfo.substr(0, colon));
        if (user.err) return {{}, user.err};
        t.user = std::move(user.value);
        if (colon != std::string_view::npos) {
            auto password = Unescape(userinfo.substr(colon + 1));
            if (password.err) return {{}, password.err};
            t.password = std::move(password.value);
        }
    }
    if (t.service.empty()) return {{}, service::errors::Plain("dbname is empty")};
    auto colon = hostport.rfind(':');
    t.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) t.port = std::string(hostport.substr(colon + 1));
    return {std::move(t), {}};
}

std::string OdbcValue(std::string_view v) {
    if (v.find_first_of(";{}") == std::string_view::npos) return std::string(v);
    std::string out = "{";
    for (char c : v) {
        out.push_back(c);
        if (c == '}') out.push_back('}');
    }
    out.push_back('}');
    return out;
}

std::string OracleConnectionString(const OracleTarget& t, std::string_view driver) {
    std::string dbq = t.port.empty() ? t.host : t.host + ":" + t.port;
    dbq += "/" + t.service;
    std::string braced_driver = OdbcValue(driver);
    if (braced_driver.front() != '{') braced_driver = "{" + braced_driver + "}";
    return fmt::format("DRIVER={};DBQ={};UID={};PWD={}", braced_driver, OdbcValue(dbq), OdbcValue(t.user),
                       OdbcValue(t.password));
}

}  // namespace app
