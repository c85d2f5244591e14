/*
 * Runs a loopback HTTP CONNECT responder whose sessions are relayed to a broker address list
 * resolved once at open. Open resolves the broker and binds the listener, and the constructor
 * starts an acceptor thread that spawns one thread per client. Each such thread reads the request,
 * dials the broker, replies and then relays bytes both ways. One eventfd is the stop signal: Close
 * writes to it, and every poll in the acceptor and the sessions also watches it, so all threads
 * end and Close can join them.
 */
#include "service/init/mq/direct_tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

namespace service::mq {
namespace {

// A CONNECT request with its headers may take at most this many bytes; one whose blank line has
// not arrived by then is dropped.
constexpr size_t kMaxRequest = 8192;
// This caps each direction's relay buffer; a side is not read while the buffer it fills holds this
// much.
constexpr size_t kBuffer = 64 * 1024;

// Turns off the TCP send delay so that small packets go out at once.
void NoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The poll time-out until deadline; -1 (none) for the time point's largest value.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past becomes 0, so poll returns at once; 1500 ms left gives 1500, and
    // spans beyond INT_MAX milliseconds are capped.
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
}

// Writes what it can of buf to fd without blocking; false once fd is broken.
bool Flush(int fd, std::string& buf) {
    while (!buf.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        // A full socket buffer is not a failure: it returns true and leaves the rest in buf for
        // the next call.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        buf.erase(0, static_cast<size_t>(n));
    }
    return true;
}

// Reads what is there from fd into buf, up to `limit` bytes in all; false at its end or error.
bool Fill(int fd, std::string& buf, size_t limit) {
    char chunk[16384];
    size_t room = limit - buf.size();
    // A buffer already at its limit reads nothing and reports the socket as still open.
    if (room == 0) return true;
    ssize_t n = ::recv(fd, chunk, std::min(room, sizeof chunk), 0);
    // A zero-byte read means the peer closed.
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
}

}  // namespace

Result<std::unique_ptr<DirectTunnel>> DirectTunnel::Open(const std::string& host, int64_t port,
                                                         std::chrono::milliseconds dial_timeout) {
    if (port < 0 || port > 65535) return {nullptr, errors::Errorf("invalid port {}", port)};
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    // No address family is hinted, so both IPv4 and IPv6 results are kept, and Dial tries them in
    // this order.
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return {nullptr, errors::Errorf("lookup {}: {}", host, ::gai_strerror(rc))};
    std::vector<Address> broker;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        Address a;
        std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        broker.push_back(a);
    }
    ::freeaddrinfo(res);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {nullptr, errors::Errorf("socket: {}", std::strerror(errno))};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding port 0 lets the kernel pick a free port, which getsockname writes back into addr.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        Error err = errors::Errorf("listen on 127.0.0.1: {}", std::strerror(errno));
        ::close(fd);
        return {nullptr, err};
    }
    // Nothing here reads this eventfd, so once Close writes to it, it stays readable for every
    // later poll.
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        ::close(fd);
        return {nullptr, errors::Plain("eventfd failed")};
    }
    std::unique_ptr<DirectTunnel> tunnel(
        new DirectTunnel(std::move(broker), fd, wake, ntohs(addr.sin_port), dial_timeout));
    return {std::move(tunnel), {}};
}

DirectTunnel::DirectTunnel(std::vector<Address> broker, int listen_fd, int wake_fd, int port,
                           std::chrono::milliseconds dial_timeout)
    : broker_(std::move(broker)), listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port), dial_timeout_(dial_timeout) {
    acceptor_ = std::thread([this] { Accept(); });
}

DirectTunnel::~DirectTunnel() {
    Close();
    ::close(listen_fd_);
    ::close(wake_fd_);
}

std::string DirectTunnel::ProxyAddress() const { return "http://127.0.0.1:" + std::to_string(port_); }

void DirectTunnel::Close() {
    // Only the first call stops the threads; later calls return at once.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
    // Once the acceptor is joined, sessions_ no longer changes, so it can be walked here without a
    // lock.
    acceptor_.join();
    // The acceptor starts no session after it has ended.
    for (auto& s : sessions_) s.thread.join();
    sessions_.clear();
}

