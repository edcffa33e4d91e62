#pragma once

#include <cstdint>

namespace vesk {

// The outcome of the disk quick test: when it finished and how fast the test file went.
struct DiskTestResult {
    std::uint64_t completed_at = 0;  // Unix time, whole seconds
    std::uint64_t read_bps = 0;      // bytes per second
    std::uint64_t write_bps = 0;     // bytes per second
    bool operator==(const DiskTestResult&) const = default;
};

}  // namespace vesk
