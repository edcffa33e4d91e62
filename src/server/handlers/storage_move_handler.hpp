#pragma once

#include <string_view>

#include "server/handlers/route_context.hpp"

namespace vesk {

// One step of moving an item between nodes, for a caller holding a storage-move grant: GET
// exports from the source, PUT receives a file and POST imports any other item on the target,
// DELETE removes the item once it has moved. The node's role comes from its configured node id
// and the grant's source and target; every refusal of the grant or the role is a 403, answered
// before an unknown method's 405.
Status handle_storage_move(RouteContext& context, Area area, std::string_view kind,
                           std::string_view key);

}  // namespace vesk
