#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vesk {

// "1023 B", "1.5 KiB", ... "2048.0 TiB".
std::string format_size(std::uint64_t bytes);

// "10GiB", "500 mb", "1.5 g", "2048" into bytes, saturating at the 64-bit maximum.
Result<std::uint64_t> parse_storage_size(std::string_view text);

}  // namespace vesk
