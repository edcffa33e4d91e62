#pragma once

#include <string_view>

#include "coordinator/records.hpp"
#include "server/handlers/route_context.hpp"

namespace vesk {

// One action of the voice relay in the room `room` names; the method is not looked at. The
// router has already matched the grant against the path.
Status handle_voice(RouteContext& context, const RoomGrant& room, std::string_view action);

}  // namespace vesk
