#pragma once

// What the kernel says of this process's memory.

#include <cstdlib>
#include <fstream>
#include <string>

namespace kl::bench {

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
inline long statusKilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

} // namespace kl::bench
