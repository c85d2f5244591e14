#pragma once
// The listening half of the fake peers in testing/: a TCP server on a free port of 127.0.0.1
// that serves each connection it accepts on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackServer {
  public:
    // Serves one connection; the descriptor is closed once it returns.
    using Serve = std::function<void(int fd)>;

    // Listens and starts accepting; throws when it cannot listen.
    explicit LoopbackServer(Serve serve);
    // Shuts every connection down, so that a serve function blocked in a read or in Sleep
    // returns, and joins them all. Hold this as the last member of the fake that uses it, so
    // that it ends before what its serve function uses.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return port_; }
    // Connections accepted so far.
    int Accepted() const;
    // Sleeps for d unless the server is being stopped; false when stopped.
    bool Sleep(std::chrono::milliseconds d) const;

  private:
    void AcceptLoop();
    void Run(int fd);

    const Serve serve_;
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;  // guards everything below
    mutable std::condition_variable stop_cv_;
    bool stopping_ = false;
    int accepted_ = 0;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Writes all of the bytes; false once the peer is gone.
bool SendAll(int fd, const char* data, size_t size);

}  // namespace testsupport
