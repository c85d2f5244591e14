#pragma once
// A stand-in Redis server on 127.0.0.1 for tests of time limits: it reads commands in the
// Redis protocol and answers each with the bytes a handler picks, after an optional delay
// and, when asked, one byte at a time with a pause between bytes (a trickle).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/support/loopback.h"

namespace testsupport {

struct SlowAnswer {
    std::string bytes;                   // the reply as sent, e.g. "+OK\r\n"
    std::chrono::milliseconds delay{0};  // before the first byte
    std::chrono::milliseconds pace{0};   // between bytes; zero sends them at once
    bool hang_up = false;                // closes the connection after the bytes
};

class SlowRedisServer {
  public:
    // Called on the connection's own thread with the command's arguments, name first.
    using Handler = std::function<SlowAnswer(const std::vector<std::string>& args)>;

    explicit SlowRedisServer(Handler handler);

    int Port() const { return server_.Port(); }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
    // Connections accepted so far.
    int Connections() const { return server_.Accepted(); }

  private:
    void Serve(int fd);
    // False once the connection is to end.
    bool Send(int fd, const SlowAnswer& answer);

    const Handler handler_;
    LoopbackServer server_;  // last: it ends before what Serve uses
};

// The bulk string reply of a text: "$<length>\r\n<text>\r\n".
std::string BulkReply(const std::string& text);

}  // namespace testsupport
