/*
 * Runs one background thread that asks for a live ticket, opens a WebSocket to the URL it gets and
 * reads frames until a revocation notice, a close, a failure or a stop. The thread and the
 * SessionWatch object share one Control, which holds the stop source and the client. Stopping goes
 * through that shared part from another thread: it makes the blocking step fail, and the watch
 * thread then unwinds by itself and is joined.
 */
#include "session_watch/session_watch.hpp"

#include <chrono>
#include <exception>
#include <stop_token>
#include <string>

#include "coordinator/live_ticket.hpp"
#include "platform/log.hpp"
#include "session_watch/revocation_message.hpp"
#include "session_watch/websocket_client.hpp"

namespace vesk {

namespace {

// TLS handshakes and JSON parsing run on this thread; the sanitizers need more room than that.
constexpr std::size_t kWatchThreadStackSize = 1024 * 1024;

constexpr std::string_view kUnavailable =
    "Live session watch unavailable; heartbeat fallback active: ";
constexpr std::string_view kEnded = "Live session watch ended; heartbeat fallback active: ";

}  // namespace

struct SessionWatch::Control {
    const std::chrono::milliseconds live_ticket_limit;
    const std::chrono::milliseconds opening_limit;
    std::stop_source stopping;
    WebSocketClient client;

    // A failure caused by `stop` is the node going away, not the watch failing: no warning.
    void report(std::string_view prefix, const std::string& message) const {
        if (!stopping.stop_requested()) log::warning(std::string(prefix) + message);
    }

    void watch(const Guarded<Config>& config, OnRevoked& on_revoked) {
        auto snapshot = config.snapshot();
        // Without a readable configuration or a token there is no session to watch, so the thread
        // ends without a warning.
        if (!snapshot || !snapshot->token || snapshot->token->empty()) return;

        auto url = request_live_ticket(snapshot->api_origin, *snapshot->token, live_ticket_limit,
                                       stopping.get_token());
        if (!url) return report(kUnavailable, url.error());
        if (auto opened = client.connect(*url, opening_limit); !opened)
            return report(kUnavailable, opened.error());

        for (;;) {
            auto frame = client.read();
            if (!frame) return report(kEnded, frame.error());
            // A close from the coordinator ends the watch without a warning, unlike a failed read.
            if (frame->kind == WebSocketFrame::Kind::Close) return;
            if (frame->kind == WebSocketFrame::Kind::Text &&
                is_revocation_message(frame->payload)) {
                on_revoked();
                return;
            }
        }
    }
};

SessionWatch::SessionWatch(std::shared_ptr<Control> control, NamedThread thread)
    : control_(std::move(control)), thread_(std::move(thread)) {}

SessionWatch::~SessionWatch() {
    stop();
}

Result<SessionWatch> SessionWatch::start(std::shared_ptr<const Guarded<Config>> config,
                                         const NodeSettings& settings, OnRevoked on_revoked) {
    auto control =
        std::make_shared<Control>(settings.live_ticket_limit, settings.websocket_opening_limit);
    // The thread holds its own reference to the control, whose address stays the same when the
    // SessionWatch is moved.
    auto thread = NamedThread::start(
        kSessionWatchThreadName, kWatchThreadStackSize,
        [control, config = std::move(config), on_revoked = std::move(on_revoked)]() mutable {
            try {
                control->watch(*config, on_revoked);
            } catch (const std::exception& error) {
                control->report(kEnded, error.what());
            }
            // However the watch ended (a stop that came between two reads included), its socket
            // goes now, not when the watch object is let go of.
            control->client.close();
        });
    if (!thread) return fail(std::move(thread.error()));
    return SessionWatch(std::move(control), std::move(*thread));
}

void SessionWatch::stop() {
    // A moved-from watch has no control left, so its destructor must do nothing.
    if (!control_) return;
    // The request comes before the interrupt, so that `report` already sees it when the
    // interrupted call fails and prints no warning. The token reaches the ticket request, the
    // interrupt a connect or a read.
    control_->stopping.request_stop();
    control_->client.interrupt();
    thread_.join();
}

}  // namespace vesk
