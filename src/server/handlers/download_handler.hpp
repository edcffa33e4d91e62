#pragma once

#include <string_view>

#include "server/handlers/route_context.hpp"

namespace vesk {

// Sends a completed upload, whole or one byte range; HEAD gets the headers only. The router has
// already checked the policy, the move grant and the form of the id.
Status handle_download(RouteContext& context, Area area, std::string_view file_id);

}  // namespace vesk
