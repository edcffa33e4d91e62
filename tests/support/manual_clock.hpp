#pragma once

// Clocks that tests drive: one that stands still until the test moves it, one that moves by a
// fixed step at every reading.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.hpp"

namespace vesk::testing {

class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::int64_t now_millis = 1'700'000'000'000) : now_(now_millis) {}

    std::int64_t now_millis() const override { return now_.load(); }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_.load()));
    }

    void set(std::int64_t now_millis) { now_.store(now_millis); }
    void advance(std::chrono::milliseconds by) { now_.fetch_add(by.count()); }

  private:
    std::atomic<std::int64_t> now_;
};

// A wall clock that stands still and a monotonic one that is `step` later at every reading, so
// that code which reads the time twice sees `step` pass between the readings without waiting.
class SteppingClock final : public Clock {
  public:
    SteppingClock(std::int64_t wall_millis, std::chrono::milliseconds step)
        : wall_millis_(wall_millis), step_(step) {}

    std::int64_t now_millis() const override { return wall_millis_; }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(step_ * readings_.fetch_add(1));
    }

  private:
    std::int64_t wall_millis_;
    std::chrono::milliseconds step_;
    mutable std::atomic<int> readings_{0};
};

}  // namespace vesk::testing
