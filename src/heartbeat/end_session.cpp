/*
 * Ends a revoked session by clearing the account's fields in the configuration, saving the result
 * and then raising the node's stop signal.
 */
#include "heartbeat/end_session.hpp"

#include "platform/log.hpp"
#include "server/node_state.hpp"

namespace vesk {

void end_session(const std::filesystem::path& config_path, NodeState& state) {
    auto saved = state.config.write([&](Config& config) {
        config.token.reset();
        config.user.reset();
        config.node_id.reset();
        return save_config(config_path, config);
    });
    // A failed save only warns; the stop below is requested either way.
    if (saved && !*saved) log::warning("Could not persist the signed-out state: " + saved->error());
    state.stop.request_stop();
    log::warning(
        "The Ostrel session was revoked. Vesk stopped; run 'ostrel-vesk login' to sign in again.");
}

}  // namespace vesk
