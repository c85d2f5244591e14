#pragma once
// An InfluxDB 1.x server for tests: influxd on loopback with its data in a temporary
// folder, HTTP on a free port and a UDP listener writing into one database. Stopped by
// its own process id when the object goes.

#include <memory>
#include <string>

#include "testing/support/process.h"

namespace testsupport {

class InfluxdServer {
  public:
    // Starts influxd; `udp_database` is where datagrams land. Throws when it cannot start.
    explicit InfluxdServer(const std::string& udp_database = "udp");
    ~InfluxdServer();

    int HttpPort() const { return http_port_; }
    int UdpPort() const { return udp_port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
    // Runs one statement over HTTP and returns the answer's body.
    std::string Query(const std::string& statement, const std::string& database = "") const;

    static bool Available();

  private:
    std::unique_ptr<TempDir> dir_;
    Process process_;
    int http_port_ = 0;
    int udp_port_ = 0;
};

}  // namespace testsupport
