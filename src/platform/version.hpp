#pragma once

#include <string_view>

namespace vesk {

// The project version, passed in by the build from CMake's project(VERSION).
inline constexpr std::string_view kVersion = VESK_VERSION;

}  // namespace vesk
