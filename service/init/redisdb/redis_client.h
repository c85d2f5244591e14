#pragma once
// The single-server and cluster clients. Both implement Client the same way over an
// Executor; they differ only in the back end the commands go to. Safe for concurrent use.

#include <memory>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/connection.h"
#include "service/init/redisdb/pipeline.h"

namespace service::redisdb {

class ExecutorClient : public Client {
  public:
    explicit ExecutorClient(std::shared_ptr<Executor> executor) : Client_(std::move(executor)) {}

    Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
    Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;
    Result<std::string> Get(const Context& ctx, const std::string& key) override;
    Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override;
    Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override;
    Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) override;
    Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                          const std::vector<std::string>& fields) override;
    Result<bool> HMSet(const Context& ctx, const std::string& key,
                       const std::vector<std::pair<std::string, std::string>>& values) override;
    Result<int64_t> HSet(const Context& ctx, const std::string& key,
                         const std::vector<std::pair<std::string, std::string>>& values) override;
    Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                        const std::string& value) override;
    std::unique_ptr<Pipeliner> Pipeline() override;
    Result<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                            std::chrono::nanoseconds expiration) override;
    Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                       std::chrono::nanoseconds expiration) override;
    std::unique_ptr<Pipeliner> TxPipeline() override;

    // The back end; the clean-up function of NewRedisDB closes it, this object never does.
    const std::shared_ptr<Executor> Client_;
};

// One server: a pool of connections; a command failing on the network is retried up to
// 3 times with a back-off between 8 ms and 512 ms.
class SingleNode : public Executor {
  public:
    SingleNode(Result<Address> address, Options options);

    Result<Reply> Do(const Context& ctx, const Command& command) override;
    Result<std::vector<Reply>> DoPipeline(const Context& ctx, const std::vector<Command>& commands, bool tx) override;
    Error Ping(const Context& ctx) override;
    Error Close() override;

  private:
    Result<std::vector<Reply>> Exchange(const Context& ctx, const std::vector<Command>& commands);

    Error address_err_;
    std::unique_ptr<Pool> pool_;
};

class RedisClient : public ExecutorClient {
  public:
    using ExecutorClient::ExecutorClient;
};

class RedisClusterClient : public ExecutorClient {
  public:
    using ExecutorClient::ExecutorClient;
};

}  // namespace service::redisdb
