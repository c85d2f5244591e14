#pragma once
// A call context: a cheap, immutable value carrying named values and, optionally, a
// deadline and a cancellation. Safe to copy and to share between threads.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>

#include "service/errors/errors.h"

namespace service {

// A key is either a public text ("exchange", "queue") or a private type, so that values
// stored under one package's private keys cannot collide with anybody else's.
using ContextKey = std::variant<std::string, std::type_index>;

template <class KeyType>
ContextKey PrivateKey() {
    return ContextKey(std::type_index(typeid(KeyType)));
}

class Context {
  public:
    using Clock = std::chrono::steady_clock;

    // The background context carries nothing.
    static Context Background() { return Context(); }

    Context WithValue(ContextKey key, std::any value) const;

    // Returns the value stored under key, nearest first, or nullptr.
    const std::any* Value(const ContextKey& key) const;

    // A text stored under key, or the empty text when none or of another kind.
    std::string Text(const ContextKey& key) const;

    Context WithDeadline(Clock::time_point deadline) const;
    Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

    // A derived context and the function that cancels it (and every context derived from it).
    std::pair<Context, std::function<void()>> WithCancel() const;

    // The earliest deadline of this context and its parents.
    std::optional<Clock::time_point> Deadline() const;

    // True once cancelled or past the deadline.
    bool Done() const;

    // Time left until the deadline (nullopt without deadline; zero once passed).
    std::optional<Clock::duration> Remaining() const;

    // Waits until cancellation, the deadline, or `timeout` passes; true when done.
    bool WaitDone(Clock::duration timeout) const;

    // True when this context or a parent can be cancelled (not only run out of time).
    bool Cancellable() const;

  private:
    struct CancelState {
        std::mutex mu;
        std::condition_variable cv;
        bool cancelled = false;
    };
    struct Node {
        std::shared_ptr<const Node> parent;
        std::optional<ContextKey> key;
        std::any value;
        std::optional<Clock::time_point> deadline;
        std::shared_ptr<CancelState> cancel;
    };

    explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    Context() = default;
    bool Cancelled() const;

    std::shared_ptr<const Node> node_;
};

// Why a context has ended: "context deadline exceeded" once its deadline has passed, else
// "context canceled"; empty while it is not done.
Error ContextError(const Context& ctx);

}  // namespace service
