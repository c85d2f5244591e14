#include "service/init/redisdb/redis_cluster.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace service::redisdb {
namespace {

uint16_t Crc16(const char* data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(static_cast<unsigned char>(data[i]) << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
    }
    return crc;
}

struct Redirect {
    bool moved = false;  // else ASK
    int slot = 0;
    std::string address;
};

// Reads "MOVED <slot> <host:port>" or "ASK <slot> <host:port>"; a missing host means the
// host of the node that answered.
std::optional<Redirect> ParseRedirect(const Reply& reply, const std::string& from) {
    if (reply.type != Reply::Type::kError) return std::nullopt;
    Redirect r;
    std::string rest;
    if (reply.str.rfind("MOVED ", 0) == 0) {
        r.moved = true;
        rest = reply.str.substr(6);
    } else if (reply.str.rfind("ASK ", 0) == 0) {
        rest = reply.str.substr(4);
    } else {
        return std::nullopt;
    }
    auto space = rest.find(' ');
    if (space == std::string::npos) return std::nullopt;
    r.slot = std::atoi(rest.substr(0, space).c_str());
    r.address = rest.substr(space + 1);
    if (!r.address.empty() && r.address.front() == ':') {
        r.address = Address::Parse(from).value.host + r.address;
    }
    return r;
}

// The owner of every slot as a CLUSTER SLOTS reply of the node at `from` names it. Each range
// must lie within 0..16383, start at or before its end and share no slot with another range;
// an answer with a range that does not is refused whole, so one bad answer can neither hold
// the map's reader in a loop nor leave a map that routes keys to nodes at random.
Result<std::unique_ptr<std::array<std::string, kSlots>>> SlotMap(const Reply& reply, const Address& from) {
    auto slots = std::make_unique<std::array<std::string, kSlots>>();
    for (const auto& range : reply.elements) {
        if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
        const Reply& first = range.elements[0];
        const Reply& last = range.elements[1];
        if (first.type != Reply::Type::kInteger || last.type != Reply::Type::kInteger) {
            return {nullptr, errors::Errorf("redis: CLUSTER SLOTS from {} has a slot range that is not two integers",
                                            from.Text())};
        }
        if (first.integer < 0 || first.integer > last.integer || last.integer >= kSlots) {
            return {nullptr,
                    errors::Errorf("redis: CLUSTER SLOTS from {} has a slot range from {} to {} (slots are 0 to {})",
                                   from.Text(), first.integer, last.integer, kSlots - 1)};
        }
        const auto& master = range.elements[2];
        Address a;
        a.host = master.elements[0].str;
        if (a.host.empty() || a.host == "?") a.host = from.host;
        a.port = static_cast<int>(master.elements[1].integer);
        const std::string text = a.Text();
        for (int64_t s = first.integer; s <= last.integer; ++s) {
            if (!(*slots)[s].empty()) {
                return {nullptr, errors::Errorf("redis: CLUSTER SLOTS from {} names slot {} twice", from.Text(), s)};
            }
            (*slots)[s] = text;
        }
    }
    return {std::move(slots), {}};
}

Reply ErrorReply(const Error& err) {
    Reply r;
    r.type = Reply::Type::kError;
    r.str = err.Text();
    return r;
}

}  // namespace

int KeySlot(const std::string& key) {
    auto open = key.find('{');
    if (open != std::string::npos) {
        auto close = key.find('}', open + 1);
        if (close != std::string::npos && close > open + 1) {
            return Crc16(key.data() + open + 1, close - open - 1) % kSlots;
        }
    }
    return Crc16(key.data(), key.size()) % kSlots;
}

ClusterNodes::ClusterNodes(std::vector<std::string> seeds, Options options)
    : seeds_(std::move(seeds)), options_(std::move(options)) {}

Result<std::shared_ptr<Pool>> ClusterNodes::Node(const std::string& address) {
    {
        std::shared_lock lock(mu_);
        if (closed_) return {nullptr, ErrClosed()};
        if (auto it = nodes_.find(address); it != nodes_.end()) return {it->second, {}};
    }
    auto parsed = Address::Parse(address);
    if (parsed.err) return {nullptr, parsed.err};
    std::unique_lock lock(mu_);
    if (closed_) return {nullptr, ErrClosed()};
    auto& pool = nodes_[address];
    if (!pool) pool = std::make_shared<Pool>(std::move(parsed.value), options_);
    return {pool, {}};
}

