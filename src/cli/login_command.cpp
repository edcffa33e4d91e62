#include "cli/command_config.hpp"
#include "cli/commands.hpp"
#include "platform/log.hpp"
#include "cli/prompts.hpp"
#include "coordinator/sign_in.hpp"

namespace vesk {

Status login_command(const Arguments& options) {
    auto username = option_value(options, "--username");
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
    Config config = loaded->config ? std::move(*loaded->config) : default_config();

    auto session = sign_in(config.api_origin, *username, *password);
    if (!session) return fail(std::move(session.error()));
    config.token = std::move(session->session_token);
    config.user = std::move(session->user);
    normalize_identity(config);
    if (auto saved = save_config(loaded->path, config); !saved) return saved;
    log::success("Signed in. The session was stored with owner-only permissions.");
    return {};
}

}  // namespace vesk
