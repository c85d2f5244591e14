#pragma once
// Resumable tasks on a bounded set of worker threads. A task runs in steps; each step runs on
// one worker and then ends the task, parks it for a while (a pause, kept on a timer, holding
// no worker) or parks it until something wakes it (an answer that another task is fetching).
// Many thousands of tasks cost their own state only, not a thread each.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace app::bll {

// What a step asks for next.
struct Next {
    enum Kind { kDone, kAfter, kWoken };
    Kind kind = kDone;
    std::chrono::steady_clock::duration after{};

    static Next Done() { return {}; }
    // Resumed once `d` has passed; no worker waits for it.
    static Next After(std::chrono::steady_clock::duration d) { return {kAfter, d}; }
    // Resumed after Wake(); a wake that came while the step still ran counts.
    static Next Woken() { return {kWoken, {}}; }
};

class Tasks;

// A task: not thread-safe itself; the workers run one step of it at a time.
class Task {
  public:
    virtual ~Task() = default;
    // Runs the next step. It must not throw.
    virtual Next Step() noexcept = 0;

  private:
    friend class Tasks;
    bool parked_ = false;  // waiting for Wake, guarded by the lock of Tasks
    bool woken_ = false;   // Wake came before the step that asks for it returned
};

// Runs `count` tasks, made by `make` when a worker first takes them, on at most `workers`
// threads (the calling thread among them). Every task is admitted at once; a worker takes a
// resumed task before a new one. A task is destroyed as soon as it ends. Wake is safe for
// concurrent use from any thread while Run runs.
class Tasks {
  public:
    using Make = std::function<std::unique_ptr<Task>(size_t index, Tasks& tasks)>;

    // Returns when every task has ended.
    static void Run(size_t count, size_t workers, const Make& make);

    // Resumes a task that asked for Next::Woken().
    void Wake(Task* task);

  private:
    struct State;
    explicit Tasks(State& state) : state_(state) {}
    // One worker: runs steps until no task is left.
    void Work();
    State& state_;
};

}  // namespace app::bll
