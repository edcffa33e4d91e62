#pragma once

#include <string_view>

#include "server/handlers/route_context.hpp"

namespace vesk {

// The message envelope routes. The router has already applied the policy and write-right gates
// and checked the form of the envelope id.
Status handle_envelope_create(RouteContext& context, Area area);
Status handle_envelope_fetch(RouteContext& context, Area area, std::string_view envelope_id);
Status handle_envelope_delete(RouteContext& context, Area area, std::string_view envelope_id);

}  // namespace vesk
