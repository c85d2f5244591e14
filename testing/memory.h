#pragma once
// Resident memory figures of this process, for the benchmarks.

#include <cstddef>
#include <string>

namespace testsupport {

// A figure of /proc/self/status in bytes ("VmHWM:" the peak, "VmRSS:" the current).
size_t StatusBytes(const std::string& key);
inline size_t PeakRss() { return StatusBytes("VmHWM:"); }
inline size_t CurrentRss() { return StatusBytes("VmRSS:"); }
// Resets the peak to the current figure; false where the system does not allow it.
bool ResetPeak();

}  // namespace testsupport
