#pragma once

#include <string_view>

#include "server/handlers/route_context.hpp"

namespace vesk {

// The storage-item routes. The router has already applied the transfer-direction gates.
Status handle_list_storage_items(RouteContext& context, Area area);
Status handle_delete_storage_item(RouteContext& context, Area area, std::string_view kind,
                                  std::string_view key);

}  // namespace vesk
