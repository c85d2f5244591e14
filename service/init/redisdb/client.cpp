/*
 * Builds Redis commands as argument lists, reads typed values out of replies, and opens the client
 * that ties them to a connection executor. Each cmd function returns a Command whose args start
 * with the command name, followed by the key and then the rest. Reply accessors turn a server
 * error reply into an Error, and turn a reply of an unexpected type into an "unexpected reply
 * type" error. NewRedisDB chooses a cluster or single-server executor, wraps it in a client,
 * builds a clean-up that closes the executor, and checks the executor with a PING before handing
 * the client out.
 */
#include "service/init/redisdb/client.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "service/init/redisdb/connection.h"
#include "service/init/redisdb/pipeline.h"
#include "service/init/redisdb/redis_client.h"
#include "service/init/redisdb/redis_cluster.h"
#include "service/logger/logger.h"
#include "service/util/strings/strings.h"

namespace service::redisdb {

// One static instance, so callers can recognise a nil reply by identity rather than by comparing
// its text.
const Error& Nil() {
    static const Error nil = errors::Plain("redis: nil");
    return nil;
}

// --- replies -------------------------------------------------------------------

namespace {
// The message carries the numeric Reply::Type value, not a name.
Error Unexpected(const Reply& r) { return errors::Errorf("redis: unexpected reply type {}", static_cast<int>(r.type)); }
}  // namespace

// args[0] is the command name, so the key is args[1]. A command with no arguments gets a static
// empty string, which keeps the returned reference valid.
const std::string& Command::Key() const {
    static const std::string none;
    return args.size() > 1 ? args[1] : none;
}

Error Reply::Err() const { return type == Type::kError ? errors::Plain(str) : Error(); }

Result<int64_t> Reply::Int() const {
    if (type == Type::kError) return {0, Err()};
    if (type != Type::kInteger) return {0, Unexpected(*this)};
    return {integer, {}};
}

Result<std::string> Reply::Text() const {
    switch (type) {
        case Type::kString:
        case Type::kStatus:
            return {str, {}};
        case Type::kNil:
            return {{}, Nil()};
        case Type::kError:
            return {{}, Err()};
        default:
            return {{}, Unexpected(*this)};
    }
}

// An integer counts as true only when it is exactly 1, so an HSETNX that returns 0 reads as false.
// A status counts as true only when it is "OK". A nil reply, such as a SET NX that did not apply,
// reads as false with no error.
Result<bool> Reply::Bool() const {
    switch (type) {
        case Type::kInteger:
            return {integer == 1, {}};
        case Type::kStatus:
            return {str == "OK", {}};
        case Type::kNil:
            return {false, {}};
        case Type::kError:
            return {false, Err()};
        default:
            return {false, Unexpected(*this)};
    }
}

// Each nil element becomes nullopt. Every other element contributes its str field.
Result<std::vector<std::optional<std::string>>> Reply::OptionalTexts() const {
    if (type == Type::kError) return {{}, Err()};
    if (type != Type::kArray) return {{}, Unexpected(*this)};
    std::vector<std::optional<std::string>> out;
    out.reserve(elements.size());
    for (const auto& e : elements) {
        if (e.type == Type::kNil) {
            out.emplace_back(std::nullopt);
        } else {
            out.emplace_back(e.str);
        }
    }
    return {std::move(out), {}};
}

// The flat array alternates field and value. An odd count is rejected, and a repeated field keeps
// its last value.
Result<std::map<std::string, std::string>> Reply::Map() const {
    if (type == Type::kError) return {{}, Err()};
    if (type != Type::kArray || elements.size() % 2 != 0) return {{}, Unexpected(*this)};
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < elements.size(); i += 2) out[elements[i].str] = elements[i + 1].str;
    return {std::move(out), {}};
}

// --- commands ------------------------------------------------------------------

