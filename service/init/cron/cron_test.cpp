#include "service/init/cron/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "testing/support/zone.h"

namespace service::cron {
namespace {

using namespace std::chrono_literals;

using testsupport::Zone;

// "2024-01-15 10:20:30.500 +0800" (fraction optional) to a moment.
TimePoint At(const std::string& text) {
    std::tm tm{};
    int millis = 0, offset = 0;
    char sign = '+';
    int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d %c%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &millis, &sign, &offset);
    if (n != 9) {
        millis = 0;
        n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %c%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &sign, &offset);
        EXPECT_EQ(n, 8) << text;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    int offset_seconds = (offset / 100 * 3600 + offset % 100 * 60) * (sign == '-' ? -1 : 1);
    return std::chrono::system_clock::from_time_t(timegm(&tm) - offset_seconds) + std::chrono::milliseconds(millis);
}

// A moment in local time with its offset, or "none".
std::string Show(TimePoint t) {
    if (t == TimePoint{}) return "none";
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
    return buf;
}

TEST(Schedule, NextActivation) {
    struct Case {
        const char* zone;
        const char* spec;
        const char* from;
        const char* next;
    };
    const Case cases[] = {
        {"Asia/Shanghai", "*/15 * * * * *", "2024-01-15 10:20:31 +0800", "2024-01-15 10:20:45 +0800"},
        {"Asia/Shanghai", "5/20 * * * * *", "2024-01-15 10:20:50 +0800", "2024-01-15 10:21:05 +0800"},
        {"Asia/Shanghai", "0 0 0 1 1 *", "2024-03-05 12:00:00 +0800", "2025-01-01 00:00:00 +0800"},
        {"Asia/Shanghai", "0 30 9 * * MON-FRI", "2024-01-13 10:00:00 +0800", "2024-01-15 09:30:00 +0800"},
        {"Asia/Shanghai", "0 0 12 ? JAN,jul *", "2024-02-01 00:00:00 +0800", "2024-07-01 12:00:00 +0800"},
        {"Asia/Shanghai", "0 0 8-18/5 * * *", "2024-01-15 13:00:00 +0800", "2024-01-15 18:00:00 +0800"},
        // Both day fields restricted: either may match (the 5th is a Friday).
        {"Asia/Shanghai", "0 0 0 13 * FRI", "2024-01-01 00:00:00 +0800", "2024-01-05 00:00:00 +0800"},
        {"Asia/Shanghai", "0 0 0 29 2 *", "2024-03-01 00:00:00 +0800", "2028-02-29 00:00:00 +0800"},
        {"Asia/Shanghai", "0 0 0 31 2 *", "2024-01-01 00:00:00 +0800", "none"},
        // Strictly after the given moment, also when it is itself an activation.
        {"Asia/Shanghai", "0 0 0 * * *", "2024-01-15 00:00:00 +0800", "2024-01-16 00:00:00 +0800"},
        {"Asia/Shanghai", "@hourly", "2024-01-15 10:20:30 +0800", "2024-01-15 11:00:00 +0800"},
        {"Asia/Shanghai", "@daily", "2024-01-15 10:20:30 +0800", "2024-01-16 00:00:00 +0800"},
        {"Asia/Shanghai", "@midnight", "2024-01-15 10:20:30 +0800", "2024-01-16 00:00:00 +0800"},
        {"Asia/Shanghai", "@weekly", "2024-01-15 10:20:30 +0800", "2024-01-21 00:00:00 +0800"},
        {"Asia/Shanghai", "@monthly", "2024-01-15 10:20:30 +0800", "2024-02-01 00:00:00 +0800"},
        {"Asia/Shanghai", "@yearly", "2024-01-15 10:20:30 +0800", "2025-01-01 00:00:00 +0800"},
        {"Asia/Shanghai", "@annually", "2024-01-15 10:20:30 +0800", "2025-01-01 00:00:00 +0800"},
        {"Asia/Shanghai", "@every 1h30m", "2024-01-15 10:20:30.500 +0800", "2024-01-15 11:50:30 +0800"},
        {"Asia/Shanghai", "@every 500ms", "2024-01-15 10:20:30.500 +0800", "2024-01-15 10:20:31 +0800"},
        {"Asia/Shanghai", "@every 1.5s", "2024-01-15 10:20:30 +0800", "2024-01-15 10:20:31 +0800"},
        // A valid interval that ends past the clock's last time (2262) never comes due.
        {"Asia/Shanghai", "@every 2500000h", "2024-01-15 10:20:30 +0800", "none"},
        {"Asia/Shanghai", "@every 2000000h", "2024-01-15 10:20:30 +0800", "2252-03-13 18:20:30 +0800"},
        // The skipped hour of spring is not made up for; the repeated hour of autumn runs twice.
        {"America/New_York", "0 30 2 * * *", "2024-03-09 12:00:00 -0500", "2024-03-11 02:30:00 -0400"},
        {"America/New_York", "0 0 * * * *", "2024-11-03 00:30:00 -0400", "2024-11-03 01:00:00 -0400"},
        {"America/New_York", "0 0 * * * *", "2024-11-03 01:30:00 -0400", "2024-11-03 01:00:00 -0500"},
        {"America/New_York", "0 0 0 * * *", "2024-03-09 12:00:00 -0500", "2024-03-10 00:00:00 -0500"},
    };
    for (const Case& c : cases) {
        Zone zone(c.zone);
        auto schedule = Parse(c.spec);
        ASSERT_FALSE(schedule.err) << c.spec << ": " << schedule.err.Text();
        EXPECT_EQ(Show(schedule.value->Next(At(c.from))), c.next) << c.spec << " after " << c.from;
    }
}

TEST(Schedule, RefusedExpressions) {
    EXPECT_EQ(Parse("* * * * *").err.Text(), "expected exactly 6 fields, found 5: * * * * *");
    const char* refused[] = {
        "",
        "0 0 0 1 1 * *",
        "60 * * * * *",
        "* * 24 * * *",
        "0 0 0 0 * *",
        "* * * * 13 *",
        "* * * * * 7",
        "*/0 * * * * *",
        "5-1 * * * * *",
        "1-2-3 * * * * *",
        "1/2/3 * * * * *",
        "a * * * * *",
        "* * * * FOO *",
        "*-5 * * * * *",
        "-1 * * * * *",
        "@every",
        "@every 5",
        "@every x",
        "@every 1d",
        "@every 2562048h",  // more nanoseconds than a signed 64-bit count holds
        "@every 9223372036854775808ns",
        "@every "
        "1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "s",
        "@reboot",
    };
    for (const char* spec : refused) EXPECT_TRUE(Parse(spec).err) << "accepted: \"" << spec << "\"";
}

// A clock that moves only when told; it lets a test wait until the loop sleeps again.
class FakeClock : public Clock {
  public:
    explicit FakeClock(TimePoint start) : now_(start) {}

