#pragma once

// Browsers let pages from other origins call the node only when every answer carries these
// headers; the policy is fixed and ignores the request's Origin.

#include <array>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "server/response_stream.hpp"

namespace vesk {

using CrossOriginHeaders = std::array<std::pair<std::string_view, std::string_view>, 6>;

// In the order they are written, after the content length and before "Connection".
const CrossOriginHeaders& cross_origin_headers();

// The answer to any OPTIONS request: 204 with the tus discovery headers and no body.
Status respond_preflight(ResponseStream& stream);

}  // namespace vesk
