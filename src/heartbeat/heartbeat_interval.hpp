#pragma once

// How long the heartbeat sleeps after each cycle. Pure arithmetic, so that every rule can be
// checked without waiting for it.

#include <chrono>
#include <cstdint>

#include "config/node_settings.hpp"

namespace vesk {

// The interval the thread starts with; the first report itself is sent at once.
std::chrono::milliseconds initial_interval(const NodeSettings& settings);

// Twice the previous interval, at most the back-off cap.
std::chrono::milliseconds interval_after_failure(std::chrono::milliseconds previous,
                                                 const NodeSettings& settings);

// What a successful cycle saw, as far as the next sleep depends on it.
struct ReplyCycle {
    std::uint64_t heartbeat_after_seconds = 0;  // as the reply asked
    bool quick_test_requested = false;
    bool quick_test_succeeded = false;
    bool latency_was_known = false;  // before this cycle measured one
};

// A fresh measurement (a requested quick test that succeeded, or the first latency) is reported
// after the short follow-up; otherwise the reply's request, held within the floor and the cap.
std::chrono::milliseconds interval_after_reply(const ReplyCycle& cycle,
                                               const NodeSettings& settings);

}  // namespace vesk
