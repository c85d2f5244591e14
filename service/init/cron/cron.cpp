/*
 * A scheduler that runs jobs at the times their schedules give. AddFunc parses a spec, and AddJob
 * wraps the job in the chain and stores an entry under mu_. Start runs one loop thread that sleeps
 * on wake_ until the earliest due time, then launches each due job on its own detached thread and
 * computes its next time. The in-progress count is shared with the run threads and with the
 * StopSignal that Stop returns, so a caller can wait for runs after the loop has ended.
 */
#include "service/init/cron/cron.h"

#include <atomic>
#include <exception>

#include "service/logger/logger.h"

namespace service::cron {

// Counts the runs in progress; shared by the scheduler, its run threads and its stop signals.
struct StopSignal::Runs {
    std::mutex mu;
    std::condition_variable idle;
    int active = 0;  // guarded by mu
};

bool StopSignal::Fired() const {
    std::lock_guard lock(runs_->mu);
    return runs_->active == 0;
}

void StopSignal::Wait() const {
    std::unique_lock lock(runs_->mu);
    // Returns at once when no run is going.
    runs_->idle.wait(lock, [this] { return runs_->active == 0; });
}

namespace {

class WallClock : public Clock {
  public:
    TimePoint Now() override { return std::chrono::system_clock::now(); }
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   std::optional<TimePoint> deadline) override {
        if (deadline) {
            // A wake-up may come early or spuriously; Loop launches only entries already due, so
            // an early wake is harmless.
            cv.wait_until(lock, *deadline);
        } else {
            cv.wait(lock);
        }
    }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
    // One instance for the process, created on first use.
    static const std::shared_ptr<Clock> clock = std::make_shared<WallClock>();
    return clock;
}

JobWrapper SkipIfStillRunning() {
    return [](Job job) -> Job {
        // One flag per wrapped job, so different jobs never block each other.
        auto running = std::make_shared<std::atomic<bool>>(false);
        return [job = std::move(job), running] {
            if (running->exchange(true)) return;  // the previous run is still going
            struct Reset {
                std::atomic<bool>& flag;
                // Clears the flag even when job throws, so the next run is not skipped forever.
                ~Reset() { flag.store(false); }
            } reset{*running};
            job();
        };
    };
}

Cron::Cron(std::vector<JobWrapper> chain, std::shared_ptr<Clock> clock)
    : chain_(std::move(chain)), clock_(std::move(clock)), runs_(std::make_shared<StopSignal::Runs>()) {}

Cron::~Cron() { Stop(); }

Result<EntryID> Cron::AddFunc(std::string_view spec, Job job) {
    auto schedule = Parse(spec);
    // On a parse error no entry is added and the id is 0; ids start at 1.
    if (schedule.err) return {0, schedule.err};
    return {AddJob(std::move(schedule.value), std::move(job)), {}};
}

EntryID Cron::AddJob(std::shared_ptr<Schedule> schedule, Job job) {
    // Applied in reverse so the first wrapper is outermost: chain {A, B} gives A(B(job)).
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) job = (*it)(std::move(job));
    std::lock_guard lock(mu_);
    Entry entry{++last_id_, std::move(schedule), std::move(job)};
    // When stopped, Loop computes the next time on start instead.
    if (running_) entry.next = entry.schedule->Next(clock_->Now());
    entries_.push_back(std::move(entry));
    // Wakes the loop so it recomputes the earliest due time with the new entry.
    wake_.notify_all();
    return last_id_;
}

void Cron::Start() {
    std::lock_guard lock(mu_);
    if (running_) return;
    if (loop_.joinable()) loop_.join();  // a loop that was stopped has ended already
    running_ = true;
    loop_ = std::thread([this] { Loop(); });
}

StopSignal Cron::Stop() {
    std::thread loop;
    {
        std::lock_guard lock(mu_);
        running_ = false;
        wake_.notify_all();
        // Joined outside the lock, because the loop needs mu_ to see running_ and exit.
        loop.swap(loop_);
    }
    // The loop only waits for its next due time, so it ends at once; runs are not joined.
    if (loop.joinable()) {
        if (loop.get_id() == std::this_thread::get_id()) {
            // Stop called from within the loop thread cannot join itself.
            loop.detach();
        } else {
            loop.join();
        }
    }
    return StopSignal(runs_);
}

void Cron::Launch(const Job& job) {
    {
        std::lock_guard lock(runs_->mu);
        // Counted before the thread starts, so a StopSignal taken right after never misses this
        // run.
        ++runs_->active;
    }
    std::thread([job, runs = runs_] {
        try {
            job();
        } catch (const std::exception& e) {
            logger::Errorf("cron: job failed: {}", e.what());
        } catch (...) {
            logger::Errorf("cron: job failed");
        }
        std::lock_guard lock(runs->mu);
        // Only the last run to finish wakes the waiters.
        if (--runs->active == 0) runs->idle.notify_all();
    }).detach();
}

void Cron::Loop() {
    std::unique_lock lock(mu_);
    TimePoint now = clock_->Now();
    for (Entry& e : entries_) e.next = e.schedule->Next(now);

    while (running_) {
        std::optional<TimePoint> earliest;
        for (const Entry& e : entries_) {
            // An entry whose next is the default time point is never waited for or run.
            if (e.next != TimePoint{} && (!earliest || e.next < *earliest)) earliest = e.next;
        }
        // With no due entry, it waits until AddJob or Stop signals.
        clock_->WaitUntil(lock, wake_, earliest);
        if (!running_) break;

        now = clock_->Now();
        for (Entry& e : entries_) {
            if (e.next == TimePoint{} || e.next > now) continue;
            Launch(e.job);
            // Counted from now, so missed times are not replayed: a job due at 10:00 and 10:01,
            // checked at 10:02, runs once.
            e.next = e.schedule->Next(now);
        }
    }
}

Opened<Cron> InitCron() {
    // Overlapping runs of the same job are dropped rather than queued.
    auto cron = std::make_shared<Cron>(std::vector<JobWrapper>{SkipIfStillRunning()});
    cron->Start();
    // The stop signal is not looked at: runs in progress end on their own, and a signal that
    // has fired only says that none was going.
    std::function<void()> cleanup = [cron] { cron->Stop(); };
    return {cron, std::move(cleanup), {}};
}

}  // namespace service::cron
