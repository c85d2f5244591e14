/*
 * Runs redis-server processes for tests and talks to them through hiredis, one fresh connection
 * per command. RedisServer picks a loopback port, plus a free bus port for a cluster node, starts
 * the server in its own folder through StartOnFreePorts and waits for it to hold that port.
 * RedisCluster builds three such nodes, joins them with redis-cli and moves slots between them,
 * finding owners from each node's CLUSTER NODES line about itself. For a slot, StartMove,
 * MigrateKey and FinishMove must run in that order, as MoveSlot does.
 */
#include "testing/servers/redis.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Strips line ends from the tail only; line breaks inside the text stay.
std::string Chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Splits at newlines, dropping a trailing CR and every empty line, so CRLF replies such as INFO
// and CLUSTER NODES give one entry per non-blank line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// Whitespace-separated words; runs of spaces yield no empty words.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Binds a throwaway socket to the loopback port and closes it at once, so true says only that the
// port was free at that moment.
bool CanBind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A cluster node also listens on its port + 10000, so both must be free and in range.
int PortFor(bool cluster) {
    // Up to 200 draws; for a cluster node a port of 56000 is skipped because 66000 is past 65535,
    // and so is one whose port + 10000 cannot be bound.
    for (int i = 0; i < 200; ++i) {
        int port = FreePort();
        if (!cluster || (port + 10000 <= 65535 && CanBind(port + 10000))) return port;
    }
    throw std::runtime_error("no free port pair for a redis cluster node");
}

}  // namespace

RedisServer::RedisServer(RedisServerOptions options) : dir_("qavtor-redis"), options_(std::move(options)) {
    StartOnFreePorts(
        "redis-server",
        [&] {
            // A fresh port on every attempt, checked for its bus port too when options_.cluster is
            // set.
            port_ = PortFor(options_.cluster);
            // What a node that gave up on a taken port wrote about itself.
            std::filesystem::remove(dir_.File("nodes.conf"));
            ProcessOptions p;
            // --save "" and --appendonly no keep the server from writing data files, and
            // --daemonize no keeps it in the process started here, whose pid Pause and Resume
            // signal.
            p.argv = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",   "--dir", dir_.Path(),
                      "--save",       "",       "--appendonly",        "no",     "--daemonize", "no"};
            if (!options_.password.empty()) p.argv.insert(p.argv.end(), {"--requirepass", options_.password});
            if (options_.unix_socket) {
                p.argv.insert(p.argv.end(), {"--unixsocket", SocketPath(), "--unixsocketperm", "700"});
            }
            if (options_.cluster) {
                // The relative nodes.conf is resolved inside --dir, which is why the removal above
                // targets dir_.
                p.argv.insert(p.argv.end(), {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                                             "--cluster-node-timeout", "5000"});
            }
            // Extra arguments come last, after the ones set here.
            p.argv.insert(p.argv.end(), options_.extra.begin(), options_.extra.end());
            p.cwd = dir_.Path();
            p.stdout_path = dir_.File("redis.log");
            p.stderr_path = dir_.File("redis.err");
            process_ = Process(p);
            return WaitForOwnPort(process_, port_, std::chrono::seconds(10));
        },
        [&] { return ReadFile(dir_.File("redis.log")); });
}

std::string RedisServer::Command(const std::vector<std::string>& args) const {
    // One deleter for both hiredis types, so each unique_ptr frees its object on every exit, the
    // throws included.
    struct Free {
        void operator()(redisContext* c) const noexcept { redisFree(c); }
        void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
    };
    std::unique_ptr<redisContext, Free> c(redisConnectWithTimeout("127.0.0.1", port_, timeval{10, 0}));
    if (!c || c->err) throw std::runtime_error("cannot reach redis-server on " + Addr());
    // Sends with explicit lengths, so arguments may hold spaces or zero bytes; no reply or an
    // error reply throws, the latter with the command name and the server's text.
    auto send = [&](const std::vector<std::string>& a) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& s : a) {
            argv.push_back(s.data());
            lens.push_back(s.size());
        }
        std::unique_ptr<redisReply, Free> r(
            static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(a.size()), argv.data(), lens.data())));
        if (!r) throw std::runtime_error("redis-server on " + Addr() + " did not answer");
        if (r->type == REDIS_REPLY_ERROR) throw std::runtime_error(a[0] + ": " + std::string(r->str, r->len));
        return r;
    };
    // Each call opens its own connection, so a set password is sent with AUTH before every
    // command.
    if (!options_.password.empty()) send({"AUTH", options_.password});
    auto r = send(args);
    switch (r->type) {
        case REDIS_REPLY_INTEGER:
            // INCR of a fresh key gives "1".
            return std::to_string(r->integer);
        case REDIS_REPLY_ARRAY: {
            std::string out;
            for (size_t i = 0; i < r->elements; ++i) {
                if (i > 0) out += "\n";
                // One entry per line, as CLUSTER GETKEYSINSLOT gives keys that Lines splits back
                // apart.
                out.append(r->element[i]->str ? r->element[i]->str : "", r->element[i]->len);
            }
            return out;
        }
        case REDIS_REPLY_NIL:
            // A missing key reads as the empty string, the same as an empty value.
            return "";
        default:
            // Status and bulk replies, with trailing line ends cut, so CLUSTER INFO text can be
            // searched and CLUSTER MYID used as an id.
            return Chomp(std::string(r->str, r->len));
    }
}

