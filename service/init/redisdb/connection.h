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
class Connection {
  public:
    using Deadline = std::optional<Context::Clock::time_point>;

    // Connects, and authenticates when a password is set; the deadline, when given and
    // earlier, cuts the dial time-out and the authentication short.
    static Result<std::unique_ptr<Connection>> Dial(const Address& address, const Options& options,
                                                    Deadline deadline = std::nullopt);

    // Sends the commands in one write and reads one reply per command, each read and write
    // bounded by the configured time-out and by the deadline, whichever comes first. A
    // network failure (a time-out included) marks the connection broken; a deadline already
    // past sends nothing and fails with a time-out.
    Result<std::vector<Reply>> Exchange(const std::vector<Command>& commands, Deadline deadline = std::nullopt);
    bool Broken() const;

  private:
    struct Free {
        void operator()(redisContext* c) const noexcept { redisFree(c); }
    };
    Connection(redisContext* c, std::string address, std::chrono::microseconds io_timeout)
        : ctx_(c), address_(std::move(address)), io_timeout_(io_timeout) {}
    Error NetFailure(const char* op) const;
    // Sets the socket time-out for the next exchange; an error when the deadline has passed.
    Error Bound(Deadline deadline);

    std::unique_ptr<redisContext, Free> ctx_;
    std::string address_;
    const std::chrono::microseconds io_timeout_;   // the configured read and write time-out
    std::chrono::microseconds socket_timeout_{0};  // what the socket is set to now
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
