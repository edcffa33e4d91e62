#pragma once

#include <cstdint>
#include <filesystem>

#include "config/config.hpp"

namespace vesk {

// Runs the node in the foreground until it is stopped or its session is revoked.
Status run_node(const std::filesystem::path& config_file, Config config, std::uint16_t port);

}  // namespace vesk
