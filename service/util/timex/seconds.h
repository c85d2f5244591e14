#pragma once
// A count of whole seconds from a configuration as a duration.

#include <chrono>
#include <cstdint>

namespace service::timex {

// seconds as a duration of type D (nanoseconds unless said), clamped to what D holds: a count
// past D's range is D's largest (or smallest) value, never one that wrapped around.
template <class D = std::chrono::nanoseconds>
constexpr D Seconds(int64_t seconds) {
    constexpr int64_t kMost = std::chrono::duration_cast<std::chrono::seconds>(D::max()).count();
    constexpr int64_t kLeast = std::chrono::duration_cast<std::chrono::seconds>(D::min()).count();
    if (seconds > kMost) return D::max();
    if (seconds < kLeast) return D::min();
    return std::chrono::seconds(seconds);
}

}  // namespace service::timex
