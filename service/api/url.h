#pragma once
// URL records of the REST client and the platform services they address.

#include <string>
#include <string_view>

namespace service::api {

// The platform services; each has a default host on port 9000.
enum class Service { Core, Driver, Ext, Event, Warning, Gateway, Project, Flow, DataSource };

// "name:9000" of a service, used when the settings name no Host.
std::string DefaultHost(Service s);

// A URL of scheme, host, path and query text; the path is kept unescaped.
struct Url {
    std::string Scheme;
    std::string Host;
    std::string Path;
    std::string RawQuery;

    // scheme://host/path?query with the path percent-encoded; "?" only with a query text.
    std::string String() const;
};

// Percent-encoding: letters, digits, - . _ ~ and the bytes of `keep` stay, a blank becomes +
// when `blank_as_plus`, every other byte becomes % and two upper-case hexadecimal digits.
std::string Escape(std::string_view s, std::string_view keep = {}, bool blank_as_plus = false);
// Path encoding: letters, digits and - . _ ~ $ & + , / : ; = @ stay, every other byte is %XX.
std::string PathEscape(std::string_view s);
// Form encoding: letters, digits and - . _ ~ stay, a blank is +, every other byte is %XX.
std::string FormEscape(std::string_view s);

}  // namespace service::api
