#pragma once
// Connections to one Redis server and a bounded pool of them.

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/pipeline.h"
#include "service/util/pool/pool.h"

namespace service::redisdb {

// A server address: "host:port" over TCP, a path beginning with "/" for a local socket;
// the empty text means localhost:6379.
struct Address {
    std::string host;  // or the socket path
    int port = 0;
    bool unix_socket = false;

    static Result<Address> Parse(const std::string& text);
    std::string Text() const;
};

struct Options {
    std::string password;
    std::chrono::milliseconds dial_timeout{10000};
    std::chrono::milliseconds read_timeout{10000};
    std::chrono::milliseconds write_timeout{10000};
    size_t pool_size = 10;
    // How long a caller waits for a free pooled connection.
    std::chrono::milliseconds PoolTimeout() const { return read_timeout + std::chrono::seconds(1); }
};

// A failure on the way to or from the server (as opposed to an error reply).
class NetError : public errors::Cause {
  public:
    NetError(std::string text, bool timeout) : text_(std::move(text)), timeout_(timeout) {}
    std::string Text() const override { return text_; }
    bool Timeout() const { return timeout_; }

  private:
    std::string text_;
    bool timeout_;
};

inline bool IsNetError(const Error& err) { return err.As<NetError>() != nullptr; }
inline bool IsTimeout(const Error& err) {
    const auto* net = err.As<NetError>();
    return net != nullptr && net->Timeout();
}

// "redis: client is closed".
const Error& ErrClosed();

// Back-off before retry number `attempt` (1-based): random, growing from 8 ms up to 512 ms.
std::chrono::milliseconds RetryBackoff(int attempt);
inline constexpr int kMaxRetries = 3;

// One connection. Not safe for concurrent use; the pool hands it to one caller at a time.
//
// The socket is non-blocking and every wait on it is a poll until a point in time, so a
// time limit bounds the whole of a step (the dial, the write of a request, the read of its
// replies), however the bytes are split into system calls.
class Connection {
  public:
    using Deadline = std::optional<Context::Clock::time_point>;

    // Connects, and authenticates when a password is set. The dial is bounded by the dial
    // time-out, the authentication as any exchange; both by the deadline when given.
    static Result<std::unique_ptr<Connection>> Dial(const Address& address, const Options& options,
                                                    Deadline deadline = std::nullopt);

    // Sends the commands and reads one reply per command. Writing the whole request is bounded
    // by the write time-out, reading all the replies by the read time-out, and both together by
    // the deadline. Any failure once sending has begun (a time-out included) leaves the
    // connection broken: what the server still sends would be taken for the next replies. A
    // deadline already past sends nothing and fails with a time-out.
    Result<std::vector<Reply>> Exchange(const std::vector<Command>& commands, Deadline deadline = std::nullopt);
    bool Broken() const { return broken_; }

  private:
    using TimePoint = Context::Clock::time_point;
    struct Free {
        void operator()(redisContext* c) const noexcept { redisFree(c); }
    };
    Connection(redisContext* c, std::string address, const Options& options)
        : ctx_(c),
          address_(std::move(address)),
          read_timeout_(options.read_timeout),
          write_timeout_(options.write_timeout) {}
    // Waits until the connection in progress is made.
    Error Connected(TimePoint until);
    Error Send(const std::vector<Command>& commands, TimePoint until);
    Result<std::vector<Reply>> Receive(size_t count, TimePoint until);
    // Waits until the socket is ready for `events`; a time-out once `until` has passed.
    Error Wait(short events, TimePoint until, const char* op);
    // A failure on the way to or from the server; it breaks the connection.
    Error Failure(const char* op, const std::string& what, bool timeout);
    // The failure hiredis recorded on the context.
    Error ContextFailure(const char* op);

    std::unique_ptr<redisContext, Free> ctx_;
    std::string address_;
    const std::chrono::milliseconds read_timeout_;
    const std::chrono::milliseconds write_timeout_;
    bool broken_ = false;
};

// Up to `pool_size` connections to one server. Connections are made on demand outside the
// lock; a caller waits at most PoolTimeout() (or until its context is done) for one.
// Safe for concurrent use.
class Pool {
  public:
    Pool(Address address, Options options);
    ~Pool();

    const Address& GetAddress() const { return address_; }

    // Takes a connection, runs the exchange and gives the connection back (or drops it
    // when broken).
    Result<std::vector<Reply>> Exchange(const Context& ctx, const std::vector<Command>& commands);
    Result<Reply> Do(const Context& ctx, const Command& command);
    // Drops every idle connection; connections in use are dropped when given back.
    // A second call fails with ErrClosed().
    Error Close();

  private:
    const Address address_;
    const Options options_;
    pool::Pool<Connection> conns_;
};

// Wraps commands into MULTI ... EXEC and unwraps the replies of that exchange into one
// reply per queued command.
std::vector<Command> WrapTransaction(const std::vector<Command>& commands);
Result<std::vector<Reply>> UnwrapTransaction(std::vector<Reply> replies, size_t count);

// The first error among the replies, else empty.
Error FirstError(const std::vector<Reply>& replies);

}  // namespace service::redisdb
