#pragma once
// A bounded pool of connections of one kind, shared by the connectors. A connection is made
// on demand outside the lock, in a slot taken before connecting; a caller waits for a free
// one at most until its context's deadline, and no longer than the pool's own bound when it
// has one. Safe for concurrent use.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace service::pool {

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

struct Stats {
    size_t open = 0;
    size_t idle = 0;
};

template <class Conn>
class Lease;

template <class Conn>
class Pool {
  public:
    using Ptr = std::unique_ptr<Conn>;
    // Makes a new connection; called outside the lock. Should it throw, the slot is given up
    // and the exception passes on.
    using Dialer = std::function<Result<Ptr>(const Context&)>;

    // At first without limits; `closed` is what Get gives once the pool is closed.
    Pool(Error closed, Dialer dial) : closed_error_(std::move(closed)), dial_(std::move(dial)) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // An idle connection, else a new one while there is room, else waits for one to come
    // back. Fails once the pool is closed, when the context ends, or after max_wait.
    Result<Ptr> Get(const Context& ctx) {
        // A cancellation has no way to wake the wait, so a cancellable context is looked at
        // now and then.
        const bool cancellable = ctx.Cancellable();
        std::unique_lock lock(mu_);
        std::optional<Context::Clock::time_point> until = ctx.Deadline();
        if (max_wait_) {
            auto bound = Context::Clock::now() + *max_wait_;
            if (!until || bound < *until) until = bound;
        }
        while (true) {
            if (closed_) return {nullptr, closed_error_};
            if (Error err = ContextError(ctx)) return {nullptr, err};
            if (!idle_.empty()) {
                Ptr conn = std::move(idle_.back());
                idle_.pop_back();
                return {std::move(conn), {}};
            }
            if (open_ < max_open_) return Dial(ctx, lock);
            if (until || cancellable) {
                auto wake = until.value_or(Context::Clock::time_point::max());
                if (cancellable) wake = std::min(wake, Context::Clock::now() + kCancelCheck);
                cv_.wait_until(lock, wake);
            } else {
                cv_.wait(lock);
            }
            if (until && Context::Clock::now() >= *until && !closed_) {
                if (Error err = ContextError(ctx)) return {nullptr, err};
                return {nullptr, timeout_error_};
            }
        }
    }

    // Get, with the connection held by a lease that gives it back when it ends.
    Result<Lease<Conn>> Take(const Context& ctx) {
        auto [conn, err] = Get(ctx);
        if (err) return {{}, std::move(err)};
        return {Lease<Conn>(*this, std::move(conn)), {}};
    }

    // Gives a connection back. One that is not to be reused, or that finds the pool closed or
    // its idle list full, is handed back to the caller to close (outside the lock); else null.
    [[nodiscard]] Ptr Put(Ptr conn, bool reuse) {
        std::lock_guard lock(mu_);
        cv_.notify_one();
        if (reuse && !closed_ && idle_.size() < max_idle_) {
            idle_.push_back(std::move(conn));
            return nullptr;
        }
        --open_;
        return conn;
    }

    // Limits on the connections open at once (idle, in use or being made) and on the idle
    // ones kept for reuse, kNoLimit for none; the idle limit never exceeds the open one. Idle
    // connections beyond a new idle limit are dropped.
    void SetMaxOpen(size_t n) {
        std::lock_guard lock(mu_);
        max_open_ = n;
        if (max_idle_ > n) max_idle_ = n;
        cv_.notify_all();
    }
    void SetMaxIdle(size_t n) {
        std::vector<Ptr> surplus;  // closed after the lock is released
        std::lock_guard lock(mu_);
        max_idle_ = std::min(n, max_open_);
        while (idle_.size() > max_idle_) {
            surplus.push_back(std::move(idle_.back()));
            idle_.pop_back();
            --open_;
        }
        cv_.notify_all();
    }

    // The longest wait for a free connection, after which Get gives `timeout` unless the
    // context has ended by then; without it a caller waits until its context ends (or forever).
    void SetMaxWait(Context::Clock::duration max_wait, Error timeout) {
        std::lock_guard lock(mu_);
        max_wait_ = max_wait;
        timeout_error_ = std::move(timeout);
    }

    // Refuses further work and closes the idle connections with `close_one` (a function of a
    // connection giving an error), outside the lock; those in use are dropped as they come
    // back. The first error of `close_one`, or `again` when the pool was closed already.
    template <class CloseOne>
    Error Close(CloseOne&& close_one, Error again = {}) {
        std::vector<Ptr> idle;
        {
            std::lock_guard lock(mu_);
            if (closed_) return again;
            closed_ = true;
            open_ -= idle_.size();
            idle.swap(idle_);
            cv_.notify_all();
        }
        Error first;
        for (auto& conn : idle) {
            Error err = close_one(*conn);
            if (err && !first) first = std::move(err);
        }
        return first;
    }

    Stats GetStats() const {
        std::lock_guard lock(mu_);
        return {open_, idle_.size()};
    }

  private:
    static constexpr auto kCancelCheck = std::chrono::milliseconds(50);

    // Connects in a slot taken under the lock; the slot is given up again when connecting fails.
    Result<Ptr> Dial(const Context& ctx, std::unique_lock<std::mutex>& lock) {
        ++open_;
        lock.unlock();
        Result<Ptr> made;
        try {
            made = dial_(ctx);
        } catch (...) {
            GiveUpSlot(lock);
            throw;
        }
        if (made.err) GiveUpSlot(lock);
        return made;
    }

    void GiveUpSlot(std::unique_lock<std::mutex>& lock) {
        lock.lock();
        --open_;
        cv_.notify_one();
    }

    const Error closed_error_;
    const Dialer dial_;
    mutable std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    size_t max_open_ = kNoLimit;
    size_t max_idle_ = kNoLimit;
    std::optional<Context::Clock::duration> max_wait_;
    Error timeout_error_;
    std::vector<Ptr> idle_;
    size_t open_ = 0;
    bool closed_ = false;
};

// A connection taken from a pool and given back when the lease ends, on every path out of
// the code that holds it, exceptions included. One marked with Drop() is not kept: it is
// handed back to be destroyed, outside the pool's lock. It must end before its pool does.
// Movable, not copyable; not safe for concurrent use.
template <class Conn>
class Lease {
  public:
    Lease() = default;
    Lease(Pool<Conn>& pool, std::unique_ptr<Conn> conn) : pool_(&pool), conn_(std::move(conn)) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)), reuse_(other.reuse_) {}
    Lease& operator=(Lease&& other) noexcept {
        if (this != &other) {
            GiveBack();
            pool_ = std::exchange(other.pool_, nullptr);
            conn_ = std::move(other.conn_);
            reuse_ = other.reuse_;
        }
        return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { GiveBack(); }

    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }

    // The connection is in a state nobody should meet again.
    void Drop() { reuse_ = false; }

  private:
    void GiveBack() noexcept {
        if (conn_) pool_->Put(std::move(conn_), reuse_).reset();
    }

    Pool<Conn>* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
    bool reuse_ = true;
};

}  // namespace service::pool
