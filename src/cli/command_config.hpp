#pragma once

#include <filesystem>
#include <optional>

#include "config/config.hpp"

namespace vesk {

// The configuration as a command sees it: where it lives, and the record when the file exists.
struct CommandConfig {
    std::filesystem::path path;
    std::optional<Config> config;
};

Result<CommandConfig> load_command_config();

// As above, but an absent file fails with `missing_message`.
Result<std::pair<std::filesystem::path, Config>> require_config(std::string_view missing_message);

}  // namespace vesk
