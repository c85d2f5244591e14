/*
 * Reads requests off each accepted loopback connection, splitting them at the blank line and by
 * Content-Length, stores each request's exact bytes under the mutex, and replies with the next
 * queued RawAnswer, or an empty 200 once the queue is empty. An endless answer sends its chunked
 * head, then SendEndless streams chunk-framed body until a write fails or the server is stopping,
 * after which the connection is dropped. Delays and the stop check both go through the loopback
 * server's Sleep, whose false result ends the connection.
 */
#include "testing/fakes/raw_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// The Content-Length of a request head; 0 when it has none.
size_t ContentLength(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // The offset 17 is the length of "\r\ncontent-length:", and stoul skips the spaces after the
    // colon, so "...\r\nContent-Length: 12" gives 12.
    return std::stoul(lower.substr(at + 17));
}

}  // namespace

RawAnswer RawAnswer::Status(int status, const std::string& headers, const std::string& body) {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            {}};
}

RawAnswer RawAnswer::Endless(const std::string& headers) {
    return {"HTTP/1.1 200 X\r\n" + headers + "Transfer-Encoding: chunked\r\n\r\n", {}, true};
}

void SendEndless(const std::function<bool(const char*, size_t)>& write, const std::function<bool()>& stopping) {
    constexpr size_t kFast = size_t{1} << 30;
    // Even positions stay '0' and odd ones become ',', so the 65536-byte chunk ends in a comma and
    // back-to-back chunks continue one open array of zeros.
    std::string chunk(size_t{1} << 16, '0');
    for (size_t i = 1; i < chunk.size(); i += 2) chunk[i] = ',';
    if (!write("[", 1)) return;
    // The fast phase lasts 2^30 / 2^16 = 16384 chunks; after that, each pass sleeps 50 ms and
    // writes a single byte.
    for (size_t sent = 0; !stopping(); sent += chunk.size()) {
        if (sent < kFast) {
            if (!write(chunk.data(), chunk.size())) return;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!write("0", 1)) return;
        }
    }
}

RawHttpServer::RawHttpServer() : server_([this](int fd) { Serve(fd); }) {}

void RawHttpServer::Script(std::vector<RawAnswer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) script_.push_back(std::move(a));
}

std::vector<std::string> RawHttpServer::Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

RawAnswer RawHttpServer::Next() {
    std::lock_guard lock(mu_);
    if (script_.empty()) return RawAnswer::Status(200);
    RawAnswer a = std::move(script_.front());
    script_.pop_front();
    return a;
}

void RawHttpServer::Serve(int fd) {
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
        // The head is cut at end + 2, so the last header line keeps its "\r\n"; the request line
        // has no "\r\n" before it, so it cannot match. Example: end 40 and Content-Length 5 give
        // total 49.
        const size_t total = end + 4 + ContentLength(buffer.substr(0, end + 2));
        if (!fill([&] { return buffer.size() >= total; })) break;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(buffer.substr(0, total));
        }
        // Bytes past `total` belong to a pipelined next request and stay in the buffer for the
        // next pass.
        buffer.erase(0, total);
        RawAnswer answer = Next();
        if (answer.delay.count() > 0 && !server_.Sleep(answer.delay)) break;
        // A hang_up answer, or a failed send, ends the loop once the bytes are out, and the
        // connection closes.
        open = SendAll(fd, answer.bytes.data(), answer.bytes.size()) && !answer.hang_up;
        if (open && answer.endless) {
            auto chunk = [fd](const char* data, size_t size) {
                char head[32];
                // Each chunk is framed as hex size, CRLF, data, CRLF; a 65536-byte chunk gets the
                // head "10000\r\n".
                const int n = std::snprintf(head, sizeof head, "%zx\r\n", size);
                const std::string bytes = std::string(head, static_cast<size_t>(n)) + std::string(data, size) + "\r\n";
                return SendAll(fd, bytes.data(), bytes.size());
            };
            // Sleep with zero time serves only as a stop check: a false result means the server is
            // ending.
            SendEndless(chunk, [this] { return !server_.Sleep(std::chrono::milliseconds(0)); });
            break;  // the answer never ended: the connection is done
        }
    }
}

}  // namespace testsupport
