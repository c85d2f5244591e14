#include "service/init/mongodb/mongodb.h"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "service/logger/logger.h"
#include "service/util/mask/mask.h"

namespace service::mongodb {
namespace {

using Secrets = std::vector<std::string>;

// The password of a MongoDB address, as written and with its %XX escapes decoded: the
// driver's texts may quote either, or any piece of them.
Secrets AddressSecrets(std::string_view addr) {
    std::string_view password = mask::URLPassword(addr, mask::kMongoSchemes);
    if (password.empty()) return {};
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string decoded;
    for (size_t i = 0; i < password.size(); ++i) {
        if (password[i] == '%' && i + 2 < password.size() && hex(password[i + 1]) >= 0 && hex(password[i + 2]) >= 0) {
            decoded += static_cast<char>(hex(password[i + 1]) * 16 + hex(password[i + 2]));
            i += 2;
        } else {
            decoded += password[i];
        }
    }
    Secrets secrets{std::string(password)};
    if (decoded != password) secrets.push_back(std::move(decoded));
    return secrets;
}

// The passwords of every address a client was made from. The driver logs from its own
// threads, at any time while it runs, and may quote them there too. Never destroyed, so a
// driver thread that logs while the process ends still finds it.
class DriverSecrets {
  public:
    static DriverSecrets& Get() {
        static auto* secrets = new DriverSecrets();
        return *secrets;
    }
    void Add(const Secrets& more) {
        std::lock_guard lock(mu_);
        for (const auto& s : more) {
            if (std::find(list_.begin(), list_.end(), s) == list_.end()) list_.push_back(s);
        }
    }
    Secrets List() {
        std::lock_guard lock(mu_);
        return list_;
    }

