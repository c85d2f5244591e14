#pragma once
// The MongoDB connector: a pooled driver client made from the Mongo section and checked
// with a ping. Client is safe for concurrent use by many threads; each thread borrows a
// driver client of its own from the pool for the time of its work.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/init/opened.h"

struct _mongoc_client_t;
struct _mongoc_client_pool_t;

namespace service::mongodb {

class Pool;

// Returns a borrowed driver client to the pool it came from.
struct LeaseReturn {
    std::shared_ptr<Pool> pool;
    void operator()(_mongoc_client_t* client) const noexcept;
};

// A driver client on loan from the pool; empty when none could be had.
using Lease = std::unique_ptr<_mongoc_client_t, LeaseReturn>;

class Client {
  public:
    // secrets: the pieces of the address that the driver's texts must not show (its password).
    explicit Client(std::shared_ptr<Pool> pool, std::vector<std::string> secrets)
        : pool_(std::move(pool)), secrets_(std::move(secrets)) {}

    // Borrows a driver client, waiting while the pool is at its limit. Empty once disconnected.
    Lease Acquire();
    // Borrows a driver client when the pool is below its limit; empty otherwise.
    Lease TryAcquire();

    // Runs "ping" on the admin database with the client's read preference; the driver waits
    // for a suitable server for at most its server-selection time-out. The driver's text of a
    // failure comes with the secrets masked.
    Error Ping();

    // Closes the pool: no further loans; the driver's monitors and connections go once the
    // last loan has come back. Fails when already disconnected.
    Error Disconnect();

  private:
    std::shared_ptr<Pool> Current();

    std::mutex mu_;
    std::shared_ptr<Pool> pool_;  // guarded by mu_; null once disconnected
    const std::vector<std::string> secrets_;
};

// Opens the client from cfg: the options of the URI cfg.Addr, with the pool limit
// (PoolSize, 0 = none), the monitor's interval (HeartbeatInterval seconds; 0 keeps the
// URI's value or the driver's default of 10 s) and the idle limit of a connection
// (MaxConnIdleTime seconds, 0 = none) taken from the section; the driver reads the idle limit
// but does not act on it, so idle connections stay until the client is closed. Does not wait
// for a server before the ping. No piece of the address's password shows in its errors or in
// the driver's log lines.
Opened<Client> NewMongoDB(config::Mongo cfg);

// The driver's process-wide state, with its log lines going through the process logger: set
// up once before the first client and torn down after the last one has gone (see
// service/init/libraries.h, which does both).
void InitDriver();
void CleanupDriver();

}  // namespace service::mongodb
