#pragma once
// Settings of the platform REST client.

#include <cstdint>
#include <string>

#include "service/config/secret.h"

namespace service::api {

struct Config {
    std::string Schema;   // URL scheme; NewClient makes an empty one "http"
    std::string Host;     // host[:port] of every platform service; empty: each service's default host
    int64_t Timeout = 0;  // seconds per HTTP exchange; NewClient makes 0 into 60

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Schema", s.Schema);
        v("Host", s.Host, config::kSecretInHTTPAddress);
        v("Timeout", s.Timeout);
    }
};

}  // namespace service::api
