#pragma once
// Connection settings of the REST client below its configuration, for tests that reach the
// services' default hosts on a local server.

#include <memory>
#include <string>
#include <vector>

#include "service/api/client.h"

namespace service::api {

struct ClientOptions {
    // libcurl connect-to entries, "host:port:connect-host:connect-port": the URL and the Host
    // header keep the named host while the connection goes to the other one.
    std::vector<std::string> connect_to;
};

std::shared_ptr<Client> NewClientWithOptions(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts);

}  // namespace service::api
