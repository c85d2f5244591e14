#pragma once
// A group of detached tasks that can be waited for as a whole.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace service::mq {

// Safe for concurrent use. Spawn starts `fn` on a thread of its own; Wait returns once no
// task of the group runs. Hold the group in a shared_ptr: a task keeps it alive to its end.
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
  public:
    void Spawn(std::function<void()> fn) {
        {
            std::lock_guard lock(mu_);
            ++running_;
        }
        std::thread([self = shared_from_this(), fn = std::move(fn)] {
            fn();
            std::lock_guard lock(self->mu_);
            if (--self->running_ == 0) self->idle_.notify_all();
        }).detach();
    }

    void Wait() {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [&] { return running_ == 0; });
    }

  private:
    std::mutex mu_;  // guards running_
    std::condition_variable idle_;
    int running_ = 0;
};

}  // namespace service::mq
