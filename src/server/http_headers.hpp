#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// Response headers in sending order; names are written exactly as given.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The tus discovery headers every upload answer starts with, in this order.
HeaderList tus_headers();

}  // namespace vesk
