#pragma once

#include "config/config.hpp"
#include "coordinator/grant.hpp"
#include "server/access_control.hpp"
#include "server/http_request.hpp"
#include "state/node_state.hpp"

namespace vesk {

// What every handler receives: the request, the shared node state, the verified caller's grant
// and the router's copy of the configuration for this request.
struct RouteContext {
    Request& request;
    NodeState& state;
    const Grant& grant;
    const Config& config;
};

}  // namespace vesk
