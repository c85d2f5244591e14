#pragma once
// Schedules of the cron scheduler and the parser of their expressions. A expression
// has six fields, the second first: second, minute, hour, day of month, month, day of week;
// or it is one of the descriptors @yearly (@annually), @monthly, @weekly, @daily
// (@midnight), @hourly and "@every <duration>". Times are in the process's local zone.
// Schedules are immutable and safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "service/errors/errors.h"

namespace service::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
  public:
    virtual ~Schedule() = default;
    // The first activation strictly after t, at a whole second; TimePoint{} when there is
    // none within five years.
    virtual TimePoint Next(TimePoint t) const = 0;
};

// The fields of a expression as bit sets: bit n set when value n matches. kStar marks a
// field written as "*" or "?", which matters for the day rule.
struct SpecSchedule : Schedule {
    static constexpr uint64_t kStar = uint64_t{1} << 63;
    uint64_t Second = 0, Minute = 0, Hour = 0, Dom = 0, Month = 0, Dow = 0;

    TimePoint Next(TimePoint t) const override;
};

// Runs every Delay (whole seconds, at least one), counted from the last run; no next run
// when that lies beyond the last time the clock can hold.
struct ConstantDelaySchedule : Schedule {
    std::chrono::seconds Delay{1};

    TimePoint Next(TimePoint t) const override;
};

// Reads a six-field expression or a descriptor.
Result<std::shared_ptr<Schedule>> Parse(std::string_view spec);

// Reads a duration such as "1h30m", "90s", "1.5h" or "300ms" (units ns, us, µs, ms, s, m, h).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace service::cron
