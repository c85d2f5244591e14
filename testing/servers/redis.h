#pragma once
// Real redis-server processes for tests: a single server, and a cluster of three masters,
// each on a free loopback port in a temporary folder and stopped by its own process id.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/support/process.h"

namespace testsupport {

struct RedisServerOptions {
    std::string password;            // --requirepass when set
    bool unix_socket = false;        // also listen on Dir()/redis.sock
    bool cluster = false;            // a cluster node (its bus listens on the port + 10000)
    std::vector<std::string> extra;  // further server arguments
};

class RedisServer {
  public:
    // Starts the server and waits until it accepts connections; throws when it does not.
    explicit RedisServer(RedisServerOptions options = {});
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int Port() const { return port_; }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string SocketPath() const { return dir_.File("redis.sock"); }
    const std::string& Dir() const { return dir_.Path(); }

    // Runs one command on a connection of its own; returns the reply as text (an array's
    // entries one per line). An error reply throws.
    std::string Command(const std::vector<std::string>& args) const;
    // How many error replies of this kind ("MOVED", "ASK", ...) the server sent since it
    // started or since CONFIG RESETSTAT.
    int64_t ErrorCount(const std::string& kind) const;

    // Stops the server's process (SIGSTOP): it reads and answers nothing while the system
    // still accepts its connections and buffers what is sent to it. Resume lets it go on.
    void Pause();
    void Resume();

  private:
    TempDir dir_;
    RedisServerOptions options_;
    int port_ = 0;
    Process process_;
};

class RedisCluster {
  public:
    // Starts three nodes, joins them with redis-cli --cluster create (no replicas) and waits
    // until every node reports the cluster as ok; throws when that fails.
    RedisCluster();

    std::vector<std::string> Addrs() const;
    RedisServer& Node(size_t i) { return *nodes_.at(i); }
    std::string NodeId(size_t i) const;
    // The index of the node that serves the slot.
    size_t NodeOf(int slot) const;
    int KeySlot(const std::string& key) const;

    // Moves a slot with all its keys to another node. Unfinished, the slot is left
    // migrating on the old node and importing on the new one (so the old node answers ASK
    // for the moved keys); finished, every node is told the new owner (so the old node
    // answers MOVED).
    void MoveSlot(int slot, size_t to, bool finish);
    // The steps of a move, for tests that act between them: mark the slot importing on the
    // new node and migrating on the old one; MIGRATE one key; tell every node the new owner.
    void StartMove(int slot, size_t to);
    void MigrateKey(const std::string& key, size_t to);
    void FinishMove(int slot, size_t to);

  private:
    void WaitUntilOk() const;
    std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace testsupport
