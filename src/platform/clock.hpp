#pragma once

#include <chrono>
#include <cstdint>

namespace vesk {

// Where the node reads the time. Code that judges ages, expiry or intervals takes a Clock, so
// tests can set the time instead of waiting for it.
class Clock {
  public:
    virtual ~Clock() = default;
    // Wall-clock milliseconds since the Unix epoch; 0 before the epoch, saturating at 2^63-1.
    virtual std::int64_t now_millis() const = 0;
    // For measuring elapsed time; never goes back.
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;

    // Whole wall-clock seconds since the Unix epoch.
    std::int64_t now_seconds() const { return now_millis() / 1000; }
};

// The operating system's clocks.
const Clock& system_clock();

}  // namespace vesk
