#pragma once
// Replies, command builders and pipelines of the Redis connector.
//
// A Command is the argument list of one Redis command (name first, key second). The
// builders in namespace `cmd` make the commands of the Client operations, so that a
// pipeline queues exactly what the Client would send. A Reply is an owned copy of what
// the server answered; its typed readers turn it into the result of a Client operation.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"

namespace service::redisdb {

struct Command {
    std::vector<std::string> args;
    // The key the command is routed by in a cluster (empty for commands without one).
    const std::string& Key() const;
};

struct Reply {
    enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };
    Type type = Type::kNil;
    std::string str;  // status, string or error text
    int64_t integer = 0;
    std::vector<Reply> elements;

    // The server's error (with the server's text) for an error reply, else empty.
    Error Err() const;
    Result<int64_t> Int() const;
    // A string or status; the nil reply gives Nil().
    Result<std::string> Text() const;
    // An integer 1/0 or the status "OK"; a nil reply (SET ... NX that did not set) is false.
    Result<bool> Bool() const;
    // An array whose nil entries stay empty.
    Result<std::vector<std::optional<std::string>>> OptionalTexts() const;
    // A flat array of field, value pairs.
    Result<std::map<std::string, std::string>> Map() const;
};

namespace cmd {
Command Del(const std::vector<std::string>& keys);
Command Exists(const std::vector<std::string>& keys);
Command Get(const std::string& key);
Command HDel(const std::string& key, const std::vector<std::string>& fields);
Command HGet(const std::string& key, const std::string& field);
Command HGetAll(const std::string& key);
Command HMGet(const std::string& key, const std::vector<std::string>& fields);
Command HMSet(const std::string& key, const std::vector<std::pair<std::string, std::string>>& values);
Command HSet(const std::string& key, const std::vector<std::pair<std::string, std::string>>& values);
Command HSetNX(const std::string& key, const std::string& field, const std::string& value);
// expiration: 0 none, KeepTTL (-1) KEEPTTL, whole seconds EX, else PX milliseconds (at least 1);
// any other negative duration is none.
Command Set(const std::string& key, const std::string& value, std::chrono::nanoseconds expiration);
// Without expiration SETNX, else SET with the expiration and NX.
Command SetNX(const std::string& key, const std::string& value, std::chrono::nanoseconds expiration);
}  // namespace cmd

// What sends commands to the server(s): the single-server and the cluster back ends.
// Safe for concurrent use.
class Executor {
  public:
    virtual ~Executor() = default;
    virtual Result<Reply> Do(const Context& ctx, const Command& command) = 0;
    // Sends the commands together and returns one reply per command, in order; with `tx`
    // they run as one MULTI ... EXEC transaction.
    virtual Result<std::vector<Reply>> DoPipeline(const Context& ctx, const std::vector<Command>& commands,
                                                  bool tx) = 0;
    virtual Error Ping(const Context& ctx) = 0;
    // Closes every connection; later calls fail with the closed-client error.
    virtual Error Close() = 0;
};

// A queue of commands sent together by Exec. Not safe for concurrent use; the client it
// came from is.
//
// In cluster mode the commands of a plain pipeline are grouped by the node that owns each
// key's slot, each group is sent to its node in one exchange, and the replies come back in
// the order queued. A transactional pipeline runs on one node, so all its keys must hash
// to one slot (use a {hash tag}); otherwise Exec sends nothing and fails.
class Pipeliner {
  public:
    Pipeliner(std::shared_ptr<Executor> executor, bool tx) : executor_(std::move(executor)), tx_(tx) {}

    void Queue(Command command) { commands_.push_back(std::move(command)); }
    size_t Len() const { return commands_.size(); }
    void Discard() { commands_.clear(); }

    // Sends the queued commands and empties the queue. `err` is the first failing
    // command's error (or the exchange's); each reply carries its own outcome.
    Result<std::vector<Reply>> Exec(const Context& ctx);

  private:
    std::shared_ptr<Executor> executor_;
    bool tx_;
    std::vector<Command> commands_;
};

}  // namespace service::redisdb
