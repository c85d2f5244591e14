#include "service/init/redisdb/connection.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <random>
#include <utility>

namespace service::redisdb {
namespace {

struct FreeReply {
    void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, FreeReply>;

timeval ToTimeval(std::chrono::microseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
    return tv;
}

// The time left before the deadline, rounded up to a whole microsecond (a zero time-out
// would mean none on a socket); zero or less once it has passed.
std::chrono::microseconds Left(Context::Clock::time_point deadline) {
    return std::chrono::ceil<std::chrono::microseconds>(deadline - Context::Clock::now());
}

Error DeadlinePassed(const std::string& address) {
    return Error(std::make_shared<NetError>("redis: " + address + ": i/o timeout", true));
}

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

std::chrono::milliseconds RetryBackoff(int attempt) {
    constexpr int64_t kMin = 8, kMax = 512;
    int64_t ceiling = std::min<int64_t>(kMax, kMin << std::min(attempt, 10));
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(kMin, ceiling)(rng));
}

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
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return {{}, errors::Errorf("redis: address {} has no port", text)};
    a.host = text.substr(0, colon);
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
        a.host = a.host.substr(1, a.host.size() - 2);
    if (a.host.empty()) a.host = "localhost";
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, a.port);
    if (ec != std::errc() || end != last || a.port <= 0 || a.port > 65535) {
        return {{}, errors::Errorf("redis: address {} has an invalid port", text)};
    }
    return {a, {}};
}

std::string Address::Text() const {
    if (unix_socket) return host;
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

Result<std::unique_ptr<Connection>> Connection::Dial(const Address& address, const Options& options,
                                                     Deadline deadline) {
    std::chrono::microseconds dial_timeout = options.dial_timeout;
    if (deadline) {
        auto left = Left(*deadline);
        if (left.count() <= 0) return {nullptr, DeadlinePassed(address.Text())};
        dial_timeout = std::min(dial_timeout, left);
    }
    const timeval dial = ToTimeval(dial_timeout);
    redisContext* raw = address.unix_socket ? redisConnectUnixWithTimeout(address.host.c_str(), dial)
                                            : redisConnectWithTimeout(address.host.c_str(), address.port, dial);
    if (raw == nullptr) {
        return {nullptr, Error(std::make_shared<NetError>("redis: dial " + address.Text() + ": out of memory", false))};
    }
    std::unique_ptr<Connection> conn(
        new Connection(raw, address.Text(), std::max(options.read_timeout, options.write_timeout)));
    if (raw->err != 0) return {nullptr, conn->NetFailure("dial")};
    if (!options.password.empty()) {
        auto [replies, err] = conn->Exchange({Command{{"AUTH", options.password}}}, deadline);
        if (err) return {nullptr, err};
        if (auto server_err = replies[0].Err()) return {nullptr, server_err};
    }
    return {std::move(conn), {}};
}

Error Connection::Bound(Deadline deadline) {
    auto timeout = io_timeout_;
    if (deadline) {
        auto left = Left(*deadline);
        if (left.count() <= 0) return DeadlinePassed(address_);
        timeout = std::min(timeout, left);
    }
    if (timeout == socket_timeout_) return {};
    if (redisSetTimeout(ctx_.get(), ToTimeval(timeout)) != REDIS_OK) return NetFailure("write");
    socket_timeout_ = timeout;
    return {};
}

Error Connection::NetFailure(const char* op) const {
    const int saved = errno;
    const redisContext* c = ctx_.get();
    bool timeout = c->err == REDIS_ERR_IO &&
                   (saved == EAGAIN || saved == EWOULDBLOCK || saved == ETIMEDOUT || saved == EINPROGRESS);
    std::string what = timeout ? "i/o timeout" : (c->errstr[0] != '\0' ? c->errstr : "connection error");
    if (c->err == REDIS_ERR_EOF) what = "EOF";
    return Error(std::make_shared<NetError>("redis: " + std::string(op) + " " + address_ + ": " + what, timeout));
}

bool Connection::Broken() const { return ctx_->err != 0; }

Result<std::vector<Reply>> Connection::Exchange(const std::vector<Command>& commands, Deadline deadline) {
    if (Error err = Bound(deadline)) return {{}, err};
    redisContext* c = ctx_.get();
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& command : commands) {
        argv.clear();
        lens.clear();
        for (const auto& a : command.args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
            return {{}, NetFailure("write")};
        }
    }
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) return {{}, NetFailure("read")};
        ReplyPtr reply(static_cast<redisReply*>(raw));
        replies.push_back(Copy(reply.get()));
    }
    return {std::move(replies), {}};
}

Pool::Pool(Address address, Options options)
    : address_(std::move(address)),
      options_(std::move(options)),
      conns_(ErrClosed(), [this](const Context& ctx) { return Connection::Dial(address_, options_, ctx.Deadline()); }) {
    conns_.SetMaxOpen(options_.pool_size);
    conns_.SetMaxWait(options_.PoolTimeout(), errors::Plain("redis: connection pool timeout"));
}

Pool::~Pool() { Close(); }

Result<std::vector<Reply>> Pool::Exchange(const Context& ctx, const std::vector<Command>& commands) {
    auto [conn, err] = conns_.Get(ctx);
    if (err) return {{}, ctx.Done() ? ContextError(ctx) : err};
    // The caller's deadline bounds the wait for the replies too; a connection that timed out
    // in the middle of a reply is broken and not used again.
    auto result = conn->Exchange(commands, ctx.Deadline());
    const bool reuse = !conn->Broken();
    conns_.Put(std::move(conn), reuse).reset();  // one not kept is dropped here, outside the pool's lock
    if (result.err && ctx.Done()) result.err = ContextError(ctx);
    return result;
}

Result<Reply> Pool::Do(const Context& ctx, const Command& command) {
    auto [replies, err] = Exchange(ctx, {command});
    if (err) return {{}, err};
    return {std::move(replies[0]), {}};
}

Error Pool::Close() {
    return conns_.Close([](Connection&) { return Error(); }, ErrClosed());  // the idle ones are freed on return
}

std::vector<Command> WrapTransaction(const std::vector<Command>& commands) {
    std::vector<Command> out;
    out.reserve(commands.size() + 2);
    out.push_back(Command{{"MULTI"}});
    out.insert(out.end(), commands.begin(), commands.end());
    out.push_back(Command{{"EXEC"}});
    return out;
}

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

Error FirstError(const std::vector<Reply>& replies) {
    for (const auto& r : replies) {
        if (auto err = r.Err()) return err;
    }
    return {};
}

}  // namespace service::redisdb
