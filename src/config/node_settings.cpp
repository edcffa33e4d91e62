/*
 * Builds the node's time limits from their defaults and the process environment. A constant table
 * pairs each variable's name part with the member it sets; one loop walks it, looks each variable
 * up and hands its text to a strict parser. The caller gets either a complete record or the first
 * error.
 */
#include "config/node_settings.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

// The pointer to member lets one loop write any listed setting, provided the member is declared as
// milliseconds.
struct Override {
    std::string_view name;
    std::chrono::milliseconds NodeSettings::*setting;
};

// The array's size follows from its entries. A setting without an entry here keeps its default,
// whatever the environment holds.
constexpr std::array kOverrides{
    Override{"HEARTBEAT_BACKOFF_START", &NodeSettings::heartbeat_backoff_start},
    Override{"HEARTBEAT_BACKOFF_CAP", &NodeSettings::heartbeat_backoff_cap},
    Override{"HEARTBEAT_REPLY_FLOOR", &NodeSettings::heartbeat_reply_floor},
    Override{"HEARTBEAT_REPLY_CAP", &NodeSettings::heartbeat_reply_cap},
    Override{"HEARTBEAT_QUICK_FOLLOW_UP", &NodeSettings::heartbeat_quick_follow_up},
    Override{"CLEANUP_PERIOD", &NodeSettings::cleanup_period},
    Override{"COORDINATOR_TIME_LIMIT", &NodeSettings::coordinator_time_limit},
    Override{"HEARTBEAT_TIME_LIMIT", &NodeSettings::heartbeat_time_limit},
    Override{"LATENCY_PROBE_LIMIT", &NodeSettings::latency_probe_limit},
    Override{"LIVE_TICKET_LIMIT", &NodeSettings::live_ticket_limit},
    Override{"WEBSOCKET_OPENING_LIMIT", &NodeSettings::websocket_opening_limit},
    Override{"ACCEPT_POLL_INTERVAL", &NodeSettings::accept_poll_interval},
    Override{"WORKER_IDLE_LIMIT", &NodeSettings::worker_idle_limit},
    Override{"RECEIVE_TIMEOUT", &NodeSettings::receive_timeout},
    Override{"HEAD_DEADLINE", &NodeSettings::head_deadline},
    Override{"SEND_TIMEOUT", &NodeSettings::send_timeout},
    Override{"LINGER_TIME", &NodeSettings::linger_time},
    Override{"VOICE_PEER_EXPIRY", &NodeSettings::voice_peer_expiry},
    Override{"LONG_LOCK_HOLD", &NodeSettings::long_lock_hold},
};

// Digits only: no sign, no spaces, no unit; zero would turn a wait into a busy loop.
Result<std::chrono::milliseconds> parse_millis(const std::string& variable, std::string_view text) {
    // Looks at the first character only, so "+5" and " 5" are refused whatever the number parser
    // accepts.
    const bool digits_only = !text.empty() && text.front() >= '0' && text.front() <= '9';
    const auto value = parse_unsigned<std::uint32_t>(text);
    if (!digits_only || !value || *value == 0)
        return fail(variable + " must be a positive whole number of milliseconds.");
    return std::chrono::milliseconds(*value);
}

}  // namespace

Result<NodeSettings> node_settings_from_environment() {
    NodeSettings settings;
    for (const Override& entry : kOverrides) {
        // For example, HEAD_DEADLINE is read from OSTREL_VESK_TEST_HEAD_DEADLINE_MS.
        const std::string variable = "OSTREL_VESK_TEST_" + std::string(entry.name) + "_MS";
        const auto text = environment(variable.c_str());
        if (!text) continue;
        auto value = parse_millis(variable, *text);
        // The first bad value in table order ends the loop, and the overrides already applied are
        // dropped with the local record.
        if (!value) return fail(std::move(value.error()));
        settings.*entry.setting = *value;
    }
    return settings;
}

}  // namespace vesk
