#pragma once
// A mosquitto broker on a free 127.0.0.1 port in a temporary folder, stopped by its own pid.

#include <memory>

#include "testing/support/process.h"

namespace testsupport {

class MosquittoServer {
  public:
    // allow_anonymous false: a broker that refuses every connection (no password file).
    explicit MosquittoServer(bool allow_anonymous = true);
    ~MosquittoServer();

    int Port() const { return port_; }
    pid_t Pid() const { return process_.Pid(); }
    void Stop();

  private:
    TempDir dir_{"qavtor-mosquitto"};
    int port_ = 0;
    Process process_;
};

}  // namespace testsupport
