#pragma once
// A loopback stand-in for an HTTP proxy that joins every connection straight to one broker.
//
// The MQTT client library takes the proxy of a lower-case http_proxy in the environment for a
// plain TCP broker connection too, and has no setting that turns that off: a proxy it is given
// is used, and none given means the environment's. The broker is to be reached directly, its
// login never passing a proxy, so the client is given this tunnel as its proxy: the tunnel
// answers the client's CONNECT request itself and joins the connection to the broker's
// address, whatever address the request names.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"

namespace service::mq {

class DirectTunnel {
  public:
    // Resolves host:port and listens on a free port of 127.0.0.1. `dial_timeout` bounds each
    // connection's wait for the client's request and for the broker's TCP connect.
    static Result<std::unique_ptr<DirectTunnel>> Open(const std::string& host, int64_t port,
                                                      std::chrono::milliseconds dial_timeout);
    ~DirectTunnel();
    DirectTunnel(const DirectTunnel&) = delete;
    DirectTunnel& operator=(const DirectTunnel&) = delete;

    // "http://127.0.0.1:<port>", for the client's proxy setting.
    std::string ProxyAddress() const;

    // Stops listening and cuts every joined connection; returns once the tunnel's threads,
    // which only ever wait on their sockets and the stop signal, have ended.
    void Close();

  private:
    struct Address {
        sockaddr_storage addr{};
        socklen_t len = 0;
    };
    DirectTunnel(std::vector<Address> broker, int listen_fd, int wake_fd, int port,
                 std::chrono::milliseconds dial_timeout);
    void Accept();
    void Serve(int client);
    int Dial(std::chrono::steady_clock::time_point deadline) const;
    // Copies bytes both ways, `up` (what the client sent after its request) first, until
    // either side closes or the tunnel stops.
    void Relay(int client, int broker, std::string up) const;
    // Waits until fd is ready for `events`, the deadline passes or the tunnel stops.
    bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) const;

    const std::vector<Address> broker_;
    const int listen_fd_;
    const int wake_fd_;  // readable once the tunnel stops
    const int port_;
    const std::chrono::milliseconds dial_timeout_;

    struct Session {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::vector<Session> sessions_;  // touched only by the acceptor, and by Close once it has ended
    std::atomic<bool> closed_{false};
    std::thread acceptor_;
};

}  // namespace service::mq
