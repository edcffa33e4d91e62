#include "config/node_settings.hpp"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Sets one variable for the test's duration.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedVariable() { ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
};

TEST(NodeSettings, ProductionValuesWhenNothingIsSet) {
    auto settings = node_settings_from_environment();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->heartbeat_backoff_start, 10s);
    EXPECT_EQ(settings->heartbeat_backoff_cap, 300s);
    EXPECT_EQ(settings->heartbeat_reply_floor, 30s);
    EXPECT_EQ(settings->heartbeat_reply_cap, 300s);
    EXPECT_EQ(settings->heartbeat_quick_follow_up, 1s);
    EXPECT_EQ(settings->cleanup_period, 6h);
    EXPECT_EQ(settings->coordinator_time_limit, 15s);
    EXPECT_EQ(settings->accept_poll_interval, 50ms);
    EXPECT_EQ(settings->receive_timeout, 30s);
    EXPECT_EQ(settings->voice_peer_expiry, 2min);
}

TEST(NodeSettings, AnOverrideChangesOnlyItsOwnSetting) {
    ScopedVariable cleanup("OSTREL_VESK_TEST_CLEANUP_PERIOD_MS", "250");
    ScopedVariable limit("OSTREL_VESK_TEST_COORDINATOR_TIME_LIMIT_MS", "1500");
    auto settings = node_settings_from_environment();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->cleanup_period, 250ms);
    EXPECT_EQ(settings->coordinator_time_limit, 1500ms);
    EXPECT_EQ(settings->heartbeat_backoff_cap, 300s);
}

TEST(NodeSettings, AMalformedOverrideIsRefusedByName) {
    for (const char* text : {"", "0", "-5", "+5", " 5", "5 ", "5ms", "1.5", "99999999999"}) {
        ScopedVariable poll("OSTREL_VESK_TEST_ACCEPT_POLL_INTERVAL_MS", text);
        auto settings = node_settings_from_environment();
        ASSERT_FALSE(settings.has_value()) << '"' << text << '"';
        EXPECT_EQ(settings.error(),
                  "OSTREL_VESK_TEST_ACCEPT_POLL_INTERVAL_MS must be a positive whole number of "
                  "milliseconds.");
    }
}

}  // namespace
}  // namespace vesk
