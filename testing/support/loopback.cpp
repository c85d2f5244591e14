/*
 * Runs a loopback TCP server whose acceptor thread hands each accepted descriptor to serve_ on a
 * worker thread of its own. The counter, open descriptors, workers and stop flag are shared under
 * mu_; the destructor sets the flag, shuts every connection and the listener down so blocked reads
 * and accept return, and joins the acceptor before the workers.
 */
#include "testing/support/loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {

LoopbackServer::LoopbackServer(Serve serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("loopback server: no socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one, read back by getsockname below.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes any serve function waiting in Sleep.
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    // No new worker starts once the acceptor has ended.
    for (auto& w : workers_) w.join();
}

int LoopbackServer::Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

bool LoopbackServer::Sleep(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void LoopbackServer::AcceptLoop() {
    while (true) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        std::lock_guard lock(mu_);
        // Checked under the lock after accept returns, so a connection that arrives while stopping
        // is closed, not served.
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        ++accepted_;
        conns_.push_back(fd);
        workers_.emplace_back([this, fd] { Run(fd); });
    }
}

void LoopbackServer::Run(int fd) {
    serve_(fd);
    std::lock_guard lock(mu_);
    // The descriptor leaves conns_ under the lock before it is closed, so the destructor never
    // shuts down a number that may already be reused.
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
    ::close(fd);
}

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer give an error, not SIGPIPE; a short send is continued
        // from where it stopped.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace testsupport
