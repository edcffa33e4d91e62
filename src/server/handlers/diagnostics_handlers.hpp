#pragma once

#include <string_view>

#include "server/handlers/route_context.hpp"

namespace vesk {

// POST /v1/diagnostics/<name>: the owner's measurements of this node (quick-test, disk, memory,
// battery, network, latency). Anyone else gets 403, even for a name that does not exist; an
// unknown name gets 404. A measurement that fails gets no answer.
Status handle_diagnostics(RouteContext& context, std::string_view name);

}  // namespace vesk