Error ClusterNodes::LoadSlots(const Context& ctx) {
    std::lock_guard load(load_mu_);
    std::vector<std::string> candidates;
    {
        std::shared_lock lock(mu_);
        for (const auto& [address, pool] : nodes_) candidates.push_back(address);
    }
    candidates.insert(candidates.end(), seeds_.begin(), seeds_.end());
    if (candidates.empty()) return errors::Plain("redis: cluster has no nodes");

    Error last;
    for (const auto& candidate : candidates) {
        auto [pool, err] = Node(candidate);
        if (err.Is(ErrClosed())) return err;
        if (err) {
            last = err;
            continue;
        }
        auto [reply, do_err] = pool->Do(ctx, Command{{"CLUSTER", "SLOTS"}});
        if (!do_err) do_err = reply.Err();
        if (!do_err && reply.type != Reply::Type::kArray)
            do_err = errors::Plain("redis: unexpected CLUSTER SLOTS reply");
        if (do_err) {
            last = do_err;
            continue;
        }
        auto [slots, map_err] = SlotMap(reply, pool->GetAddress());
        if (map_err) {
            last = map_err;
            continue;
        }
        std::unique_lock lock(mu_);
        slots_ = std::move(*slots);
        loaded_ = true;
        return {};
    }
    return last;
}

Result<std::string> ClusterNodes::SlotOwner(const Context& ctx, int slot) {
    for (int pass = 0; pass < 2; ++pass) {
        {
            std::shared_lock lock(mu_);
            if (closed_) return {{}, ErrClosed()};
            if (loaded_) {
                if (slots_[slot].empty()) return {{}, errors::Errorf("redis: no node serves slot {}", slot)};
                return {slots_[slot], {}};
            }
        }
        if (Error err = LoadSlots(ctx)) return {{}, err};
    }
    return {{}, errors::Errorf("redis: no node serves slot {}", slot)};
}

void ClusterNodes::Moved(const Context& ctx, int slot, const std::string& address) {
    {
        std::unique_lock lock(mu_);
        if (slot >= 0 && slot < kSlots) slots_[slot] = address;
    }
    // The redirect already names the new owner, which serves the slot meanwhile; a map that
    // cannot be read now is read again at the next miss.
    (void)LoadSlots(ctx);
}

Result<Reply> ClusterNodes::Do(const Context& ctx, const Command& command) {
    const int slot = KeySlot(command.Key());
    auto [address, err] = SlotOwner(ctx, slot);
    if (err) return {{}, err};
    return Follow(ctx, command, slot, std::move(address), false, kMaxRedirects);
}

Result<Reply> ClusterNodes::Follow(const Context& ctx, const Command& command, int slot, std::string address,
                                   bool asking, int redirects) {
    Result<Reply> result;
    for (int attempt = 0; attempt <= redirects; ++attempt) {
        if (ctx.Done()) return {{}, ContextError(ctx)};
        auto [pool, node_err] = Node(address);
        if (node_err) return {{}, node_err};
        if (asking) {
            auto exchanged = pool->Exchange(ctx, {Command{{"ASKING"}}, command});
            result =
                exchanged.err ? Result<Reply>{{}, exchanged.err} : Result<Reply>{std::move(exchanged.value[1]), {}};
        } else {
            result = pool->Do(ctx, command);
        }
        asking = false;
        if (result.err) {
            if (!IsNetError(result.err) || IsTimeout(result.err) || attempt == redirects) return result;
            // The node may have gone away: pause, read the map again and ask the slot's owner.
            if (ctx.WaitDone(RetryBackoff(attempt + 1))) return {{}, ContextError(ctx)};
            // A map that cannot be read keeps the old one; the owner it names is asked again.
            (void)LoadSlots(ctx);
            auto owner = SlotOwner(ctx, slot);
            if (owner.err) return {{}, owner.err};
            address = owner.value;
            continue;
        }
        auto redirect = ParseRedirect(result.value, address);
        if (!redirect) return result;
        address = redirect->address;
        if (redirect->moved) {
            Moved(ctx, redirect->slot, address);
        } else {
            asking = true;
        }
    }
    return result;  // the last redirection, as the server sent it
}

