/*
 * Serves scripted HTTP/1.1 answers on a kernel-chosen loopback port, so tests control every byte a
 * client gets. An acceptor thread starts one worker per connection; each worker frames requests by
 * the blank line and Content-Length, records them, and replies with the next queued RawAnswer, or
 * Status(200) when the queue is empty. An endless answer streams a chunked body until a write
 * fails or the server stops. mu_ guards the script, recorded requests, open connections and
 * stopping_; the destructor sets stopping_, shuts every socket down to wake blocked calls, then
 * joins all threads.
 */
#include "testing/raw_http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

// The Content-Length of a request head; 0 when it has none.
size_t ContentLength(const std::string& head) {
    // Lowercasing lets the header name match in any case; the leading "\r\n" in the pattern keeps
    // the request line from matching.
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 skips "\r\ncontent-length:"; stoul skips the spaces after it and stops at the following
    // "\r".
    return std::stoul(lower.substr(at + 17));
}

// Loops because send may take only part of the bytes; MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE.
bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

RawAnswer RawAnswer::Status(int status, const std::string& headers, const std::string& body) {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            {}};
}

// Only the head goes out here; Serve streams the body through SendEndless.
RawAnswer RawAnswer::Endless(const std::string& headers) {
    return {"HTTP/1.1 200 X\r\n" + headers + "Transfer-Encoding: chunked\r\n\r\n", {}, true};
}

// Writes "[", then 64 KiB chunks alternating '0' and ',' at full speed until 1 GiB (16384 chunks)
// has gone, then a single "0" every 50 ms, until stopping() is true or a write fails.
void SendEndless(const std::function<bool(const char*, size_t)>& write, const std::function<bool()>& stopping) {
    constexpr size_t kFast = size_t{1} << 30;
    std::string chunk(size_t{1} << 16, '0');
    for (size_t i = 1; i < chunk.size(); i += 2) chunk[i] = ',';
    if (!write("[", 1)) return;
    for (size_t sent = 0; !stopping(); sent += chunk.size()) {
        if (sent < kFast) {
            if (!write(chunk.data(), chunk.size())) return;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!write("0", 1)) return;
        }
    }
}

RawHttpServer::RawHttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("raw http server: no socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays zero, so bind lets the kernel pick a free port, which getsockname reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("raw http server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    // The acceptor starts last, after port_ is set and the socket listens.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    // No new worker starts once the acceptor has ended.
    for (auto& w : workers_) w.join();
}

// Appends, so new answers queue after any not yet used.
void RawHttpServer::Script(std::vector<RawAnswer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) script_.push_back(std::move(a));
}

std::vector<std::string> RawHttpServer::Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

// Answers are used in order, one per request across all connections.
RawAnswer RawHttpServer::Next() {
    std::lock_guard lock(mu_);
    if (script_.empty()) return RawAnswer::Status(200);
    RawAnswer a = std::move(script_.front());
    script_.pop_front();
    return a;
}

// True when the whole delay passed; false as soon as stopping_ is set.
bool RawHttpServer::Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void RawHttpServer::AcceptLoop() {
    while (true) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        // The lock is taken after accept returns, so a connection accepted during shutdown is
        // closed, not served; a failed accept is retried while not stopping.
        std::lock_guard lock(mu_);
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        conns_.push_back(fd);
        workers_.emplace_back([this, fd] { Serve(fd); });
    }
}

void RawHttpServer::Serve(int fd) {
    // Bytes past one request stay in buffer and start the next, so pipelined requests are read in
    // order.
    std::string buffer;
    // Reads until the buffer holds what `enough` asks for; false once the peer is gone.
    auto fill = [&](auto enough) {
        char chunk[4096];
        while (!enough()) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
        return true;
    };
    bool open = true;
    while (open) {
        // One request: the head up to the blank line, then Content-Length bytes of body.
        if (!fill([&] { return buffer.find("\r\n\r\n") != std::string::npos; })) break;
        const size_t end = buffer.find("\r\n\r\n");
        // The head passed in ends with the last header's "\r\n"; for "POST /
        // HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", total is end + 4 + 3.
        const size_t total = end + 4 + ContentLength(buffer.substr(0, end + 2));
        if (!fill([&] { return buffer.size() >= total; })) break;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(buffer.substr(0, total));
        }
        buffer.erase(0, total);
        RawAnswer answer = Next();
        // A delay cut short by shutdown drops the connection with no answer.
        if (answer.delay.count() > 0 && !Sleep(answer.delay)) break;
        open = SendAll(fd, answer.bytes);
        if (open && answer.endless) {
            auto chunk = [fd](const char* data, size_t size) {
                char head[32];
                // Each chunk is its size in hex, CRLF, data, CRLF; 65536 bytes gives "10000\r\n".
                const int n = std::snprintf(head, sizeof head, "%zx\r\n", size);
                return SendAll(fd, std::string(head, static_cast<size_t>(n)) + std::string(data, size) + "\r\n");
            };
            SendEndless(chunk, [this] {
                std::lock_guard lock(mu_);
                return stopping_;
            });
            break;  // the answer never ended: the connection is done
        }
    }
    std::lock_guard lock(mu_);
    // fd leaves conns_ under the lock before close, so the destructor never shuts down a
    // descriptor number already reused.
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
    ::close(fd);
}

}  // namespace testsupport
