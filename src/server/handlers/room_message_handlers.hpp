#pragma once

#include <string_view>

#include "coordinator/records.hpp"
#include "server/handlers/route_context.hpp"

namespace vesk {

// The messages of the room `room` names, in the store it names. The router has already matched
// the grant against the path, so its space and room ids are the path's segments.
Status handle_message_list(RouteContext& context, const RoomGrant& room);
Status handle_message_post(RouteContext& context, const RoomGrant& room);
Status handle_message_delete(RouteContext& context, const RoomGrant& room,
                             std::string_view message_id);

}  // namespace vesk
