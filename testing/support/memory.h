#pragma once
// Resident memory figures of this process or a child, for the benchmarks and for the bounds
// tests hold a child to.

#include <cstddef>
#include <string>

namespace testsupport {

// A figure of /proc/<process>/status in bytes ("VmHWM:" the peak, "VmRSS:" the current), of
// this process or of the one with that pid.
size_t StatusBytes(const std::string& key, const std::string& process = "self");
inline size_t PeakRss() { return StatusBytes("VmHWM:"); }
inline size_t PeakRssOf(int pid) { return StatusBytes("VmHWM:", std::to_string(pid)); }
inline size_t CurrentRss() { return StatusBytes("VmRSS:"); }
// Resets the peak to the current figure; false where the system does not allow it.
bool ResetPeak();

}  // namespace testsupport
