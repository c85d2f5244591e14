/*
 * Talks to one Redis server over a hiredis context used in non-blocking mode. Connection::Dial
 * connects and optionally authenticates. Exchange then formats a batch of commands with hiredis,
 * writes it with sendmsg, and reads back exactly one reply per command through hiredis's reader.
 * Each step runs until its own timeout or the caller's deadline, whichever comes first. Any I/O
 * failure marks the connection broken, and Pool then drops it instead of reusing it.
 * WrapTransaction and UnwrapTransaction surround a batch with MULTI/EXEC and map EXEC's outcome
 * back onto each command.
 */
#include "service/init/redisdb/connection.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <random>
#include <system_error>
#include <utility>

namespace service::redisdb {
namespace {

// Deleters that hand replies and formatted commands back to hiredis's own free functions.
struct FreeReply {
    void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, FreeReply>;

struct FreeCommand {
    void operator()(char* c) const noexcept { redisFreeCommand(c); }
};
using FormattedPtr = std::unique_ptr<char, FreeCommand>;

using Clock = Context::Clock;

// The end of a step that may take `timeout`, or the deadline when that comes first.
Clock::time_point Until(Clock::duration timeout, const Connection::Deadline& deadline) {
    // For example, with a 1s timeout and a deadline 300ms away, the step ends at the deadline.
    const auto end = Clock::now() + timeout;
    return deadline && *deadline < end ? *deadline : end;
}

// Having no deadline means it is never passed.
bool Passed(const Connection::Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

Error DeadlinePassed(const std::string& address) {
    // The true flag marks the error as a timeout.
    return Error(std::make_shared<NetError>("redis: " + address + ": i/o timeout", true));
}

std::string SystemError(int code) { return std::error_code(code, std::generic_category()).message(); }

// Makes a deep, recursive copy, so the hiredis reply can be freed straight away. Every type not
// listed, nil included, becomes kNil.
Reply Copy(const redisReply* r) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            out.type = r->type == REDIS_REPLY_STRING   ? Reply::Type::kString
                       : r->type == REDIS_REPLY_STATUS ? Reply::Type::kStatus
                                                       : Reply::Type::kError;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = Reply::Type::kInteger;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = Reply::Type::kArray;
            out.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Copy(r->element[i]));
            break;
        default:
            out.type = Reply::Type::kNil;
    }
    return out;
}

}  // namespace

const Error& ErrClosed() {
    static const Error err = errors::Plain("redis: client is closed");
    return err;
}

// The upper bound starts at 8ms and doubles with each attempt, capped at 512ms. Attempt 0 always
// waits 8ms, attempt 3 waits 8–64ms, and attempt 6 or later waits 8–512ms. Clamping the shift to
// 10 keeps it small for large attempts.
std::chrono::milliseconds RetryBackoff(int attempt) {
    constexpr int64_t kMin = 8, kMax = 512;
    int64_t ceiling = std::min<int64_t>(kMax, kMin << std::min(attempt, 10));
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(kMin, ceiling)(rng));
}

// An empty text means localhost:6379. A text starting with '/' is a unix socket path and is taken
// whole.
Result<Address> Address::Parse(const std::string& text) {
    Address a;
    if (text.empty()) {
        a.host = "localhost";
        a.port = 6379;
        return {a, {}};
    }
    if (text.front() == '/') {
        a.host = text;
        a.unix_socket = true;
        return {a, {}};
    }
    // Splitting at the last colon lets IPv6 hosts keep their inner colons. For example,
    // "[::1]:6380" gives host "::1" and port 6380, and ":6380" gives localhost.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return {{}, errors::Errorf("redis: address {} has no port", text)};
    a.host = text.substr(0, colon);
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
        a.host = a.host.substr(1, a.host.size() - 2);
    if (a.host.empty()) a.host = "localhost";
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    // The port must use every remaining character and lie in 1..65535, so "6379x", "0" and "70000"
    // are all rejected.
    auto [end, ec] = std::from_chars(first, last, a.port);
    if (ec != std::errc() || end != last || a.port <= 0 || a.port > 65535) {
        return {{}, errors::Errorf("redis: address {} has an invalid port", text)};
    }
    return {a, {}};
}

