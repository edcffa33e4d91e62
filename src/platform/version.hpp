#pragma once

#include <string_view>

namespace vesk {

inline constexpr std::string_view kVersion = "0.2.6";

}  // namespace vesk
