#pragma once

// Serving the listening sockets: one accept thread per socket, each connection served on a
// worker thread of its own (reused from a pool), and a process-wide cap on the connections being
// served at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "config/node_settings.hpp"
#include "platform/result.hpp"
#include "platform/stop_signal.hpp"
#include "platform/unique_fd.hpp"
#include "server/http_request.hpp"

namespace vesk {

inline constexpr std::size_t kMaxConnections = 256;
// Stack of accept and worker threads; see listener.cpp for how it was sized.
extern const std::size_t kServerThreadStackSize;

// Answers one request through `request.response`. A failure result means the request gets no
// answer (or an unfinished one): the connection is closed and "request failed: <message>" is
// logged. An exception thrown by a handler is treated the same way, with its what() as message.
using RequestHandler = std::function<Status(Request& request)>;

// What the accept loops and every worker share. Workers outlive `serve` (nobody waits for them),
// so the signal and the counter are shared pointers; a node state that owns them can hand them
// out with the aliasing constructor, e.g. `std::shared_ptr<StopSignal>(state,
// &state->stop)`. The handler is called concurrently from many workers.
struct ServerContext {
    std::shared_ptr<StopSignal> stop;  // requested by the owner, or by a failing loop
    std::shared_ptr<std::atomic<std::size_t>> active_connections;
    RequestHandler handler;
    RequestTiming request_timing{};
    // How long an idle accept loop may go without looking at the stop signal.
    std::chrono::milliseconds accept_poll_interval = NodeSettings{}.accept_poll_interval;
    std::chrono::milliseconds worker_idle_limit = NodeSettings{}.worker_idle_limit;
};

// Serves already bound and listening sockets until a stop is requested (success) or an accept
// loop fails (its failure, or "Vesk listener thread panicked."); a failing loop requests the stop
// so that the others end too. Accept loops end within about `accept_poll_interval` of the stop
// request; workers still running are not waited for, parked ones end. Running short of descriptors,
// buffers, memory or threads is not a failure: the loop logs it once, backs off one poll interval
// and goes on serving once resources are free again.
Status serve(std::vector<UniqueFd> listeners, ServerContext context);

}  // namespace vesk
