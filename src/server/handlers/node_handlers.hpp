#pragma once

#include "server/handlers/route_context.hpp"

namespace vesk {

// GET /v1/status: port, quotas and usage of both areas, and the number of uploads.
Status handle_status(RouteContext& context);

// DELETE /v1/storage and DELETE /v1/spaces/private/storage: removes everything stored in both
// areas, or in the private one, and answers with what was deleted.
Status handle_clear_storage(RouteContext& context, bool private_only);

}  // namespace vesk
