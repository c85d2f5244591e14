#pragma once
// A group of detached tasks that can be waited for as a whole, for a bounded time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace service::mq {

// How long a clean-up waits for the message handlers still running: a handler belongs to the
// caller, and one that never returns must not keep the process from ending.
inline constexpr auto kHandlerWait = std::chrono::seconds(2);

// Safe for concurrent use. Spawn starts `fn` on a thread of its own; WaitFor returns once no
// task of the group runs, or when the time is up. Hold the group in a shared_ptr: a task
// keeps it alive to its end, so a task that outlives the wait, and whatever its function
// owns, stay valid until it returns.
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
  public:
    void Spawn(std::function<void()> fn) {
        {
            std::lock_guard lock(mu_);
            ++running_;
        }
        std::thread([self = shared_from_this(), fn = std::move(fn)] {
            Current() = self.get();
            fn();
            std::lock_guard lock(self->mu_);
            --self->running_;
            self->idle_.notify_all();
        }).detach();
    }

    // True when every task has ended in time. A task of the group that waits for it does not
    // wait for itself.
    bool WaitFor(std::chrono::steady_clock::duration limit) {
        const int own = Current() == this ? 1 : 0;
        std::unique_lock lock(mu_);
        return idle_.wait_for(lock, limit, [&] { return running_ <= own; });
    }

  private:
    // The group whose task runs on this thread, if any.
    static const TaskGroup*& Current() {
        thread_local const TaskGroup* group = nullptr;
        return group;
    }

    std::mutex mu_;  // guards running_
    std::condition_variable idle_;
    int running_ = 0;
};

}  // namespace service::mq
