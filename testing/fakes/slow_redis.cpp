/*
 * Serves each connection by buffering its bytes and taking off every complete Redis-protocol
 * command, an array of bulk strings. Each command's arguments go to the handler, and the answer it
 * returns is sent back. A partial command stays in the buffer until more bytes arrive. Input that
 * breaks the protocol throws and closes the connection. Send applies the delay first and, with a
 * nonzero pace, writes one byte per pause.
 */
#include "testing/fakes/slow_redis.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <optional>
#include <stdexcept>

namespace testsupport {
namespace {

// Reads a number line ("*3\r\n", "$5\r\n") that starts at `pos` with `kind`; moves pos past it.
std::optional<long> NumberLine(const std::string& buf, size_t& pos, char kind) {
    if (pos >= buf.size()) return std::nullopt;
    // A wrong lead byte throws, and so does stol on a non-number; Serve catches both and hangs up.
    if (buf[pos] != kind) throw std::runtime_error(std::string("slow redis server: expected '") + kind + "'");
    const size_t end = buf.find("\r\n", pos);
    // The line has not fully arrived yet, so the caller waits for more bytes.
    if (end == std::string::npos) return std::nullopt;
    const long n = std::stol(buf.substr(pos + 1, end - pos - 1));
    pos = end + 2;
    return n;
}

// Takes one whole command (an array of bulk strings) off the front of buf; nullopt while
// it has not all arrived.
std::optional<std::vector<std::string>> TakeCommand(std::string& buf) {
    size_t pos = 0;
    auto count = NumberLine(buf, pos, '*');
    if (!count) return std::nullopt;
    std::vector<std::string> args;
    for (long i = 0; i < *count; ++i) {
        auto len = NumberLine(buf, pos, '$');
        // A bulk string needs its length in bytes plus the trailing CRLF: after "$3\r\n",
        // "GET\r\n" needs 5 more bytes.
        if (!len || buf.size() < pos + static_cast<size_t>(*len) + 2) return std::nullopt;
        args.push_back(buf.substr(pos, static_cast<size_t>(*len)));
        pos += static_cast<size_t>(*len) + 2;
    }
    // The buffer is trimmed only once a whole command has been parsed, so an incomplete one is
    // parsed again from offset 0 next time.
    buf.erase(0, pos);
    return args;
}

}  // namespace

std::string BulkReply(const std::string& text) { return fmt::format("${}\r\n{}\r\n", text.size(), text); }

SlowRedisServer::SlowRedisServer(Handler handler)
    : handler_(std::move(handler)), server_([this](int fd) { Serve(fd); }) {}

bool SlowRedisServer::Send(int fd, const SlowAnswer& answer) {
    if (answer.delay.count() > 0 && !server_.Sleep(answer.delay)) return false;
    if (answer.pace.count() == 0) return SendAll(fd, answer.bytes.data(), answer.bytes.size()) && !answer.hang_up;
    for (size_t i = 0; i < answer.bytes.size(); ++i) {
        // The pause comes between bytes only, never before the first byte.
        if (i > 0 && !server_.Sleep(answer.pace)) return false;
        if (!SendAll(fd, answer.bytes.data() + i, 1)) return false;
    }
    return !answer.hang_up;
}

void SlowRedisServer::Serve(int fd) {
    std::string buffer;
    char chunk[16384];
    bool open = true;
    while (open) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        try {
            while (open) {
                auto command = TakeCommand(buffer);
                if (!command) break;
                open = Send(fd, handler_(*command));
            }
        } catch (const std::exception&) {
            open = false;  // not the Redis protocol: hang up
        }
    }
}

}  // namespace testsupport
