/*
 * Takes a node from its configuration to the end of serving. Settings are checked first; then the
 * data directory, pid file, stores, coordinator client and reconciliation record are set up and
 * gathered into one shared `NodeState`; binding, the session watcher and `serve` come last. The
 * watcher and the server context share ownership of that state, so a session revoked on the
 * watcher's side reaches the server through the stop signal they have in common.
 */
#include "server/run_loop.hpp"

#include <memory>

#include "coordinator/client.hpp"
#include "heartbeat/reconciliation.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "server/listen_sockets.hpp"
#include "server/listener.hpp"
#include "server/node_state.hpp"
#include "server/pid_file.hpp"
#include "server/router.hpp"
#include "session_watch/session_watch.hpp"
#include "storage/file_tree.hpp"

namespace fs = std::filesystem;

namespace vesk {

namespace {

std::string listening_line(const std::vector<ListenSocket>& sockets, const fs::path& data_dir) {
    std::string addresses;
    for (const ListenSocket& socket : sockets) {
        if (!addresses.empty()) addresses += ", ";
        addresses += socket.address;
    }
    return "Listening on " + addresses + " · " + data_dir.string();
}

// Signs the node out and stops it after the coordinator revoked its session.
void end_session(NodeState& state) {
    // Cleared and saved in one callback, so the file gets the configuration that has just lost its
    // identity. A failed save is only logged: the stop below is requested either way.
    auto saved = state.config.write(
        [&](Config& config) {
            config.token.reset();
            config.user.reset();
            config.node_id.reset();
            return save_config(state.config_file, config);
        });
    if (saved && !*saved) log::warning("Could not persist the signed-out state: " + saved->error());
    state.stop.request_stop();
    log::warning(
        "The Ostrel session was revoked. Vesk stopped; run 'ostrel-vesk login' to sign in again.");
}

}  // namespace

Status run_node(const fs::path& config_file, Config config, std::uint16_t port) {
    // Both changes come before validation, so what is checked is what the node will run with,
    // including the caller's `port` in place of the configured one.
    normalize_identity(config);
    config.port = port;
    if (auto ready = validate_config(config); !ready) return ready;
    auto settings = node_settings_from_environment();
    if (!settings) return fail(std::move(settings.error()));

    if (auto created = create_directory_tree(config.data_dir); !created)
        return fail(created.error().message());
    // `kill_background` looks in this file first. `background_start` records its child at the same
    // path.
    if (auto written = write_pid_file(pid_file_path()); !written) return written;

    auto stores = open_stores(config.data_dir, config.public_quota_bytes, config.private_quota_bytes);
    if (!stores) return fail(stores.error().message());
    auto client = coordinator_client(settings->coordinator_time_limit);
    if (!client) return fail(std::move(client.error()));
    Reconciliation reconciliation = load_reconciliation(config.data_dir);
    // Copied because `config` is moved into the state by the next statement, while the listening
    // line still needs the path.
    const fs::path data_dir = config.data_dir;
    auto state = std::make_shared<NodeState>(config_file, *settings, std::move(config), std::move(*stores),
                                             std::move(*client), std::move(reconciliation));

    // Bound before the watcher starts, so a port that cannot be had ends the run without a watcher
    // thread to stop.
    auto sockets = bind_listen_sockets(port);
    if (!sockets) return fail(std::move(sockets.error()));
    log::success(listening_line(*sockets, data_dir));

    // Stopped and waited for when this function returns, wherever it is at that moment.
    auto watch = SessionWatch::start(std::shared_ptr<const Guarded<Config>>(state, &state->config),
                                     [state] { end_session(*state); });
    if (!watch) return fail("session watcher thread could not start");

    // The addresses have been logged by now, so only the descriptors move on.
    std::vector<UniqueFd> listeners;
    for (ListenSocket& socket : *sockets) listeners.push_back(std::move(socket.fd));
    // These pointers aim at single members but share ownership of the whole `NodeState`, so
    // whoever still holds one keeps the stores, client and settings alive too, even after this
    // function has returned.
    ServerContext context{
        std::shared_ptr<StopSignal>(state, &state->stop),
        std::shared_ptr<std::atomic<std::size_t>>(state, &state->active_connections),
        [state](Request& request) { return route_request(request, *state); },
        state->settings.receive_timeout,
        state->settings.accept_poll_interval,
    };
    Status served = serve(std::move(listeners), std::move(context));
    if (served && state->stop.stop_requested()) log::warning("Vesk stopped because its Ostrel session was revoked.");
    return served;
}

}  // namespace vesk
