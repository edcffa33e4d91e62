/*
 * Wraps two macros set at compile time in functions.
 */
#include "config/build_settings.hpp"

namespace vesk {

std::string_view default_api_origin() { return VESK_DEFAULT_API_ORIGIN; }
std::string_view default_update_host() { return VESK_DEFAULT_UPDATE_HOST; }

}  // namespace vesk
