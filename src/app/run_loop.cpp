#include "app/run_loop.hpp"

#include <chrono>
#include <cstdio>
#include <memory>

#include "coordinator/client.hpp"
#include "heartbeat/cleanup.hpp"
#include "heartbeat/heartbeat_thread.hpp"
#include "platform/allocator.hpp"
#include "platform/log.hpp"
#include "platform/named_thread.hpp"
#include "platform/os_error.hpp"
#include "platform/pid_file.hpp"
#include "platform/private_directory.hpp"
#include "server/listen_sockets.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"
#include "session_watch/session_watch.hpp"
#include "state/end_session.hpp"
#include "state/node_state.hpp"
#include "state/reconciliation.hpp"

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

// Said after the lock is released, on the thread that held it.
void report_long_store_hold(std::chrono::nanoseconds held) {
    char milliseconds[32];
    std::snprintf(milliseconds, sizeof milliseconds, "%.1f",
                  std::chrono::duration<double, std::milli>(held).count());
    log::warning("A change to the stores by the " + std::string(NamedThread::current_name()) +
                 " thread held the node state lock for " + milliseconds + " ms.");
}

// Stored payloads are for the clients that stored them: the data directory is created private,
// and one that other accounts could read is made private, with a warning.
Status prepare_data_directory(const fs::path& data_dir) {
    if (auto created = create_private_directory(data_dir); !created) return created;
    auto tightened = restrict_to_owner(data_dir);
    if (!tightened) return fail(std::move(tightened.error()));
    if (*tightened)
        log::warning("The data directory " + data_dir.string() +
                     " was open to other accounts; it is now readable by its owner only.");
    return {};
}

}  // namespace

Status run_node(const fs::path& config_file, Config config, std::uint16_t port) {
    // Before any thread: the node's idle footprint must survive bursts of connection workers.
    use_one_allocator_arena();
    normalize_identity(config);
    config.port = port;
    if (auto ready = validate_config(config); !ready) return ready;
    auto settings = node_settings_from_environment();
    if (!settings) return fail(std::move(settings.error()));

    if (auto prepared = prepare_data_directory(config.data_dir); !prepared) return prepared;

    auto stores = open_stores(config.data_dir, {.private_bytes = config.private_quota_bytes,
                                                .public_bytes = config.public_quota_bytes});
    if (!stores) return fail(stores.error().message());
    auto client = https_client(settings->coordinator_time_limit);
    if (!client) return fail(std::move(client.error()));
    Reconciliation reconciliation = load_reconciliation(config.data_dir);
    const fs::path data_dir = config.data_dir;
    auto state =
        std::make_shared<NodeState>(config_file, *settings, std::move(config), std::move(*stores),
                                    std::move(*client), std::move(reconciliation));
    state->stores.report_write_holds_longer_than(state->settings.long_lock_hold,
                                                 report_long_store_hold);

    auto sockets = bind_listen_sockets(port);
    if (!sockets) return fail(std::move(sockets.error()));
    // Only a node that holds its port may claim the pid file; a second `run` on a busy port must
    // not replace the running node's pid with its own.
    if (auto written = write_pid_file(pid_file_path()); !written) return written;
    log::success(listening_line(*sockets, data_dir));

    auto heartbeat = start_heartbeat_thread(state);
    if (!heartbeat) return fail(std::move(heartbeat.error()));
    // Stopped and waited for when this function returns, wherever it is at that moment.
    auto watch =
        SessionWatch::start(std::shared_ptr<const Guarded<Config>>(state, &state->config),
                            state->settings, [state] { end_session(state->config_file, *state); });
    if (!watch) {
        state->stop.request_stop();
        return fail("session watcher thread could not start");
    }
    auto cleanup = start_cleanup_thread(state);
    if (!cleanup) {
        state->stop.request_stop();  // the threads already running are joined on the way out
        return fail(std::move(cleanup.error()));
    }

    std::vector<UniqueFd> listeners;
    for (ListenSocket& socket : *sockets) listeners.push_back(std::move(socket.fd));
    ServerContext context{
        std::shared_ptr<StopSignal>(state, &state->stop),
        std::shared_ptr<std::atomic<std::size_t>>(state, &state->active_connections),
        [state](Request& request) { return route_request(request, *state); },
        {
            .receive_timeout = state->settings.receive_timeout,
            .head_deadline = state->settings.head_deadline,
            .linger_time = state->settings.linger_time,
            .clock = &state->clock,
        },
        state->settings.accept_poll_interval,
        state->settings.worker_idle_limit,
    };
    Status served = serve(std::move(listeners), std::move(context));
    if (served && state->stop.stop_requested())
        log::warning("Vesk stopped because its Ostrel session was revoked.");
    return served;
}

}  // namespace vesk
