#pragma once

#include "server/response_stream.hpp"
#include "storage/error_reply.hpp"

namespace vesk {

// Sends a storage failure as the mapping decided it.
Status send_error_reply(ResponseStream& stream, const ErrorReply& reply);

}  // namespace vesk