    TimePoint Now() override {
        std::lock_guard lock(mu_);
        return now_;
    }

    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   std::optional<TimePoint> deadline) override {
        {
            std::lock_guard guard(mu_);
            if (deadline && now_ >= *deadline) return;
            sleeper_ = Sleeper{lock.mutex(), &cv, deadline};
            changed_.notify_all();
        }
        cv.wait(lock);
        std::lock_guard guard(mu_);
        sleeper_.reset();
    }

    // Waits until the loop sleeps towards a deadline later than now, then moves the clock by d
    // and wakes the loop.
    void Advance(std::chrono::seconds d) {
        Sleeper sleeper = AwaitSleeper();
        {
            std::lock_guard guard(mu_);
            now_ += d;
        }
        std::lock_guard wake(*sleeper.mu);  // the loop is inside its wait once this is held
        sleeper.cv->notify_all();
    }

    bool Sleeping() {
        std::lock_guard guard(mu_);
        return sleeper_.has_value();
    }

  private:
    struct Sleeper {
        std::mutex* mu;
        std::condition_variable* cv;
        std::optional<TimePoint> deadline;
    };

    Sleeper AwaitSleeper() {
        std::unique_lock guard(mu_);
        changed_.wait(guard, [this] { return sleeper_ && (!sleeper_->deadline || *sleeper_->deadline > now_); });
        return *sleeper_;
    }

