/*
 * Finds and loads the configuration for commands. `load_command_config` treats an absent record as
 * a normal result with an empty `config`, while `require_config` builds on it and turns that case
 * into the caller's error message.
 */
#include "cli/command_config.hpp"

#include "config/paths.hpp"

namespace vesk {

Result<CommandConfig> load_command_config() {
    auto path = config_path();
    if (!path) return fail(std::move(path.error()));
    auto loaded = load_config(*path);
    if (!loaded) return fail(std::move(loaded.error()));
    CommandConfig result{*path, std::nullopt};
    // Any other alternative of the loaded variant leaves `config` empty without an error.
    if (auto* config = std::get_if<Config>(&*loaded)) result.config = std::move(*config);
    return result;
}

Result<std::pair<std::filesystem::path, Config>> require_config(std::string_view missing_message) {
    auto loaded = load_command_config();
    if (!loaded) return fail(std::move(loaded.error()));
    if (!loaded->config) return fail(std::string(missing_message));
    return std::pair{std::move(loaded->path), std::move(*loaded->config)};
}

}  // namespace vesk
