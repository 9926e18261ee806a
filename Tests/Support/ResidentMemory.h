#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace kl::test {

// The resident memory of this process in kB; -1 when it cannot be read.
inline long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

} // namespace kl::test
