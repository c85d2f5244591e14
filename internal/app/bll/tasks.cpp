/*
 * Runs resumable tasks: Run builds one State behind one mutex, holding a ready queue, a timer heap
 * and counters, and every worker, the calling thread included, loops in Work. Each pass moves due
 * timers to the ready queue, then takes a ready task, else makes the next task, else returns once
 * none is live, else sleeps until a Wake or the earliest timer. A step runs without the lock;
 * afterwards the task is deleted, put on a timer, requeued if Wake came during the step, or parked
 * until Wake.
 */
#include "internal/app/bll/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace app::bll {

using Clock = std::chrono::steady_clock;

struct Tasks::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task*> ready;  // resumed tasks, in the order they became ready
    // Paused tasks by the time they are due, ties in the order they paused.
    using Timer = std::tuple<Clock::time_point, size_t, Task*>;
    // std::greater puts the earliest due time on top; equal times fall back to the pause counter,
    // so they resume in the order they paused.
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    size_t paused = 0;  // pauses so far: orders the timers
    size_t made = 0;    // tasks taken up so far
    size_t live = 0;    // tasks taken up and not ended
    size_t count = 0;
    // Points to the caller's Make, which outlives every worker because Run joins them all before
    // returning.
    const Make* make = nullptr;
};

// Both flags are read and written under mu, so a Wake racing the end of a step is never lost:
// before the step has parked the task, woken_ tells Work to requeue it at once.
void Tasks::Wake(Task* task) {
    std::lock_guard<std::mutex> lock(state_.mu);
    if (!task->parked_) {
        task->woken_ = true;
        return;
    }
    task->parked_ = false;
    state_.ready.push_back(task);
    state_.cv.notify_one();
}

void Tasks::Work() {
    State& s = state_;
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        // Due timers join the back of the ready queue, behind tasks already resumed by Wake.
        for (auto now = Clock::now(); !s.timers.empty() && std::get<0>(s.timers.top()) <= now;) {
            s.ready.push_back(std::get<2>(s.timers.top()));
            s.timers.pop();
        }
        std::unique_ptr<Task> made;
        Task* task = nullptr;
        if (!s.ready.empty()) {
            task = s.ready.front();
            s.ready.pop_front();
        } else if (s.made < s.count) {
            // The index and live count are taken under the lock before unlocking, so no other
            // worker reuses the index or sees zero live tasks while make runs.
            size_t index = s.made++;
            ++s.live;
            lock.unlock();
            try {
                made = (*s.make)(index, *this);
            } catch (...) {  // a task that cannot be made has ended
            }
            lock.lock();
            // A null result or a throw from make counts as a task that has ended at once.
            if (!made) {
                --s.live;
                continue;
            }
            task = made.release();
        } else if (s.live == 0) {
            // Wakes every sleeping worker so each sees the same state and returns.
            s.cv.notify_all();
            return;
        } else {
            // The loop rechecks everything after any wake, so spurious wakeups only cost one pass.
            if (s.timers.empty()) {
                s.cv.wait(lock);
            } else {
                s.cv.wait_until(lock, std::get<0>(s.timers.top()));
            }
            continue;
        }

        lock.unlock();
        // The step runs without the lock; while it runs the task is in no queue and held by this
        // worker only.
        Next next = task->Step();
        if (next.kind == Next::kDone) {
            delete task;
            lock.lock();
            --s.live;
            // The last task ending wakes the workers still waiting so they can return.
            if (s.live == 0 && s.made == s.count) s.cv.notify_all();
            continue;
        }
        lock.lock();
        if (next.kind == Next::kAfter) {
            // The pause is counted from the step's end; for example an After of 100 ms started now
            // is due 100 ms from now.
            const auto due = Clock::now() + next.after;
            const bool earliest = s.timers.empty() || due < std::get<0>(s.timers.top());
            s.timers.emplace(due, s.paused++, task);
            // Notifying all, since a worker waiting with a deadline of a later timer would
            // otherwise oversleep the new earliest one.
            if (earliest) s.cv.notify_all();  // a worker may be waiting for a later timer
        } else if (task->woken_) {
            task->woken_ = false;
            s.ready.push_back(task);
        } else {
            // Parked under the lock, so a later Wake finds parked_ set and enqueues the task.
            task->parked_ = true;
        }
    }
}

void Tasks::Run(size_t count, size_t workers, const Make& make) {
    State state;
    state.count = count;
    state.make = &make;
    Tasks tasks(state);
    std::vector<std::thread> threads;
    // The calling thread is one worker, so this is min(workers, count) - 1 threads, and none for
    // zero tasks or workers; for example 4 workers and 2 tasks start one extra thread.
    const size_t extra = std::min(workers, count) > 0 ? std::min(workers, count) - 1 : 0;
    threads.reserve(extra);
    for (size_t i = 0; i < extra; ++i) {
        try {
            threads.emplace_back([&] { tasks.Work(); });
        } catch (const std::system_error&) {  // fewer workers; the calling thread is one
            break;
        }
    }
    tasks.Work();
    // State and tasks live on this stack frame, so every thread must be joined before Run returns.
    for (auto& t : threads) t.join();
}

}  // namespace app::bll