Result<std::vector<Reply>> ClusterNodes::DoPipeline(const Context& ctx, const std::vector<Command>& commands, bool tx) {
    if (commands.empty()) return {{}, {}};
    if (tx) return Transaction(ctx, commands);

    // Group the commands by the node that owns each key; each group goes in one exchange.
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < commands.size(); ++i) {
        auto [address, err] = SlotOwner(ctx, KeySlot(commands[i].Key()));
        if (err) return {{}, err};
        groups[address].push_back(i);
    }
    std::vector<Reply> out(commands.size());
    // Redirected (to the node named) or failed on the network (no node): sent on their own.
    std::vector<std::pair<size_t, std::optional<Redirect>>> again;
    for (const auto& [address, indexes] : groups) {
        auto [pool, node_err] = Node(address);
        if (node_err) return {{}, node_err};
        std::vector<Command> group;
        for (size_t i : indexes) group.push_back(commands[i]);
        auto [replies, err] = pool->Exchange(ctx, group);
        if (err && !(IsNetError(err) && !IsTimeout(err))) return {{}, err};
        for (size_t k = 0; k < indexes.size(); ++k) {
            auto redirect = err ? std::nullopt : ParseRedirect(replies[k], address);
            if (err || redirect) {
                again.emplace_back(indexes[k], std::move(redirect));
            } else {
                out[indexes[k]] = std::move(replies[k]);
            }
        }
    }
    for (auto& [i, redirect] : again) {
        Result<Reply> r;
        if (redirect) {
            // Go where the answer said, as a single command would.
            if (redirect->moved) Moved(ctx, redirect->slot, redirect->address);
            r = Follow(ctx, commands[i], KeySlot(commands[i].Key()), redirect->address, !redirect->moved,
                       kMaxRedirects - 1);
        } else {
            r = Do(ctx, commands[i]);
        }
        out[i] = r.err ? ErrorReply(r.err) : std::move(r.value);
    }
    Error first = FirstError(out);
    return {std::move(out), first};
}

Result<std::vector<Reply>> ClusterNodes::Transaction(const Context& ctx, const std::vector<Command>& commands) {
    const int slot = KeySlot(commands.front().Key());
    for (const auto& c : commands) {
        if (KeySlot(c.Key()) != slot) {
            return {{}, errors::Plain("redis: the keys of a transaction must hash to one slot in a cluster")};
        }
    }
    const auto wrapped = WrapTransaction(commands);
    std::vector<Command> asked = wrapped;
    asked.insert(asked.begin(), Command{{"ASKING"}});
    Result<std::vector<Reply>> result;
    std::string address;  // empty: the slot's owner in the map
    bool asking = false;
    for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
        if (address.empty()) {
            auto owner = SlotOwner(ctx, slot);
            if (owner.err) return {{}, owner.err};
            address = owner.value;
        }
        auto [pool, node_err] = Node(address);
        if (node_err) return {{}, node_err};
        auto [replies, ex_err] = pool->Exchange(ctx, asking ? asked : wrapped);
        if (ex_err) return {{}, ex_err};
        if (asking) replies.erase(replies.begin());  // ASKING's own OK
        // A redirected key refuses its queued command and aborts the transaction, so nothing
        // ran: run it where the answer says (MOVED: the new owner in the map read again; ASK:
        // the importing node, after ASKING, which holds for the whole MULTI ... EXEC).
        std::optional<Redirect> redirect;
        for (size_t i = 1; i + 1 < replies.size() && !redirect; ++i) redirect = ParseRedirect(replies[i], address);
        result = UnwrapTransaction(std::move(replies), commands.size());
        if (!redirect) break;
        asking = !redirect->moved;
        if (redirect->moved) {
            Moved(ctx, redirect->slot, redirect->address);
            address.clear();
        } else {
            address = redirect->address;
        }
    }
    if (!result.err) result.err = FirstError(result.value);
    return result;
}

Error ClusterNodes::Ping(const Context& ctx) {
    bool loaded;
    {
        std::shared_lock lock(mu_);
        loaded = loaded_;
    }
    if (!loaded) {
        if (Error err = LoadSlots(ctx)) return err;
    }
    std::string address;
    {
        std::shared_lock lock(mu_);
        for (const auto& s : slots_) {
            if (!s.empty()) {
                address = s;
                break;
            }
        }
    }
    if (address.empty()) return errors::Plain("redis: cluster has no slots");
    auto [pool, err] = Node(address);
    if (err) return err;
    auto [reply, do_err] = pool->Do(ctx, Command{{"PING"}});
    return do_err ? do_err : reply.Err();
}

Error ClusterNodes::Close() {
    std::map<std::string, std::shared_ptr<Pool>> nodes;
    {
        std::unique_lock lock(mu_);
        if (closed_) return ErrClosed();
        closed_ = true;
        nodes.swap(nodes_);
    }
    Error first;
    for (auto& [address, pool] : nodes) {
        if (Error err = pool->Close(); err && !first) first = err;
    }
    return first;
}

}  // namespace service::redisdb
