#pragma once

#include <string_view>

namespace vesk {

// Chosen when the program is built (CMake cache variables of the same names).
std::string_view default_api_origin();
std::string_view default_update_host();

}  // namespace vesk