// Reverses Parse, putting brackets back around a host that contains a colon.
std::string Address::Text() const {
    if (unix_socket) return host;
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

Result<std::unique_ptr<Connection>> Connection::Dial(const Address& address, const Options& options,
                                                     Deadline deadline) {
    // Checked first, so no socket is opened once the deadline has gone.
    if (Passed(deadline)) return {nullptr, DeadlinePassed(address.Text())};
    const TimePoint until = Until(options.dial_timeout, deadline);
    redisContext* raw = address.unix_socket ? redisConnectUnixNonBlock(address.host.c_str())
                                            : redisConnectNonBlock(address.host.c_str(), address.port);
    // A null context means hiredis could not allocate one.
    if (raw == nullptr) {
        return {nullptr, Error(std::make_shared<NetError>("redis: dial " + address.Text() + ": out of memory", false))};
    }
    // The context is wrapped before its error is checked. This lets ContextFailure read the error,
    // and the context goes away with conn on every early return.
    std::unique_ptr<Connection> conn(new Connection(raw, address.Text(), options));
    if (raw->err != 0) return {nullptr, conn->ContextFailure("dial")};
    if (Error err = conn->Connected(until)) return {nullptr, err};
    if (!options.password.empty()) {
        // AUTH runs under the write and read timeouts and the caller's deadline, not the dial
        // timeout. A server error here, such as a wrong password, fails the dial.
        auto [replies, err] = conn->Exchange({Command{{"AUTH", options.password}}}, deadline);
        if (err) return {nullptr, err};
        if (auto server_err = replies[0].Err()) return {nullptr, server_err};
    }
    return {std::move(conn), {}};
}

// A non-blocking connect finishes once the socket is writable. SO_ERROR then holds the outcome,
// where 0 means connected.
Error Connection::Connected(TimePoint until) {
    if (Error err = Wait(POLLOUT, until, "dial")) return err;
    int code = 0;
    socklen_t len = sizeof code;
    if (::getsockopt(ctx_->fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
    return code == 0 ? Error() : Failure("dial", SystemError(code), false);
}

// A poll that times out returns 0 and loops back to the clock check, which then reports the
// timeout. An interrupted poll is retried.
Error Connection::Wait(short events, TimePoint until, const char* op) {
    pollfd p{ctx_->fd, events, 0};
    while (true) {
        const auto now = Clock::now();
        if (now >= until) return Failure(op, "i/o timeout", true);
        // Rounding up means 0.4ms left polls for 1ms instead of 0, which would spin. The value is
        // clamped to fit poll's int.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max())));
        if (n > 0) return {};  // ready, or a failure that the next read or write reports
        if (n < 0 && errno != EINTR) return Failure(op, SystemError(errno), false);
    }
}

// Every failure built here marks the connection broken. Send's out-of-memory return does not come
// through this path, because nothing has been written at that point.
Error Connection::Failure(const char* op, const std::string& what, bool timeout) {
    broken_ = true;
    return Error(std::make_shared<NetError>("redis: " + std::string(op) + " " + address_ + ": " + what, timeout));
}

Error Connection::ContextFailure(const char* op) {
    const redisContext* c = ctx_.get();
    // REDIS_ERR_EOF means the server closed the connection.
    std::string what = c->err == REDIS_ERR_EOF ? "EOF" : (c->errstr[0] != '\0' ? c->errstr : "connection error");
    return Failure(op, what, false);
}

Error Connection::Send(const std::vector<Command>& commands, TimePoint until) {
    // Each command in the protocol's form, written out together from where hiredis put them.
    std::vector<FormattedPtr> formatted;
    std::vector<iovec> pending;
    formatted.reserve(commands.size());
    pending.reserve(commands.size());
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& command : commands) {
        argv.clear();
        lens.clear();
        for (const auto& a : command.args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        char* out = nullptr;
        // hiredis returns the formatted length, or a negative value on allocation failure.
        const int len = redisFormatCommandArgv(&out, static_cast<int>(argv.size()), argv.data(), lens.data());
        if (len < 0) return errors::Plain("redis: out of memory");  // nothing was sent
        formatted.emplace_back(out);
        pending.push_back(iovec{out, static_cast<size_t>(len)});
    }
    size_t first = 0;  // the first buffer not yet written in full
    while (first < pending.size()) {
        if (Clock::now() >= until) return Failure("write", "i/o timeout", true);
        msghdr msg{};
        msg.msg_iov = &pending[first];
        msg.msg_iovlen = std::min<size_t>(pending.size() - first, IOV_MAX);
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal. At
        // most IOV_MAX buffers go out per call.
        const ssize_t n = ::sendmsg(ctx_->fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure("write", SystemError(errno), false);
            if (Error err = Wait(POLLOUT, until, "write")) return err;
            continue;
        }
        // For example, with buffers of 10 and 20 bytes and n = 15, the first buffer is finished,
        // first becomes 1, and the second buffer is advanced 5 bytes with 15 left.
        for (auto sent = static_cast<size_t>(n); sent > 0;) {
            iovec& v = pending[first];
            const size_t part = std::min(sent, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + part;
            v.iov_len -= part;
            sent -= part;
            if (v.iov_len == 0) ++first;
        }
    }
    return {};
}

// Replies already buffered by the reader are taken before the socket is read again, so several
// replies that arrived in one read are not waited for. A protocol error or EOF breaks the
// connection. On success, exactly count replies are returned.
Result<std::vector<Reply>> Connection::Receive(size_t count, TimePoint until) {
    redisContext* c = ctx_.get();
    std::vector<Reply> replies;
    replies.reserve(count);
    while (replies.size() < count) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return {{}, ContextFailure("read")};
        if (raw != nullptr) {
            ReplyPtr reply(static_cast<redisReply*>(raw));
            replies.push_back(Copy(reply.get()));
            continue;
        }
        // Nothing whole yet: wait for more bytes (the clock is looked at even while they keep
        // coming) and hand what arrived to the protocol reader.
        if (Error err = Wait(POLLIN, until, "read")) return {{}, err};
        if (redisBufferRead(c) != REDIS_OK) return {{}, ContextFailure("read")};
    }
    return {std::move(replies), {}};
}

// The write budget starts when sending begins and the read budget only after sending ends. Both
// are capped by the deadline.
Result<std::vector<Reply>> Connection::Exchange(const std::vector<Command>& commands, Deadline deadline) {
    if (Passed(deadline)) return {{}, DeadlinePassed(address_)};
    if (Error err = Send(commands, Until(write_timeout_, deadline))) return {{}, err};
    return Receive(commands.size(), Until(read_timeout_, deadline));
}

// The pool dials new connections with the address and options held here, bounded by the requesting
// context's deadline.
Pool::Pool(Address address, Options options)
    : address_(std::move(address)),
      options_(std::move(options)),
      conns_(ErrClosed(), [this](const Context& ctx) { return Connection::Dial(address_, options_, ctx.Deadline()); }) {
    conns_.SetMaxOpen(options_.pool_size);
    conns_.SetMaxWait(options_.PoolTimeout(), errors::Plain("redis: connection pool timeout"));
}

Pool::~Pool() { (void)Close(); }  // only a second close fails, and it only says so

// When the context is done, its own error replaces the pool's, so a cancellation or expiry is
// reported as such.
Result<std::vector<Reply>> Pool::Exchange(const Context& ctx, const std::vector<Command>& commands) {
    auto [conn, err] = conns_.Take(ctx);
    if (err) return {{}, ctx.Done() ? ContextError(ctx) : err};
    // The caller's deadline bounds the whole exchange; a connection left in the middle of one
    // is broken and not used again.
    auto result = conn->Exchange(commands, ctx.Deadline());
    if (conn->Broken()) conn.Drop();
    if (result.err && ctx.Done()) result.err = ContextError(ctx);
    return result;
}

// A successful Exchange returns one reply per command, so replies[0] exists.
Result<Reply> Pool::Do(const Context& ctx, const Command& command) {
    auto [replies, err] = Exchange(ctx, {command});
    if (err) return {{}, err};
    return {std::move(replies[0]), {}};
}

Error Pool::Close() {
    return conns_.Close([](Connection&) { return Error(); }, ErrClosed());  // the idle ones are freed on return
}

// For n commands this produces n + 2, ready for UnwrapTransaction with count n.
std::vector<Command> WrapTransaction(const std::vector<Command>& commands) {
    std::vector<Command> out;
    out.reserve(commands.size() + 2);
    out.push_back(Command{{"MULTI"}});
    out.insert(out.end(), commands.begin(), commands.end());
    out.push_back(Command{{"EXEC"}});
    return out;
}

// For example, 2 commands give 4 replies, and an EXEC array of 2 elements is returned as the
// results.
Result<std::vector<Reply>> UnwrapTransaction(std::vector<Reply> replies, size_t count) {
    // replies: MULTI's status, one QUEUED (or an error) per command, EXEC's array.
    if (replies.size() != count + 2) return {{}, errors::Plain("redis: unexpected transaction reply")};
    if (auto err = replies.front().Err()) return {{}, err};
    Reply& exec = replies.back();
    if (exec.type == Reply::Type::kArray && exec.elements.size() == count) return {std::move(exec.elements), {}};
    // The transaction did not run: a command was refused while queueing (EXECABORT) or
    // EXEC itself failed. Each command then reports why.
    Error exec_err = exec.Err() ? exec.Err() : errors::Plain("redis: transaction failed");
    std::vector<Reply> out(replies.begin() + 1, replies.end() - 1);
    for (auto& r : out) {
        if (r.type != Reply::Type::kError) {
            r = Reply{};
            r.type = Reply::Type::kError;
            r.str = exec_err.Text();
        }
    }
    return {std::move(out), exec_err};
}

// Returns the error of the earliest error reply, or none when all replies succeeded.
Error FirstError(const std::vector<Reply>& replies) {
    for (const auto& r : replies) {
        if (auto err = r.Err()) return err;
    }
    return {};
}

}  // namespace service::redisdb
