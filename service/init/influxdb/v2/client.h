#pragma once
// InfluxDB 2.x client settings holder: the server address, API token and the options
// the connector applies. Nothing is sent to the server when it is made.

#include <cstdint>
#include <optional>
#include <string>

#include "service/config/config.h"
#include "service/init/opened.h"

namespace service::influxdb::v2 {

// The HTTP client's settings; an absent one keeps the HTTP stack's default.
struct HTTPOptions {
    bool Proxy = false;  // never through a proxy
    std::optional<uint64_t> TimeoutSeconds;
    std::optional<uint64_t> DialTimeoutSeconds;
    std::optional<uint64_t> MaxIdleConns;
    std::optional<uint64_t> MaxIdleConnsPerHost;
    std::optional<uint64_t> IdleConnTimeoutSeconds;
};

// The client's options, starting from their defaults.
struct Options {
    HTTPOptions HTTP;
    uint64_t HTTPRequestTimeout = 20;  // seconds
    bool UseGZip = false;
    uint64_t LogLevel = 0;  // 0 errors, 1 warnings, 2 information, 3 debugging
    uint64_t MaxRetries = 5;
};

// Safe for concurrent use.
class Client {
  public:
    Client(std::string server_url, std::string token, Options options)
        : server_url_(std::move(server_url)), token_(std::move(token)), options_(std::move(options)) {}
    const std::string& ServerURL() const { return server_url_; }
    const Options& GetOptions() const { return options_; }
    void Close() {}

  private:
    std::string server_url_;
    std::string token_;
    Options options_;
};

// Makes the client from cfg, applying only the settings the section holds. Never fails.
Opened<Client> NewInfluxDB(config::Influx2 cfg);

}  // namespace service::influxdb::v2
