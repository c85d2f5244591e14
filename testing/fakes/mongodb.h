#pragma once
// A stand-in MongoDB server on loopback: it speaks the wire protocol (OP_MSG, and the
// legacy OP_QUERY on admin.$cmd) far enough for a driver's handshake, its monitoring and
// "ping", and answers every other command with an error. Safe to use from the test thread
// while its own threads serve connections.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeMongo {
  public:
    // Listens on host:port (port 0: a free port chosen by the system).
    explicit FakeMongo(const std::string& host = "127.0.0.1", int port = 0);
    ~FakeMongo();
    FakeMongo(const FakeMongo&) = delete;
    FakeMongo& operator=(const FakeMongo&) = delete;

    // Empty when listening; else why it could not.
    const std::string& Error() const { return error_; }
    int Port() const { return port_; }
    // "mongodb://127.0.0.1:PORT"
    std::string Uri() const;

    int Pings() const { return pings_.load(); }
    int Connections() const { return connections_.load(); }

    // Closes the listener and every connection, and joins the threads.
    void Stop();

  private:
    void AcceptLoop();
    void JoinAcceptor();
    void Serve(int fd);

    std::string host_;
    int port_ = 0;
    int listen_fd_ = -1;
    std::string error_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> pings_{0};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;              // guarded by mu_
    std::vector<std::thread> workers_;  // guarded by mu_
};

}  // namespace testsupport
