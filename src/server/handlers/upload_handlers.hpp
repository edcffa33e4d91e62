#pragma once

#include <string_view>

#include "server/handlers/route_context.hpp"

namespace vesk {

// The tus endpoints. The router has already applied the write, append and delete gates.
Status handle_upload_create(RouteContext& context, Area area);
Status handle_upload_offset(RouteContext& context, Area area, std::string_view upload_id);
Status handle_upload_append(RouteContext& context, Area area, std::string_view upload_id);
Status handle_upload_terminate(RouteContext& context, Area area, std::string_view upload_id);

}  // namespace vesk
