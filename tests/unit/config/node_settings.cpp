/*
 * Checks how node_settings_from_environment() turns environment variables into the waits of a
 * NodeSettings: the built-in values, one override per wait, and the refusal of malformed text. The
 * environment belongs to the whole process, so the tests set variables through a scoped helper
 * that removes them again before the next read. The expected built-in values hold only if the
 * process starts with these variables unset.
 */
#include "config/node_settings.hpp"

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Sets one variable for the test's duration.
class ScopedVariable {
  public:
    // Overwrites an existing value; the destructor then leaves the variable unset and does not put
    // the earlier value back.
    ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedVariable() { ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    // Only the pointer is kept, so the characters must outlive the object: the destructor reads
    // the name again.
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
    EXPECT_EQ(settings->heartbeat_time_limit, 30s);
    EXPECT_EQ(settings->latency_probe_limit, 3s);
    EXPECT_EQ(settings->live_ticket_limit, 30s);
    EXPECT_EQ(settings->websocket_opening_limit, 30s);
    EXPECT_EQ(settings->accept_poll_interval, 50ms);
    EXPECT_EQ(settings->worker_idle_limit, 10s);
    EXPECT_EQ(settings->receive_timeout, 30s);
    EXPECT_EQ(settings->head_deadline, 30s);
    EXPECT_EQ(settings->send_timeout, 30s);
    EXPECT_EQ(settings->linger_time, 2s);
    EXPECT_EQ(settings->voice_peer_expiry, 2min);
}

TEST(NodeSettings, EveryWaitHasItsOwnVariable) {
    // Pairs the middle part of each variable name with a pointer to the member it sets, so one
    // loop can check them all. A new wait is covered only once it has a row here.
    const std::pair<const char*, std::chrono::milliseconds NodeSettings::*> waits[] = {
        {"HEARTBEAT_BACKOFF_START", &NodeSettings::heartbeat_backoff_start},
        {"HEARTBEAT_BACKOFF_CAP", &NodeSettings::heartbeat_backoff_cap},
        {"HEARTBEAT_REPLY_FLOOR", &NodeSettings::heartbeat_reply_floor},
        {"HEARTBEAT_REPLY_CAP", &NodeSettings::heartbeat_reply_cap},
        {"HEARTBEAT_QUICK_FOLLOW_UP", &NodeSettings::heartbeat_quick_follow_up},
        {"CLEANUP_PERIOD", &NodeSettings::cleanup_period},
        {"COORDINATOR_TIME_LIMIT", &NodeSettings::coordinator_time_limit},
        {"HEARTBEAT_TIME_LIMIT", &NodeSettings::heartbeat_time_limit},
        {"LATENCY_PROBE_LIMIT", &NodeSettings::latency_probe_limit},
        {"LIVE_TICKET_LIMIT", &NodeSettings::live_ticket_limit},
        {"WEBSOCKET_OPENING_LIMIT", &NodeSettings::websocket_opening_limit},
        {"ACCEPT_POLL_INTERVAL", &NodeSettings::accept_poll_interval},
        {"WORKER_IDLE_LIMIT", &NodeSettings::worker_idle_limit},
        {"RECEIVE_TIMEOUT", &NodeSettings::receive_timeout},
        {"HEAD_DEADLINE", &NodeSettings::head_deadline},
        {"SEND_TIMEOUT", &NodeSettings::send_timeout},
        {"LINGER_TIME", &NodeSettings::linger_time},
        {"VOICE_PEER_EXPIRY", &NodeSettings::voice_peer_expiry},
    };
    for (const auto& [name, setting] : waits) {
        const std::string variable = "OSTREL_VESK_TEST_" + std::string(name) + "_MS";
        // Declared after the string it points into, so it is destroyed first and the variable is
        // gone before the next round.
        ScopedVariable shortened(variable.c_str(), "7");
        auto settings = node_settings_from_environment();
        ASSERT_TRUE(settings.has_value()) << variable;
        // None of the built-in values is 7 ms, so a match proves that this variable reached this
        // member.
        EXPECT_EQ((*settings).*setting, 7ms) << variable;
    }
}

TEST(NodeSettings, AnOverrideChangesOnlyItsOwnSetting) {
    ScopedVariable cleanup("OSTREL_VESK_TEST_CLEANUP_PERIOD_MS", "250");
    ScopedVariable limit("OSTREL_VESK_TEST_COORDINATOR_TIME_LIMIT_MS", "1500");
    auto settings = node_settings_from_environment();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->cleanup_period, 250ms);
    EXPECT_EQ(settings->coordinator_time_limit, 1500ms);
    // A setting without a variable keeps its built-in value although two others were overridden.
    EXPECT_EQ(settings->heartbeat_backoff_cap, 300s);
}

TEST(NodeSettings, AMalformedOverrideIsRefusedByName) {
    // Empty text is refused, not treated as unset. The last entry is positive and all digits, so
    // it is refused for its size alone.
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
