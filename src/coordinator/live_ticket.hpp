#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vesk {

// Asks the coordinator for the WebSocket URL on which it announces the end of this session.
// Fails with the coordinator's own explanation, "Session watch could not be started." when it
// gives none, or the client's or decoder's description. `abandon`, when given, is asked about once
// a second and ends the request early when it answers true.
Result<std::string> request_live_ticket(std::string_view api_origin,
                                        std::string_view session_token,
                                        std::function<bool()> abandon = {});

}  // namespace vesk
