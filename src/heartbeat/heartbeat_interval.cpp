/*
 * Works out the next heartbeat sleep from the settings and the last cycle alone, holding no state:
 * the caller passes the previous interval back in after a failure.
 */
#include "heartbeat/heartbeat_interval.hpp"

#include <algorithm>

namespace vesk {

using std::chrono::milliseconds;

namespace {

milliseconds requested_interval(std::uint64_t seconds, const NodeSettings& settings) {
    // With a cap of 1500 ms the test below is seconds >= 2, so 1 still becomes 1000 ms.
    const milliseconds cap = settings.heartbeat_reply_cap;
    // Anything at or beyond the cap is the cap; this also keeps the product below from overflowing.
    if (seconds >= static_cast<std::uint64_t>(cap.count()) / 1000 + 1) return cap;
    const milliseconds asked(static_cast<milliseconds::rep>(seconds) * 1000);
    // std::clamp needs its lower bound not above its upper one, hence the max.
    return std::clamp(asked, settings.heartbeat_reply_floor,
                      std::max(cap, settings.heartbeat_reply_floor));
}

}  // namespace

milliseconds initial_interval(const NodeSettings& settings) {
    return settings.heartbeat_backoff_start;
}

milliseconds interval_after_failure(milliseconds previous, const NodeSettings& settings) {
    const milliseconds cap = settings.heartbeat_backoff_cap;
    // Comparing with half the cap first keeps the doubling from overflowing.
    return previous >= cap / 2 ? cap : previous * 2;
}

milliseconds interval_after_reply(const ReplyCycle& cycle, const NodeSettings& settings) {
    const milliseconds requested = requested_interval(cycle.heartbeat_after_seconds, settings);
    // A requested test that failed keeps the reply's interval, even when no latency was known.
    if (cycle.quick_test_requested)
        return cycle.quick_test_succeeded ? settings.heartbeat_quick_follow_up : requested;
    if (!cycle.latency_was_known) return settings.heartbeat_quick_follow_up;
    return requested;
}

}  // namespace vesk
