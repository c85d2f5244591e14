#pragma once
// A bare TCP server on 127.0.0.1 for tests that must see a request exactly as it went on the
// wire: it keeps the bytes of every request (head and body, split by Content-Length) and
// answers each with the next scripted answer, written out verbatim, after an optional delay.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "testing/support/loopback.h"

namespace testsupport {

struct RawAnswer {
    std::string bytes;  // status line, headers, blank line and body, as sent
    std::chrono::milliseconds delay{0};
    bool endless = false;  // `bytes` is a chunked head: its body follows by SendEndless
    bool hang_up = false;  // the connection is closed once `bytes` are sent

    // "HTTP/1.1 <status> X", the extra header lines (each ending in "\r\n") and a body with
    // its Content-Length.
    static RawAnswer Status(int status, const std::string& headers = "", const std::string& body = "");
    // A 200 answer of the extra header lines with a chunked body that never ends.
    static RawAnswer Endless(const std::string& headers = "");
};

// Writes the body of an answer that never ends, a JSON array that never closes: fast up to
// 1 GiB (so a reader without a bound shows, but cannot take the machine's memory), then a
// byte every 50 ms, until `write` fails (the reader went away) or `stopping` says so.
void SendEndless(const std::function<bool(const char* data, size_t size)>& write,
                 const std::function<bool()>& stopping);

class RawHttpServer {
  public:
    RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int Port() const { return server_.Port(); }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(Port()); }

    // Queues answers, used in order; once they run out every request gets an empty 200.
    void Script(std::vector<RawAnswer> answers);
    // Every request received so far, each as its exact bytes.
    std::vector<std::string> Requests() const;
    // Connections accepted so far.
    int Connections() const { return server_.Accepted(); }

  private:
    void Serve(int fd);
    RawAnswer Next();

    mutable std::mutex mu_;  // guards script_ and requests_
    std::deque<RawAnswer> script_;
    std::vector<std::string> requests_;
    LoopbackServer server_;  // last: it ends before what Serve uses
};

}  // namespace testsupport
