#pragma once
// The cluster back end: one pool per master node and a slot map read with CLUSTER SLOTS.
// A command goes to the master of its key's slot and follows up to 3 redirections:
// MOVED means the slot now lives elsewhere for good, so the slot map is read again;
// ASK means the slot is being moved and only this key is already on the new node, so
// the command is sent there once more, preceded by ASKING, and the map stays as it is.
// Safe for concurrent use.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/init/redisdb/connection.h"
#include "service/init/redisdb/pipeline.h"

namespace service::redisdb {

inline constexpr int kSlots = 16384;
inline constexpr int kMaxRedirects = 3;

// The hash slot of a key: CRC16 of the key, or of its {hash tag} when it has a non-empty one.
int KeySlot(const std::string& key);

class ClusterNodes : public Executor {
  public:
    ClusterNodes(std::vector<std::string> seeds, Options options);

    Result<Reply> Do(const Context& ctx, const Command& command) override;
    Result<std::vector<Reply>> DoPipeline(const Context& ctx, const std::vector<Command>& commands, bool tx) override;
    Error Ping(const Context& ctx) override;
    Error Close() override;

  private:
    // The node's pool, made on first use; ErrClosed() once closed.
    Result<std::shared_ptr<Pool>> Node(const std::string& address);
    // Reads the slot map from a known node or a seed.
    Error LoadSlots(const Context& ctx);
    // The address of the master serving the slot (reads the map when still unknown).
    Result<std::string> SlotOwner(const Context& ctx, int slot);
    Result<std::vector<Reply>> Transaction(const Context& ctx, const std::vector<Command>& commands);
    // Sends the command to the node at `address` (after ASKING when `asking`) and follows
    // up to `redirects` further redirections.
    Result<Reply> Follow(const Context& ctx, const Command& command, int slot, std::string address, bool asking,
                         int redirects);
    // After MOVED: the slot's new owner is trusted at once, then the whole map is read again
    // (a moved slot seldom moves alone).
    void Moved(const Context& ctx, int slot, const std::string& address);

    const std::vector<std::string> seeds_;
    const Options options_;
    std::mutex load_mu_;    // one slot-map read at a time
    std::shared_mutex mu_;  // guards everything below
    std::map<std::string, std::shared_ptr<Pool>> nodes_;
    std::array<std::string, kSlots> slots_;
    bool loaded_ = false;
    bool closed_ = false;
};

}  // namespace service::redisdb
