/*
 * Implements `Clock` with the system's clocks: wall time clamped to 0 and 2^63-1, and a steady
 * time for intervals. The one instance holds no state.
 */
#include "platform/clock.hpp"

#include <limits>

#include <time.h>

namespace vesk {

namespace {

class SystemClock final : public Clock {
  public:
    std::int64_t now_millis() const override {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec < 0) return 0;
        std::int64_t millis = 0;
        // The builtins return true on overflow, so a huge `tv_sec` saturates here instead of
        // running into signed overflow, which is undefined.
        if (__builtin_mul_overflow(static_cast<std::int64_t>(now.tv_sec), std::int64_t{1000},
                                   &millis) ||
            __builtin_add_overflow(millis, static_cast<std::int64_t>(now.tv_nsec / 1'000'000),
                                   &millis))
            return std::numeric_limits<std::int64_t>::max();
        return millis;
    }

    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::now();
    }
};

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace vesk
