/*
 * Reads figures from /proc status files and resets the peak through clear_refs.
 */
#include "testing/support/memory.h"

#include <fstream>

namespace testsupport {

size_t StatusBytes(const std::string& key, const std::string& process) {
    std::ifstream in("/proc/" + process + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // "VmHWM:   2048 kB" gives 2048 * 1024; a missing key gives 0.
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    }
    return 0;
}

bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

}  // namespace testsupport
