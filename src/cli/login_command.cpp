/*
 * Signs in and stores the session in the configuration file. Credentials come from the options or,
 * failing that, from prompts; sign-in comes before the file update, so a refused sign-in leaves
 * the saved session as it was.
 */
#include "cli/command_config.hpp"
#include "cli/commands.hpp"
#include "cli/prompts.hpp"
#include "config/build_settings.hpp"
#include "config/config_file.hpp"
#include "coordinator/sign_in.hpp"
#include "platform/log.hpp"

namespace vesk {

Status login_command(const Arguments& options) {
    auto username = option_value(options, "--username");
    // Only a missing option leads to a prompt; an empty value given on the command line is used as
    // it is.
    if (!username) {
        auto asked = prompt_line("Username: ");
        if (!asked) return fail(std::move(asked.error()));
        username = std::move(*asked);
    }
    auto password = option_value(options, "--password");
    if (!password) {
        auto asked = prompt_password("Password: ");
        if (!asked) return fail(std::move(asked.error()));
        password = std::move(*asked);
    }

    auto loaded = load_command_config();
    if (!loaded) return fail(std::move(loaded.error()));
    // An existing configuration keeps its own origin; the built-in default serves only a first
    // login.
    const std::string api_origin =
        loaded->config ? loaded->config->api_origin : std::string(default_api_origin());

    auto session = sign_in(api_origin, *username, *password);
    if (!session) return fail(std::move(session.error()));
    // Changes the record handed to the callback, not the copy loaded before sign-in. Only a
    // missing record starts from defaults, so an existing one keeps its other settings, such as
    // port and quotas.
    auto saved = update_config_file(loaded->path, [&](std::optional<Config>& file) {
        if (!file) file = default_config();
        file->token = session->session_token;
        file->user = session->user;
        normalize_identity(*file);
        return Status{};
    });
    if (!saved) return saved;
    log::success("Signed in. The session was stored with owner-only permissions.");
    return {};
}

}  // namespace vesk
