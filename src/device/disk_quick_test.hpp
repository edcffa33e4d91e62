#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "device/disk_test_result.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace vesk {

inline constexpr std::string_view kDiskTestFileName = ".vesk-benchmark.tmp";
inline constexpr std::size_t kDiskTestBlockSize = 262144;
inline constexpr std::size_t kDiskTestBlockCount = 16;
inline constexpr std::uint64_t kDiskTestBytes = kDiskTestBlockSize * kDiskTestBlockCount;

// Bytes of the test volume per second over `elapsed`; a time of zero counts as one nanosecond.
std::uint64_t disk_test_rate(std::chrono::nanoseconds elapsed);

// Writes 4 MiB into ".vesk-benchmark.tmp" in `data_dir` (created when missing), flushes it to
// stable storage, reads it back and removes it, and reports both rates. Tests run one at a time
// in this process, because they all use the same file name; a failed test removes its file too.
// Times are read from `clock`. Fails with the operating system's description of the first step
// that failed.
Result<DiskTestResult> run_disk_quick_test(const std::filesystem::path& data_dir,
                                           const Clock& clock);

}  // namespace vesk
