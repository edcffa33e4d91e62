#pragma once

// The live session watch: one WebSocket to the coordinator per run, on which the coordinator
// announces that the node's session was revoked, so the node stops at once rather than at its
// next heartbeat. It is best-effort: when it cannot be set up or its connection ends, a warning
// says so and the heartbeat remains the way a revocation is noticed. There is no reconnection.

#include <functional>
#include <memory>

#include "config/config.hpp"
#include "config/node_settings.hpp"
#include "platform/guarded.hpp"
#include "platform/named_thread.hpp"
#include "platform/result.hpp"

namespace vesk {

inline constexpr std::string_view kSessionWatchThreadName = "ostrel-vesk-session-watch";

class SessionWatch {
  public:
    // Runs on the watch thread when the revocation message arrives; the watch ends after it.
    using OnRevoked = std::move_only_function<void()>;

    // Starts the watch thread. It copies the configuration once, at its start, and bounds the
    // ticket request and the WebSocket's opening by `settings`.
    static Result<SessionWatch> start(std::shared_ptr<const Guarded<Config>> config,
                                      const NodeSettings& settings, OnRevoked on_revoked);

    SessionWatch(SessionWatch&&) noexcept = default;
    SessionWatch& operator=(SessionWatch&&) = delete;
    // Stops the watch.
    ~SessionWatch();

    // Ends the watch wherever it is (asking for the ticket, connecting or waiting for a message)
    // without any message, and waits for its thread, so that no thread is left inside the HTTP,
    // TLS or WebSocket libraries when the process exits.
    void stop();

  private:
    struct Control;
    SessionWatch(std::shared_ptr<Control> control, NamedThread thread);

    std::shared_ptr<Control> control_;
    NamedThread thread_;
};

}  // namespace vesk