  private:
    std::mutex mu_;  // guards list_
    Secrets list_;
};

// The driver's own log lines (its warnings about URI options, shared memory and the like) go
// through the process logger at the matching level, formatted like every other line; the
// driver would otherwise print them on standard error itself.
void ForwardDriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
    int to = logger::kTrace;
    switch (level) {
        case MONGOC_LOG_LEVEL_ERROR:
        case MONGOC_LOG_LEVEL_CRITICAL:
            to = logger::kError;
            break;
        case MONGOC_LOG_LEVEL_WARNING:
            to = logger::kWarning;
            break;
        case MONGOC_LOG_LEVEL_MESSAGE:
        case MONGOC_LOG_LEVEL_INFO:
            to = logger::kInfo;
            break;
        case MONGOC_LOG_LEVEL_DEBUG:
            to = logger::kDebug;
            break;
        case MONGOC_LOG_LEVEL_TRACE:
            break;
    }
    // The masking is the costly part: none for a line the logger drops.
    if (!logger::Enabled(to)) return;
    std::string text = mask::Fragments(message ? message : "", DriverSecrets::Get().List());
    logger::Log(to, fmt::format("MongoDB driver [{}]: {}", domain ? domain : "", text));
}

struct UriDeleter {
    void operator()(mongoc_uri_t* uri) const noexcept { mongoc_uri_destroy(uri); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

// The driver's text may quote any piece of the address it was given.
Error DriverError(const bson_error_t& error, const Secrets& secrets) {
    return errors::Plain(mask::Fragments(error.message, secrets));
}

Error ClientDisconnected() { return errors::Plain("client is disconnected"); }

// A URI option in 32 bits, capped; the driver keeps these as int32.
int32_t Capped(uint64_t value) {
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(value > kMax ? kMax : value);
}

Error SetOption(mongoc_uri_t* uri, const char* option, int32_t value) {
    if (!mongoc_uri_set_option_as_int32(uri, option, value)) {
        return errors::Errorf("invalid value {} for URI option {}", value, option);
    }
    return {};
}

}  // namespace

void InitDriver() {
    // Before the set-up, which already logs.
    mongoc_log_set_handler(&ForwardDriverLog, nullptr);
    mongoc_init();
    // The driver keeps its counters in a shared-memory file named after the process id, removed
    // only by a clean teardown. A process that is killed or ends without one would leave it behind,
    // and a later process given the same id then has the driver write its own complaint to
    // standard error. The counters stay mapped; only the name goes.
    const std::string counters = "/mongoc-" + std::to_string(::getpid());
    ::shm_unlink(counters.c_str());
}

void CleanupDriver() {
    mongoc_cleanup();
    mongoc_log_set_handler(nullptr, nullptr);
}

// Owns the driver pool; destroyed when the client and every loan have let go of it.
class Pool {
  public:
    explicit Pool(mongoc_client_pool_t* pool) : pool_(pool) {}
    ~Pool() { mongoc_client_pool_destroy(pool_); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    mongoc_client_pool_t* Get() const { return pool_; }

  private:
    mongoc_client_pool_t* pool_;
};

void LeaseReturn::operator()(_mongoc_client_t* client) const noexcept {
    if (client != nullptr && pool != nullptr) mongoc_client_pool_push(pool->Get(), client);
}

std::shared_ptr<Pool> Client::Current() {
    std::lock_guard lock(mu_);
    return pool_;
}

Lease Client::Acquire() {
    auto pool = Current();
    if (!pool) return Lease(nullptr, LeaseReturn{});
    mongoc_client_t* client = mongoc_client_pool_pop(pool->Get());
    return Lease(client, LeaseReturn{std::move(pool)});
}

Lease Client::TryAcquire() {
    auto pool = Current();
    if (!pool) return Lease(nullptr, LeaseReturn{});
    mongoc_client_t* client = mongoc_client_pool_try_pop(pool->Get());
    return Lease(client, LeaseReturn{std::move(pool)});
}

Error Client::Ping() {
    Lease client = Acquire();
    if (!client) return ClientDisconnected();
    bson_t command;
    bson_init(&command);
    BSON_APPEND_INT32(&command, "ping", 1);
    bson_t reply;
    bson_error_t error;
    bool ok = mongoc_client_command_simple(client.get(), "admin", &command, mongoc_client_get_read_prefs(client.get()),
                                           &reply, &error);
    bson_destroy(&reply);
    bson_destroy(&command);
    return ok ? Error() : DriverError(error, secrets_);
}

Error Client::Disconnect() {
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard lock(mu_);
        pool.swap(pool_);
    }
    return pool ? Error() : ClientDisconnected();
}

Opened<Client> NewMongoDB(config::Mongo cfg) {
    auto refused = [](const Error& cause) {
        return Opened<Client>{nullptr, nullptr, errors::Wrapf(cause, "创建Mongo客户端错误: {:+}", cause)};
    };

    // Before the driver reads the address: its warnings about it are log lines.
    const Secrets secrets = AddressSecrets(cfg.Addr);
    DriverSecrets::Get().Add(secrets);

    bson_error_t error;
    UriPtr uri(mongoc_uri_new_with_error(cfg.Addr.c_str(), &error));
    if (!uri) return refused(DriverError(error, secrets));

    // The section's three settings replace whatever the URI says of them. A pool limit of
    // 0 means none, which the driver spells as its largest value.
    Error err =
        SetOption(uri.get(), MONGOC_URI_MAXPOOLSIZE, cfg.PoolSize == 0 ? Capped(UINT64_MAX) : Capped(cfg.PoolSize));
    if (!err && cfg.HeartbeatInterval > 0) {
        err = SetOption(uri.get(), MONGOC_URI_HEARTBEATFREQUENCYMS, int32_t{cfg.HeartbeatInterval} * 1000);
    }
    if (!err) err = SetOption(uri.get(), MONGOC_URI_MAXIDLETIMEMS, int32_t{cfg.MaxConnIdleTime} * 1000);
    if (err) return refused(err);

    // Making the pool starts no connection: the monitors reach for the servers on the first loan.
    mongoc_client_pool_t* raw = mongoc_client_pool_new_with_error(uri.get(), &error);
    if (raw == nullptr) return refused(DriverError(error, secrets));
    mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);

    auto client = std::make_shared<Client>(std::make_shared<Pool>(raw), secrets);
    std::function<void()> cleanup = [client]() noexcept {
        if (Error close_err = client->Disconnect()) logger::Errorf("mongo close error: {}", close_err.Text());
    };

    if (Error ping_err = client->Ping()) {
        return Opened<Client>{nullptr, std::move(cleanup),
                              errors::Wrapf(ping_err, "Mongo客户端Ping错误: {:+}", ping_err)};
    }
    return Opened<Client>{std::move(client), std::move(cleanup), {}};
}

}  // namespace service::mongodb
