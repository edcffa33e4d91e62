#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vesk {

// Asks the coordinator for the WebSocket URL on which it announces the end of this session.
// Fails with the coordinator's own explanation, "Session watch could not be started." when it
// gives none, or the client's or decoder's description. The request ends after `time_limit`; a
// stop requested through `stop` ends it at once. Both are failures.
Result<std::string> request_live_ticket(std::string_view api_origin, std::string_view session_token,
                                        std::chrono::milliseconds time_limit,
                                        std::stop_token stop = {});

}  // namespace vesk