namespace cmd {
namespace {
Command KeyAnd(const char* name, const std::string& key, const std::vector<std::string>& rest) {
    Command c{{name, key}};
    c.args.insert(c.args.end(), rest.begin(), rest.end());
    return c;
}
Command KeyAndPairs(const char* name, const std::string& key,
                    const std::vector<std::pair<std::string, std::string>>& values) {
    Command c{{name, key}};
    for (const auto& [field, value] : values) {
        c.args.push_back(field);
        c.args.push_back(value);
    }
    return c;
}
Command Keys(const char* name, const std::vector<std::string>& keys) {
    Command c{{name}};
    c.args.insert(c.args.end(), keys.begin(), keys.end());
    return c;
}
// Only 0, KeepTTL and positive durations name an expiry; any other negative duration is
// none (it would otherwise end the value a millisecond after it was stored).
std::chrono::nanoseconds Expiry(std::chrono::nanoseconds expiration) {
    // For example, -5s becomes zero and adds nothing to the command. KeepTTL (-1ns) passes through
    // unchanged.
    return expiration < std::chrono::nanoseconds::zero() && expiration != KeepTTL ? std::chrono::nanoseconds::zero()
                                                                                  : expiration;
}
// Appends the expiry of a SET: nothing, KEEPTTL, EX seconds or PX milliseconds.
void AppendExpiration(Command& c, std::chrono::nanoseconds expiration) {
    using namespace std::chrono;
    expiration = Expiry(expiration);
    if (expiration == nanoseconds::zero()) return;
    if (expiration == KeepTTL) {
        c.args.push_back("KEEPTTL");
        return;
    }
    // For example, 3s is sent as "EX 3" and 1500ms as "PX 1500". A duration of 200µs casts to 0ms
    // and is raised to "PX 1", so a sub-millisecond expiry still expires.
    if (expiration % seconds(1) == nanoseconds::zero()) {
        c.args.push_back("EX");
        c.args.push_back(std::to_string(duration_cast<seconds>(expiration).count()));
        return;
    }
    c.args.push_back("PX");
    c.args.push_back(std::to_string(std::max<int64_t>(1, duration_cast<milliseconds>(expiration).count())));
}
}  // namespace

Command Del(const std::vector<std::string>& keys) { return Keys("DEL", keys); }
Command Exists(const std::vector<std::string>& keys) { return Keys("EXISTS", keys); }
Command Get(const std::string& key) { return Command{{"GET", key}}; }
Command HDel(const std::string& key, const std::vector<std::string>& fields) { return KeyAnd("HDEL", key, fields); }
Command HGet(const std::string& key, const std::string& field) { return Command{{"HGET", key, field}}; }
Command HGetAll(const std::string& key) { return Command{{"HGETALL", key}}; }
Command HMGet(const std::string& key, const std::vector<std::string>& fields) { return KeyAnd("HMGET", key, fields); }
Command HMSet(const std::string& key, const std::vector<std::pair<std::string, std::string>>& values) {
    return KeyAndPairs("HMSET", key, values);
}
Command HSet(const std::string& key, const std::vector<std::pair<std::string, std::string>>& values) {
    return KeyAndPairs("HSET", key, values);
}
Command HSetNX(const std::string& key, const std::string& field, const std::string& value) {
    return Command{{"HSETNX", key, field, value}};
}
Command Set(const std::string& key, const std::string& value, std::chrono::nanoseconds expiration) {
    Command c{{"SET", key, value}};
    AppendExpiration(c, expiration);
    return c;
}
Command SetNX(const std::string& key, const std::string& value, std::chrono::nanoseconds expiration) {
    // With no expiry this sends plain SETNX. Otherwise it sends SET key value followed by EX, PX
    // or KEEPTTL, and then NX.
    if (Expiry(expiration) == std::chrono::nanoseconds::zero()) return Command{{"SETNX", key, value}};
    Command c = Set(key, value, expiration);
    c.args.push_back("NX");
    return c;
}
}  // namespace cmd

// The swap empties the queue before sending, so the pipeliner can be filled again whether or not
// the execution fails. tx_ tells the executor whether to run the batch as a transaction.
Result<std::vector<Reply>> Pipeliner::Exec(const Context& ctx) {
    std::vector<Command> commands;
    commands.swap(commands_);
    return executor_->DoPipeline(ctx, commands, tx_);
}

// --- construction --------------------------------------------------------------

namespace {

// For example, on 8 processors with no configured size, a cluster gets 5×8 = 40 connections and a
// single server gets 80. A hardware_concurrency of 0 counts as 1.
size_t PoolSize(int64_t configured, size_t per_processor) {
    if (configured > 0) return static_cast<size_t>(configured);
    return per_processor * std::max(1u, std::thread::hardware_concurrency());
}

Options MakeOptions(const config::Redis& cfg, size_t per_processor) {
    Options o;
    o.password = cfg.Password;
    o.pool_size = PoolSize(cfg.PoolSize, per_processor);
    return o;
}

}  // namespace

Opened<Client> NewRedisDB(config::Redis cfg) {
    const std::string type = strings::Upper(cfg.Type);
    // An absent address list is treated the same as an empty one.
    const std::vector<std::string> addrs = cfg.Addrs.value_or(std::vector<std::string>{});

    std::shared_ptr<Executor> executor;
    std::shared_ptr<Client> client;
    if (type == "CLUSTER") {
        executor = std::make_shared<ClusterNodes>(addrs, MakeOptions(cfg, 5));
        client = std::make_shared<RedisClusterClient>(executor);
    } else {
        // A single server needs an address; without one the health check reports it.
        Result<Address> address;
        // The parse error is stored beside the address rather than returned. This way a client and
        // its clean-up are still made, and the PING below reports the problem.
        if (addrs.empty()) {
            address.err = errors::Plain("redis: no server address");
        } else {
            address = Address::Parse(addrs.front());
        }
        executor = std::make_shared<SingleNode>(std::move(address), MakeOptions(cfg, 10));
        client = std::make_shared<RedisClient>(executor);
    }

    // The clean-up holds its own reference to the executor, so it can close it even after the
    // client is released. Any std::exception from Close is caught and logged, so nothing escapes
    // the noexcept function.
    std::function<void()> cleanup = [executor]() noexcept {
        Error err;
        try {
            err = executor->Close();
        } catch (const std::exception& e) {
            err = errors::Plain(e.what());
        }
        if (err) logger::Errorf("redis close error: {}", err.Text());
    };

    // On a failed PING no client is returned, but the clean-up is, so the caller still has to run
    // it to close the executor.
    if (Error err = executor->Ping(Context::Background())) {
        return {nullptr, std::move(cleanup), errors::Wrapf(err, "Redis客户端Ping错误: {:+}", err)};
    }
    return {std::move(client), std::move(cleanup), {}};
}

}  // namespace service::redisdb
