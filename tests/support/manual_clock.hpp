#pragma once

// A clock that stands still until the test moves it.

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

}  // namespace vesk::testing