bool DirectTunnel::WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) const {
    while (true) {
        pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
        int n = ::poll(fds, 2, MillisLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        // A time-out, a poll error or the stop signal gives false; any revents on fd, including
        // error or hang-up, gives true and leaves the caller's read or write to find out which.
        if (n <= 0 || fds[1].revents != 0) return false;
        return fds[0].revents != 0;
    }
}

void DirectTunnel::Accept() {
    const auto forever = std::chrono::steady_clock::time_point::max();
    // Waits with no deadline and ends only when the stop signal fires or poll fails.
    while (WaitFor(listen_fd_, POLLIN, forever)) {
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A failed accept is skipped and the loop goes back to waiting.
        if (client < 0) continue;
        NoDelay(client);
        // The sessions that have ended go first, so that threads do not pile up.
        std::erase_if(sessions_, [](Session& s) {
            if (!s.done->load()) return false;
            s.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        sessions_.push_back({std::thread([this, client, done] {
                                 Serve(client);
                                 done->store(true);
                             }),
                             done});
    }
}

void DirectTunnel::Serve(int client) {
    // One deadline per connection covers reading the request, dialing the broker and writing the
    // reply.
    const auto deadline = std::chrono::steady_clock::now() + dial_timeout_;
    // The client's request: "CONNECT host:port HTTP/1.1", headers, an empty line.
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        // Reading stops at 8192 bytes; the connection is also dropped when the deadline passes,
        // the tunnel stops or the client closes first.
        if (request.size() >= kMaxRequest || !WaitFor(client, POLLIN, deadline) ||
            !Fill(client, request, kMaxRequest)) {
            ::close(client);
            return;
        }
    }
    // What came after the request already belongs to the broker.
    std::string early = request.substr(request.find("\r\n\r\n") + 4);
    std::string answer;
    int broker = -1;
    // Only the method is checked and the named target is ignored; the broker is dialed only for a
    // CONNECT request.
    if (!std::string_view(request).starts_with("CONNECT ")) {
        answer = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
    } else if ((broker = Dial(deadline)) < 0) {
        answer = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    } else {
        answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    }
    // Keeps writing until the reply is fully sent, the client breaks, the deadline passes or the
    // tunnel stops.
    while (Flush(client, answer) && !answer.empty() && WaitFor(client, POLLOUT, deadline)) {
    }
    // Relays only when the whole 200 reply went out.
    if (broker >= 0 && answer.empty()) Relay(client, broker, std::move(early));
    if (broker >= 0) ::close(broker);
    ::close(client);
}

int DirectTunnel::Dial(std::chrono::steady_clock::time_point deadline) const {
    // Addresses are tried in resolution order against one shared deadline, so a slow first address
    // can use up the time left for the rest.
    for (const Address& a : broker_) {
        int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0;
        if (!connected && errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
            int so_error = 0;
            socklen_t len = sizeof so_error;
            // Once the socket is writable, SO_ERROR tells whether the non-blocking connect
            // succeeded.
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
        }
        if (connected) {
            NoDelay(fd);
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

void DirectTunnel::Relay(int client, int broker, std::string up) const {
    // Both sockets were made non-blocking.
    std::string down;  // up: client to broker; down: broker to client
    bool open = true;
    while (open) {
        // A side is read only while the buffer it fills has room, and it is polled for writing
        // only while it has something to receive; this keeps each direction at no more than
        // kBuffer.
        pollfd fds[3] = {
            {client, static_cast<short>((up.size() < kBuffer ? POLLIN : 0) | (down.empty() ? 0 : POLLOUT)), 0},
            {broker, static_cast<short>((down.size() < kBuffer ? POLLIN : 0) | (up.empty() ? 0 : POLLOUT)), 0},
            {wake_fd_, POLLIN, 0},
        };
        // With no time-out, the relay waits until data moves, a side closes or the stop signal
        // fires.
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;
        // Hang-up and error also go through Fill, whose zero or failed read clears open; the &&
        // keeps a false from the other side.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) open = Fill(client, up, kBuffer) && open;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) open = Fill(broker, down, kBuffer) && open;
        // After each round, both directions are written as far as the sockets take them now.
        if (!Flush(broker, up) || !Flush(client, down)) break;
    }
    // What one side sent before it closed still goes to the other, as far as it takes it now.
    Flush(broker, up);
    Flush(client, down);
}

}  // namespace service::mq
