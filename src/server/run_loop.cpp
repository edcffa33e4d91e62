#include "server/run_loop.hpp"

#include <memory>

#include "cli/console.hpp"
#include "coordinator/client.hpp"
#include "heartbeat/reconciliation.hpp"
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

constexpr unsigned kCoordinatorTimeoutSeconds = 15;

std::string listening_line(const std::vector<ListenSocket>& sockets, const fs::path& data_dir) {
    std::string addresses;
    for (const ListenSocket& socket : sockets) {
        if (!addresses.empty()) addresses += ", ";
        addresses += socket.address;
    }
    return "Listening on " + addresses + " · " + data_dir.string();
}

// Signs the node out and stops it after the coordinator revoked its session.
void end_session(const fs::path& config_file, NodeState& state) {
    auto saved = state.config.write([&](Config& config) {
        config.token.reset();
        config.user.reset();
        config.node_id.reset();
        return save_config(config_file, config);
    });
    if (saved && !*saved)
        console::warning("Could not persist the signed-out state: " + saved->error());
    state.stop = true;
    console::warning(
        "The Ostrel session was revoked. Vesk stopped; run 'ostrel-vesk login' to sign in again.");
}

}  // namespace

Status run_node(const fs::path& config_file, Config config, std::uint16_t port) {
    normalize_identity(config);
    config.port = port;
    if (auto ready = validate_config(config); !ready) return ready;

    if (auto created = create_directory_tree(config.data_dir); !created)
        return fail(created.error().message());
    if (auto written = write_pid_file(pid_file_path()); !written) return written;

    auto stores = open_stores(config.data_dir, config.public_quota_bytes, config.private_quota_bytes);
    if (!stores) return fail(stores.error().message());
    auto client = coordinator_client(kCoordinatorTimeoutSeconds);
    if (!client) return fail(std::move(client.error()));
    Reconciliation reconciliation = load_reconciliation(config.data_dir);
    const fs::path data_dir = config.data_dir;
    auto state = std::make_shared<NodeState>(std::move(config), std::move(*stores), std::move(*client),
                                             std::move(reconciliation));

    auto sockets = bind_listen_sockets(port);
    if (!sockets) return fail(std::move(sockets.error()));
    console::success(listening_line(*sockets, data_dir));

    auto watch = SessionWatch::start(std::shared_ptr<const Guarded<Config>>(state, &state->config),
                                     [config_file, state] { end_session(config_file, *state); });
    if (!watch) return fail("session watcher thread could not start");

    std::vector<UniqueFd> listeners;
    for (ListenSocket& socket : *sockets) listeners.push_back(std::move(socket.fd));
    ServerContext context{
        std::shared_ptr<std::atomic<bool>>(state, &state->stop),
        std::shared_ptr<std::atomic<std::size_t>>(state, &state->active_connections),
        [state](Request& request) { return route_request(request, *state); },
    };
    Status served = serve(std::move(listeners), std::move(context));
    if (state->stop.load()) console::warning("Vesk stopped because its Ostrel session was revoked.");
    return served;
}

}  // namespace vesk
