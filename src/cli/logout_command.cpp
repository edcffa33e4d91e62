/*
 * Signs out in the configuration file and leaves stored payloads alone. A missing configuration is
 * not an error: the command still succeeds, with a different message.
 */
#include "cli/commands.hpp"
#include "config/config_file.hpp"
#include "config/paths.hpp"
#include "platform/log.hpp"

namespace vesk {

Status logout_command(const Arguments&) {
    auto path = config_path();
    if (!path) return fail(std::move(path.error()));
    // Set inside the callback, where the record is seen, and read only after the update has
    // succeeded.
    bool found = false;
    auto updated = update_config_file(*path, [&](std::optional<Config>& file) {
        found = file.has_value();
        if (file) sign_out(*file);
        return Status{};
    });
    if (!updated) return updated;
    log::success(found ? "Local Vesk session removed. Stored payloads were kept."
                       : "No local Vesk session was found.");
    return {};
}

}  // namespace vesk
