#pragma once

// Serving the listening sockets: one accept thread per socket, one short-lived worker thread per
// connection, and a process-wide cap on the connections being served at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"
#include "server/http_request.hpp"

namespace vesk {

inline constexpr std::size_t kMaxConnections = 256;
// How long an idle accept loop may go without looking at the stop flag.
inline constexpr std::chrono::milliseconds kAcceptPollInterval{50};
// Stack of accept and worker threads; see listener.cpp for how it was sized.
extern const std::size_t kServerThreadStackSize;

// Answers one request through `request.response`. A failure result means the request gets no
// answer (or an unfinished one): the connection is closed and "request failed: <message>" is
// logged. An exception thrown by a handler is treated the same way, with its what() as message.
using RequestHandler = std::function<Status(Request& request)>;

// What the accept loops and every worker share. Workers outlive `serve` (nobody waits for them),
// so the flag and the counter are shared pointers; a node state that owns them can hand them
// out with the aliasing constructor, e.g. `std::shared_ptr<std::atomic<bool>>(state,
// &state->stop)`. The handler is called concurrently from many workers.
struct ServerContext {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::size_t>> active_connections;
    RequestHandler handler;
    std::chrono::milliseconds receive_timeout = kReceiveTimeout;
    std::chrono::milliseconds head_deadline = kHeadDeadline;
};

// Serves already bound and listening sockets until the stop flag is set (success) or an accept
// loop fails (its failure, or "Vesk listener thread panicked."). Accept loops end within about
// `kAcceptPollInterval` of the flag being set; workers still running are not waited for. Running
// short of descriptors, buffers, memory or threads is not a failure: the loop logs it once,
// backs off one poll interval and goes on serving once resources are free again.
Status serve(std::vector<UniqueFd> listeners, ServerContext context);

}  // namespace vesk
