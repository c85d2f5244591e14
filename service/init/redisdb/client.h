#pragma once
// The Redis connector's interface: fourteen operations that behave the same on a single
// server and on a cluster. Implementations are safe for concurrent use by many threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/opened.h"

namespace service::redisdb {

// The nil reply ("redis: nil"): one distinguished error, recognised by identity (err.Is(Nil())).
const Error& Nil();

// A queue of commands sent to the server together when executed (see pipeline.h).
class Pipeliner;

class Client {
  public:
    virtual ~Client() = default;

    virtual Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
    virtual Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
    virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
    virtual Result<int64_t> HDel(const Context& ctx, const std::string& key,
                                 const std::vector<std::string>& fields) = 0;
    virtual Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) = 0;
    virtual Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) = 0;
    virtual Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                                  const std::vector<std::string>& fields) = 0;
    virtual Result<bool> HMSet(const Context& ctx, const std::string& key,
                               const std::vector<std::pair<std::string, std::string>>& values) = 0;
    virtual Result<int64_t> HSet(const Context& ctx, const std::string& key,
                                 const std::vector<std::pair<std::string, std::string>>& values) = 0;
    virtual Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                                const std::string& value) = 0;
    virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
    // expiration: 0 no expiry, -1 (KeepTTL) keeps the current time to live, a positive
    // duration is sent as EX seconds when whole, else as PX milliseconds (at least 1). Any
    // other negative duration is no expiry, like 0 (SetNX then sends SETNX).
    virtual Result<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                                    std::chrono::nanoseconds expiration) = 0;
    virtual Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                               std::chrono::nanoseconds expiration) = 0;
    virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;
};

inline constexpr std::chrono::nanoseconds KeepTTL{-1};

// Opens a cluster client when Type upper-cased is exactly "CLUSTER", else a single-server
// client on the first address, and checks it with a PING. The client is absent on failure;
// the clean-up function is present whenever a client was made, also beside a failed check.
Opened<Client> NewRedisDB(config::Redis cfg);

}  // namespace service::redisdb