    std::mutex mu_;
    std::condition_variable changed_;
    TimePoint now_;                   // guarded by mu_
    std::optional<Sleeper> sleeper_;  // guarded by mu_
};

// A job that counts its calls and runs and holds each run until released.
class HeldJob {
  public:
    Job Body() {
        return [this] {
            std::unique_lock lock(mu_);
            ++runs_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_ >= runs_; });
        };
    }
    // Put outside the other wrappers: counts calls that have returned, skipped or not.
    JobWrapper Counter() {
        return [this](Job job) -> Job {
            return [this, job] {
                job();
                std::lock_guard lock(mu_);
                ++returned_;
                changed_.notify_all();
            };
        };
    }
    void AwaitRuns(int n) {
        Await([&] { return runs_ == n; });
    }
    void AwaitReturned(int n) {
        Await([&] { return returned_ == n; });
    }
    void ReleaseOne() {
        std::lock_guard lock(mu_);
        ++released_;
        changed_.notify_all();
    }
    int Runs() {
        std::lock_guard lock(mu_);
        return runs_;
    }

  private:
    template <class P>
    void Await(P done) {
        std::unique_lock lock(mu_);
        if (!changed_.wait_for(lock, 5s, done)) {
            ADD_FAILURE() << "the job did not get there in time";
            released_ = 1 << 20;  // let every held run end so the test can finish
            changed_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable changed_;
    int runs_ = 0, returned_ = 0, released_ = 0;  // guarded by mu_
};

TEST(Cron, SkipsRunsThatComeDueWhileThePreviousOneIsGoing) {
    auto clock = std::make_shared<FakeClock>(At("2024-01-15 10:00:00 +0000"));
    HeldJob job;
    Cron cron({job.Counter(), SkipIfStillRunning()}, clock);
    ASSERT_FALSE(cron.AddFunc("* * * * * *", job.Body()).err);
    cron.Start();

    clock->Advance(1s);
    job.AwaitRuns(1);
    // Two due times pass while the first run is held: both are skipped.
    clock->Advance(1s);
    job.AwaitReturned(1);
    clock->Advance(1s);
    job.AwaitReturned(2);
    EXPECT_EQ(job.Runs(), 1);

    job.ReleaseOne();
    job.AwaitReturned(3);
    clock->Advance(1s);
    job.AwaitRuns(2);
    job.ReleaseOne();
    job.AwaitReturned(4);
    cron.Stop().Wait();
}

TEST(Cron, StopReturnsWhileARunGoesOn) {
    auto clock = std::make_shared<FakeClock>(At("2024-01-15 10:00:00 +0000"));
    HeldJob job;
    Cron cron({SkipIfStillRunning()}, clock);
    cron.AddJob(Parse("@every 5s").value, job.Body());
    cron.Start();
    clock->Advance(5s);
    job.AwaitRuns(1);

    StopSignal stopped = cron.Stop();
    EXPECT_FALSE(stopped.Fired());
    EXPECT_FALSE(clock->Sleeping());  // the loop has ended: nothing more is started

    job.ReleaseOne();
    stopped.Wait();
    EXPECT_TRUE(stopped.Fired());
    EXPECT_EQ(job.Runs(), 1);
}

TEST(InitCron, RunsJobsOnTheWallClockUntilCleanedUp) {
    auto [cron, cleanup, err] = InitCron();
    ASSERT_FALSE(err);
    ASSERT_TRUE(cron);
    EXPECT_TRUE(cron->AddFunc("*/5 * * * *", [] {}).err);

    std::mutex mu;
    std::condition_variable ran;
    int runs = 0;
    ASSERT_FALSE(cron->AddFunc("* * * * * *",
                               [&] {
                                   std::lock_guard lock(mu);
                                   ++runs;
                                   ran.notify_all();
                               })
                     .err);
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(ran.wait_for(lock, 3s, [&] { return runs > 0; }));
    }
    cleanup();
    cron->Stop().Wait();  // a second stop is harmless; wait so no run outlives the test's locals
}

}  // namespace
}  // namespace service::cron
