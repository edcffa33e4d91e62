#pragma once

#include "server/http_request.hpp"
#include "state/node_state.hpp"

namespace vesk {

// Answers one request: the two open answers, then verification of the caller, then the first
// route that matches. A failure means the request gets no answer and is logged.
Status route_request(Request& request, NodeState& state);

}  // namespace vesk
