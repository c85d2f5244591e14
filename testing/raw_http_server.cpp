#include "testing/raw_http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testsupport {

namespace {

// The Content-Length of a request head; 0 when it has none.
size_t ContentLength(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
}

}  // namespace

RawAnswer RawAnswer::Status(int status, const std::string& headers, const std::string& body) {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            {}};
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
        const size_t total = end + 4 + ContentLength(buffer.substr(0, end + 2));
        if (!fill([&] { return buffer.size() >= total; })) break;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(buffer.substr(0, total));
        }
        buffer.erase(0, total);
        RawAnswer answer = Next();
        if (answer.delay.count() > 0 && !server_.Sleep(answer.delay)) break;
        open = SendAll(fd, answer.bytes.data(), answer.bytes.size());
    }
}

}  // namespace testsupport
