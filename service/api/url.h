#pragma once
// URL records of the REST client and the platform services they address.

#include <string>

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

}  // namespace service::api
