#include "service/api/url.h"

#include <fmt/format.h>

#include "service/util/url/url.h"

namespace service::api {

// The default host of each service, in the order of Service; all on port 9000.
constexpr std::string_view kDefaultHosts[] = {"core-service",  "driver-service",  "ext-service",
                                              "event-service", "warning-service", "gateway-service",
                                              "spm-service",   "flow-service",    "ds-service"};

std::string DefaultHost(Service s) { return fmt::format("{}:9000", kDefaultHosts[static_cast<int>(s)]); }

std::string Url::String() const {
    std::string out = Scheme + "://" + Host;
    if (Path.empty() || Path.front() != '/') out += '/';
    out += url::PathEscape(Path);
    if (!RawQuery.empty()) out += "?" + RawQuery;
    return out;
}

}  // namespace service::api
