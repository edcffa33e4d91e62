#include "state/end_session.hpp"

#include <optional>
#include <string>
#include <utility>

#include "config/config_file.hpp"
#include "platform/log.hpp"
#include "state/node_state.hpp"

namespace vesk {

void end_session(const std::filesystem::path& config_path, NodeState& state) {
    std::optional<std::string> ended;
    (void)state.config.write([&](Config& config) {
        ended = config.token;
        sign_out(config);
    });
    // A `logout` or a new `login` since the node started made the file another session's (or
    // none's): only the session that ended is cleared there.
    if (ended) {
        auto saved = update_config_file(config_path, [&](std::optional<Config>& file) {
            if (file && file->token == ended) sign_out(*file);
            return Status{};
        });
        if (!saved) log::warning("Could not persist the signed-out state: " + saved.error());
    }
    // Said before the stop is requested: once it is, the run loop may print its own last line.
    log::warning(
        "The Ostrel session was revoked. Vesk stopped; run 'ostrel-vesk login' to sign in again.");
    state.stop.request_stop();
}

}  // namespace vesk
