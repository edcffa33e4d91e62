/*
 * Feeds settings and made-up heartbeat outcomes to the functions that choose the next sleep, and
 * compares the returned durations. A run begins with initial_interval, and each failure passes the
 * previous interval back through interval_after_failure, so the caller carries the back-off along.
 * interval_after_reply takes no earlier interval and works from the reply alone. The rules are
 * checked with default settings and again with shortened ones, which shows that the limits come
 * from NodeSettings.
 */
#include "heartbeat/heartbeat_interval.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The default settings; the durations expected below follow from them, so a changed default needs
// changed expectations here.
const NodeSettings kProduction;

TEST(HeartbeatInterval, FailuresDoubleFromTheStartUpToTheCap) {
    milliseconds interval = initial_interval(kProduction);
    std::vector<milliseconds> sleeps;
    for (int i = 0; i < 6; ++i) {
        // The first sleep is already doubled: a 10 s start gives 20, 40, 80 and 160 s, then 320 s
        // is cut to 300 s and stays there.
        interval = interval_after_failure(interval, kProduction);
        sleeps.push_back(interval);
    }
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{20s, 40s, 80s, 160s, 300s, 300s}));
}

TEST(HeartbeatInterval, FailureAfterAReplyDoublesWhatTheReplySet) {
    const milliseconds after_reply = interval_after_reply(
        {.heartbeat_after_seconds = 120, .latency_was_known = true}, kProduction);
    EXPECT_EQ(after_reply, 120s);
    const milliseconds first = interval_after_failure(after_reply, kProduction);
    // Twice the reply's 120 s, not the 20 s of a fresh run. The next doubling would be 480 s and
    // is cut to 300 s.
    EXPECT_EQ(first, 240s);
    EXPECT_EQ(interval_after_failure(first, kProduction), 300s);
}

TEST(HeartbeatInterval, RepliesAreHeldBetweenFloorAndCap) {
    struct Case {
        std::uint64_t seconds;
        milliseconds expected;
    };
    // The values lie on both sides of the limits: 5 rises to 30, 301 drops to 300. The largest
    // count would overflow if it were turned into milliseconds before being limited.
    const std::vector<Case> cases = {
        {0, 30s},    {5, 30s},    {30, 30s},     {120, 120s},
        {300, 300s}, {301, 300s}, {10000, 300s}, {std::numeric_limits<std::uint64_t>::max(), 300s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            interval_after_reply({.heartbeat_after_seconds = c.seconds, .latency_was_known = true},
                                 kProduction),
            c.expected)
            << c.seconds;
}

TEST(HeartbeatInterval, FreshMeasurementsAreReportedAfterTheFollowUp) {
    struct Case {
        ReplyCycle cycle;
        milliseconds expected;
    };
    // A requested quick test decides by its own success; an unknown latency counts as fresh only
    // when no test was requested. Fresh results replace 120 s by 1 s, while a failed test leaves
    // 120 s alone and lifts 5 s to the floor.
    const std::vector<Case> cases = {
        // the first reply of a run: the latency it measured goes out at once
        {{.heartbeat_after_seconds = 120, .latency_was_known = false}, 1s},
        {{.heartbeat_after_seconds = 120,
          .quick_test_requested = true,
          .quick_test_succeeded = true,
          .latency_was_known = true},
         1s},
        // a failed quick test keeps the reply's interval, even when no latency was known before
        {{.heartbeat_after_seconds = 120,
          .quick_test_requested = true,
          .quick_test_succeeded = false,
          .latency_was_known = false},
         120s},
        {{.heartbeat_after_seconds = 5,
          .quick_test_requested = true,
          .quick_test_succeeded = false,
          .latency_was_known = true},
         30s},
    };
    for (const Case& c : cases) EXPECT_EQ(interval_after_reply(c.cycle, kProduction), c.expected);
}

TEST(HeartbeatInterval, ShortenedSettingsKeepTheSameRules) {
    const NodeSettings quick{.heartbeat_backoff_start = 100ms,
                                   .heartbeat_backoff_cap = 250ms,
                                   .heartbeat_reply_floor = 50ms,
                                   .heartbeat_reply_cap = 400ms,
                                   .heartbeat_quick_follow_up = 10ms};
    EXPECT_EQ(interval_after_failure(initial_interval(quick), quick), 200ms);
    // Doubling gives 400 ms, which the back-off cap cuts to 250 ms. The reply cap is a separate
    // setting, so 400 ms is still reached after a reply.
    EXPECT_EQ(interval_after_failure(200ms, quick), 250ms);
    EXPECT_EQ(
        interval_after_reply({.heartbeat_after_seconds = 0, .latency_was_known = true}, quick),
        50ms);
    EXPECT_EQ(
        interval_after_reply({.heartbeat_after_seconds = 30, .latency_was_known = true}, quick),
        400ms);
    // Leaving out latency_was_known counts as a first measurement. The 10 ms follow-up is returned
    // although it lies below the 50 ms reply floor.
    EXPECT_EQ(interval_after_reply({.heartbeat_after_seconds = 30}, quick), 10ms);
}

}  // namespace
}  // namespace vesk
