#include "cli/command_config.hpp"
#include "cli/commands.hpp"
#include "platform/log.hpp"

namespace vesk {

Status logout_command(const Arguments&) {
    auto loaded = load_command_config();
    if (!loaded) return fail(std::move(loaded.error()));
    if (!loaded->config) {
        log::success("No local Vesk session was found.");
        return {};
    }
    Config& config = *loaded->config;
    config.token.reset();
    config.user.reset();
    config.node_id.reset();
    if (auto saved = save_config(loaded->path, config); !saved) return saved;
    log::success("Local Vesk session removed. Stored payloads were kept.");
    return {};
}

}  // namespace vesk
