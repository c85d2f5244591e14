// The scheduler's expressions: a schedule that parses must give its next activations.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/init/cron/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace cron = service::cron;
    auto [schedule, err] = cron::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (err) return 0;
    // A fixed moment keeps runs repeatable: 2024-02-29 23:59:59 UTC.
    cron::TimePoint t{std::chrono::seconds(1709251199)};
    for (int i = 0; i < 3 && t != cron::TimePoint{}; ++i) t = schedule->Next(t);
    return 0;
}
