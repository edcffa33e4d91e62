#pragma once

#include <string_view>

#include "server/handlers/route_context.hpp"

namespace vesk {

// The feed routes. The router has already applied the policy and write-right gates and checked
// the form of the post id.
Status handle_post_list(RouteContext& context, Area area);
Status handle_post_create(RouteContext& context, Area area);
Status handle_post_delete(RouteContext& context, Area area, std::string_view post_id);
// GET /v1/zuno/state: post count and state hash of both areas.
Status handle_feed_state(RouteContext& context);

}  // namespace vesk
