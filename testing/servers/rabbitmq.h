#pragma once
// A RabbitMQ broker on a free 127.0.0.1 port, with its data, logs, cookie and epmd in a
// temporary folder; epmd listens on loopback on a free port too. Both are stopped by their
// own pids. The broker has the default user guest/guest and the virtual host "/".

#include <map>
#include <string>
#include <vector>

#include "testing/support/process.h"

namespace testsupport {

class RabbitMqServer {
  public:
    RabbitMqServer();
    ~RabbitMqServer();

    int Port() const { return port_; }
    void Stop();

    // Runs rabbitmqctl with `args` against this broker (say {"add_vhost", "v"}); throws with
    // its output when it fails.
    void Ctl(const std::vector<std::string>& args) const;

  private:
    TempDir dir_{"qavtor-rabbitmq"};
    int port_ = 0;
    std::map<std::string, std::string> env_;  // of the broker, and of rabbitmqctl
    Process epmd_;
    Process broker_;
};

}  // namespace testsupport
