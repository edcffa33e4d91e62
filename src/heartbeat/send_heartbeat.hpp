#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>
#include <variant>

#include "heartbeat/heartbeat_report.hpp"
#include "heartbeat/heartbeat_response.hpp"
#include "platform/result.hpp"

namespace vesk {

// The coordinator answered 401: the session is gone.
struct SessionExpired {
    bool operator==(const SessionExpired&) const = default;
};

using HeartbeatAnswer = std::variant<HeartbeatResponse, SessionExpired>;

// POSTs `report` to the coordinator's heartbeat endpoint with the session token. Fails with the
// client's description when the exchange fails, with "Coordinator returned <status>." for any
// status outside 200-299 other than 401, and with the decoder's message for an invalid reply.
// Takes no lock: the caller measures the stores first and sends without holding anything. The
// exchange ends after `time_limit`; a stop requested through `stop` abandons it at once. Both are
// failures.
Result<HeartbeatAnswer> send_heartbeat(const HeartbeatReport& report, std::string_view api_origin,
                                       std::string_view session_token,
                                       std::chrono::milliseconds time_limit,
                                       std::stop_token stop = {});

}  // namespace vesk
