/*
 * Context is an immutable chain of shared nodes, and each With call adds one node that points at
 * its parent, so deriving a context never changes the contexts it came from. Every query walks
 * from the newest node toward the root. Values therefore shadow older ones under the same key, the
 * deadline is the earliest one in the chain, and a cancellation is seen by every context derived
 * below its node. The cancel function holds only a weak reference, so once no context keeps the
 * state alive, calling it does nothing.
 */
#include "service/context/context.h"

#include <thread>

namespace service {

// The parent is shared, not copied, so deriving costs one node whatever the depth.
Context Context::WithValue(ContextKey key, std::any value) const {
    auto node = std::make_shared<Node>();
    node->parent = node_;
    node->key = std::move(key);
    node->value = std::move(value);
    return Context(std::move(node));
}

const std::any* Context::Value(const ContextKey& key) const {
    // Nodes made by WithDeadline or WithCancel have no key and are skipped; e.g. after
    // WithValue("q","a").WithValue("q","b"), Value("q") finds "b" first.
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
        if (n->key && *n->key == key) return &n->value;
    }
    return nullptr;
}

std::string Context::Text(const ContextKey& key) const {
    const std::any* v = Value(key);
    if (v == nullptr) return {};
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
    // Only std::string and const char* count as text, and a null pointer gives the empty text.
    if (const auto* c = std::any_cast<const char*>(v)) return *c ? std::string(*c) : std::string();
    return {};
}

Context Context::WithDeadline(Clock::time_point deadline) const {
    auto node = std::make_shared<Node>();
    node->parent = node_;
    node->deadline = deadline;
    return Context(std::move(node));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
    auto node = std::make_shared<Node>();
    node->parent = node_;
    node->cancel = std::make_shared<CancelState>();
    // Weak, so the returned function does not keep the cancellation state alive after every
    // context using it is gone.
    std::weak_ptr<CancelState> weak = node->cancel;
    auto cancel = [weak] {
        if (auto state = weak.lock()) {
            std::lock_guard<std::mutex> lock(state->mu);
            state->cancelled = true;
            // Wakes any WaitDone blocked on this state's condition variable.
            state->cv.notify_all();
        }
    };
    return {Context(std::move(node)), cancel};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
    std::optional<Clock::time_point> best;
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
        // A child cannot extend its parent's time: a parent due in 1s with WithTimeout(1h) still
        // reports the 1s deadline.
        if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
    }
    return best;
}

bool Context::Cancelled() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
        if (n->cancel) {
            // The flag is written under this mutex by the cancel function, possibly on another
            // thread.
            std::lock_guard<std::mutex> lock(n->cancel->mu);
            if (n->cancel->cancelled) return true;
        }
    }
    return false;
}

bool Context::Cancellable() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
        if (n->cancel) return true;
    }
    return false;
}

bool Context::Done() const {
    if (auto d = Deadline(); d && Clock::now() >= *d) return true;
    return Cancelled();
}

std::optional<Context::Clock::duration> Context::Remaining() const {
    auto d = Deadline();
    if (!d) return std::nullopt;
    auto now = Clock::now();
    return now >= *d ? Clock::duration::zero() : *d - now;
}

bool Context::WaitDone(Clock::duration timeout) const {
    auto until = Clock::now() + timeout;
    // Clamps the wait to the deadline: a timeout of 1s with a deadline 200ms away waits at most
    // 200ms.
    if (auto d = Deadline(); d && *d < until) until = *d;
    // Wait on the nearest cancellation state, polling any further ones.
    std::shared_ptr<CancelState> nearest;
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
        if (n->cancel) {
            nearest = n->cancel;
            break;
        }
    }
    while (!Done()) {
        auto now = Clock::now();
        // Returns false when the timeout ran out before the context ended.
        if (now >= until) return Done();
        // The 50ms cap lets cancellations further up the chain and the deadline be noticed by
        // polling, since only the nearest state's condition variable is waited on.
        auto step = std::min<Clock::duration>(until - now, std::chrono::milliseconds(50));
        if (nearest) {
            std::unique_lock<std::mutex> lock(nearest->mu);
            nearest->cv.wait_for(lock, step, [&] { return nearest->cancelled; });
        } else {
            std::this_thread::sleep_for(step);
        }
    }
    return true;
}

Error ContextError(const Context& ctx) {
    if (!ctx.Done()) return {};
    // A passed deadline wins over a cancellation when both hold.
    if (auto d = ctx.Deadline(); d && Context::Clock::now() >= *d) return errors::Plain("context deadline exceeded");
    return errors::Plain("context canceled");
}

}  // namespace service
