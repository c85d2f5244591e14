#pragma once
// The cron scheduler: jobs on schedules (see schedule.h), each run on a thread of its own,
// driven by one loop thread between Start and Stop. Safe for concurrent use.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/cron/schedule.h"
#include "service/init/opened.h"

namespace service::cron {

using Job = std::function<void()>;
// Decorates a job (adds behaviour around each run).
using JobWrapper = std::function<Job(Job)>;

// A run that comes due while the previous run of the same job is still going is skipped.
// Skips are not reported.
JobWrapper SkipIfStillRunning();

// The scheduler's time source; tests put a clock of their own in place.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint Now() = 0;
    // Waits on cv, with lock held on entry and exit, until deadline (none: until notified)
    // by this clock or until cv is notified; may return early.
    virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::optional<TimePoint> deadline) = 0;
};

// The system's wall clock.
std::shared_ptr<Clock> SystemClock();

// Fires once the runs in progress at a stop have ended.
class StopSignal {
  public:
    struct Runs;
    explicit StopSignal(std::shared_ptr<Runs> runs) : runs_(std::move(runs)) {}
    bool Fired() const;
    void Wait() const;

  private:
    std::shared_ptr<Runs> runs_;
};

using EntryID = int;

class Cron {
  public:
    // chain: the wrappers put around every job added, the first one outermost.
    explicit Cron(std::vector<JobWrapper> chain = {}, std::shared_ptr<Clock> clock = SystemClock());
    // Stops the loop; runs in progress go on.
    ~Cron();
    Cron(const Cron&) = delete;
    Cron& operator=(const Cron&) = delete;

    // Adds a job on the schedule that spec describes.
    Result<EntryID> AddFunc(std::string_view spec, Job job);
    EntryID AddJob(std::shared_ptr<Schedule> schedule, Job job);

    // Starts the loop on a thread of its own; nothing when already running.
    void Start();
    // Stops the loop without waiting for runs in progress: no run starts after it returns.
    StopSignal Stop();

  private:
    struct Entry {
        EntryID id;
        std::shared_ptr<Schedule> schedule;
        Job job;
        TimePoint next{};
    };

    void Loop();
    void Launch(const Job& job);

    const std::vector<JobWrapper> chain_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<StopSignal::Runs> runs_;

    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<Entry> entries_;  // guarded by mu_
    EntryID last_id_ = 0;         // guarded by mu_
    bool running_ = false;        // guarded by mu_
    std::thread loop_;            // guarded by mu_
};

// Makes and starts the process's scheduler: six-field expressions and descriptors,
// every job wrapped in SkipIfStillRunning. Its clean-up stops the scheduler without
// waiting for runs in progress, which finish on their own. Its error is always empty.
Opened<Cron> InitCron();

}  // namespace service::cron