int64_t RedisServer::ErrorCount(const std::string& kind) const {
    // "errorstat_ASK:count=3"; absent until the first such error.
    const std::string tag = "errorstat_" + kind + ":count=";
    for (const auto& line : Lines(Command({"INFO", "errorstats"}))) {
        // A prefix match on the whole tag: for kind MOVED and the line "errorstat_MOVED:count=12"
        // this gives 12.
        if (line.rfind(tag, 0) == 0) return std::stoll(line.substr(tag.size()));
    }
    return 0;
}

void RedisServer::Pause() { process_.Signal(SIGSTOP); }
void RedisServer::Resume() { process_.Signal(SIGCONT); }

RedisCluster::RedisCluster() {
    // Each node is a cluster-enabled RedisServer on its own port pair.
    for (int i = 0; i < 3; ++i) {
        RedisServerOptions o;
        o.cluster = true;
        nodes_.push_back(std::make_unique<RedisServer>(o));
    }
    ProcessOptions p;
    p.argv = {"redis-cli", "--cluster", "create"};
    for (const auto& a : Addrs()) p.argv.push_back(a);
    // No replicas, so each of the three masters gets a share of the slots, and --cluster-yes
    // accepts the proposed layout without asking.
    p.argv.insert(p.argv.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    auto r = Run(p, std::chrono::seconds(60));
    if (r.status != 0) throw std::runtime_error("redis-cli --cluster create failed: " + r.out + r.err);
    // The create command can return before every node agrees; the constructor returns only once
    // all report ok.
    WaitUntilOk();
}

std::vector<std::string> RedisCluster::Addrs() const {
    std::vector<std::string> out;
    for (const auto& n : nodes_) out.push_back(n->Addr());
    return out;
}

void RedisCluster::WaitUntilOk() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 50 ms for up to 30 s; all three nodes must report cluster_state:ok in the same
    // round.
    while (std::chrono::steady_clock::now() < deadline) {
        bool ok = true;
        for (const auto& n : nodes_) {
            if (n->Command({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) ok = false;
        }
        if (ok) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the redis cluster did not become ok");
}

std::string RedisCluster::NodeId(size_t i) const { return nodes_.at(i)->Command({"CLUSTER", "MYID"}); }

int RedisCluster::KeySlot(const std::string& key) const {
    // Any node computes a key's slot, so the first is asked.
    return std::stoi(nodes_.front()->Command({"CLUSTER", "KEYSLOT", key}));
}

size_t RedisCluster::NodeOf(int slot) const {
    // Each node's own view of its slots: "<id> <addr> myself,master - ... <from>-<to> ..."
    for (size_t i = 0; i < nodes_.size(); ++i) {
        for (const auto& line : Lines(nodes_[i]->Command({"CLUSTER", "NODES"}))) {
            auto w = Words(line);
            // Only the line flagged myself counts, so each node answers only for the slots it
            // claims itself.
            if (w.size() < 3 || w[2].find("myself") == std::string::npos) continue;
            // Slot fields begin at the ninth word, after id, address, flags, master, ping, pong,
            // epoch and link state.
            for (size_t k = 8; k < w.size(); ++k) {
                // Bracketed entries mark slots being imported or migrated, not served.
                if (w[k].front() == '[') continue;
                auto dash = w[k].find('-');
                int from = std::stoi(w[k].substr(0, dash));
                // "0-5460" covers slot 100; a lone "7" is the range 7 to 7.
                int to = dash == std::string::npos ? from : std::stoi(w[k].substr(dash + 1));
                // The first node in index order that claims the slot wins.
                if (slot >= from && slot <= to) return i;
            }
        }
    }
    throw std::runtime_error("no node serves slot " + std::to_string(slot));
}

void RedisCluster::StartMove(int slot, size_t to) {
    // Found before any change, from the current owner's own view.
    const size_t from = NodeOf(slot);
    const std::string s = std::to_string(slot);
    // The new node is set importing before the old one migrates, so by the time the old node
    // redirects with ASK the new one accepts the slot.
    nodes_[to]->Command({"CLUSTER", "SETSLOT", s, "IMPORTING", NodeId(from)});
    nodes_[from]->Command({"CLUSTER", "SETSLOT", s, "MIGRATING", NodeId(to)});
}

void RedisCluster::MigrateKey(const std::string& key, size_t to) {
    // The owner is looked up again for each key; until FinishMove it is still the old node, where
    // MIGRATE must be sent. Database 0, timeout 5000 ms.
    nodes_[NodeOf(KeySlot(key))]->Command(
        {"MIGRATE", "127.0.0.1", std::to_string(nodes_[to]->Port()), key, "0", "5000"});
}

void RedisCluster::FinishMove(int slot, size_t to) {
    const size_t from = NodeOf(slot);
    const std::string s = std::to_string(slot), to_id = NodeId(to);
    // The new owner first, then the old one, so no node points the slot back and forth.
    std::vector<size_t> order = {to, from};
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (i != to && i != from) order.push_back(i);
    }
    // With from 0 and to 2, nodes 2, 0 and then 1 are told.
    for (size_t i : order) nodes_[i]->Command({"CLUSTER", "SETSLOT", s, "NODE", to_id});
}

void RedisCluster::MoveSlot(int slot, size_t to, bool finish) {
    // Taken before StartMove, since the keys are listed from the old owner.
    const size_t from = NodeOf(slot);
    StartMove(slot, to);
    // At most 1000 keys of the slot are listed and moved.
    for (const auto& key : Lines(nodes_[from]->Command({"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "1000"}))) {
        MigrateKey(key, to);
    }
    if (finish) FinishMove(slot, to);
}

}  // namespace testsupport
