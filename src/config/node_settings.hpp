#pragma once

// How long the running node waits for things. The defaults are the production values; only
// integration tests shorten them, through OSTREL_VESK_TEST_<NAME>_MS environment variables.

#include <chrono>

#include "platform/result.hpp"

namespace vesk {

struct NodeSettings {
    // Heartbeat: after a failure the interval starts here and doubles up to the cap.
    std::chrono::milliseconds heartbeat_backoff_start = std::chrono::seconds(10);
    std::chrono::milliseconds heartbeat_backoff_cap = std::chrono::seconds(300);
    // Heartbeat: the interval a reply asks for is held within these bounds.
    std::chrono::milliseconds heartbeat_reply_floor = std::chrono::seconds(30);
    std::chrono::milliseconds heartbeat_reply_cap = std::chrono::seconds(300);
    // Heartbeat: the wait before reporting a fresh measurement at once.
    std::chrono::milliseconds heartbeat_quick_follow_up = std::chrono::seconds(1);
    // Between two sweeps of stale uploads.
    std::chrono::milliseconds cleanup_period = std::chrono::hours(6);
    // Total time a request to the coordinator may take while the node runs.
    std::chrono::milliseconds coordinator_time_limit = std::chrono::seconds(15);
    // Total time one heartbeat exchange may take; longer than other requests, since the reply
    // carries the jobs and the policy.
    std::chrono::milliseconds heartbeat_time_limit = std::chrono::seconds(30);
    // A latency measurement that takes longer than this is a failed one, not a slow result.
    std::chrono::milliseconds latency_probe_limit = std::chrono::seconds(3);
    // Session watch: the request for its ticket, then the WebSocket's connection, TLS and
    // upgrade, each bounded so that a silent coordinator does not hold the watch thread.
    std::chrono::milliseconds live_ticket_limit = std::chrono::seconds(30);
    std::chrono::milliseconds websocket_opening_limit = std::chrono::seconds(30);
    // How long an idle accept loop may go without looking at the stop signal.
    std::chrono::milliseconds accept_poll_interval{50};
    // How long a worker stays parked for the next connection before its thread ends, so an idle
    // node gives back what a burst of connections started.
    std::chrono::milliseconds worker_idle_limit = std::chrono::seconds(10);
    // How long a client may stay silent during any single read, body reads by handlers included,
    // so a stalled client cannot hold its worker for longer than this at a time.
    std::chrono::milliseconds receive_timeout = std::chrono::seconds(30);
    // The whole head must arrive within this time of its first byte: a client trickling a byte
    // just inside each receive time-out would otherwise hold its worker for as long as it likes.
    std::chrono::milliseconds head_deadline = std::chrono::seconds(30);
    // How long a send to a client may make no progress, so a reader that stops reading a download
    // cannot hold its worker without end.
    std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
    // How long a connection answered before its body was read keeps discarding what the client
    // still sends: enough for a client on a slow link to see the answer and stop sending.
    std::chrono::milliseconds linger_time = std::chrono::seconds(2);
    // A voice participant that has neither joined, synced nor signalled for this long is dropped:
    // a client in a live call polls far more often, and one that crashed never leaves.
    std::chrono::milliseconds voice_peer_expiry = std::chrono::minutes(2);
    // A change that holds the node state lock for longer than this is reported with a warning
    // line: every storage request waits behind it. Long operations take the lock in steps of a
    // few milliseconds.
    std::chrono::milliseconds long_lock_hold{50};
};

// The production settings with every OSTREL_VESK_TEST_<NAME>_MS variable that is set applied:
// HEARTBEAT_BACKOFF_START, HEARTBEAT_BACKOFF_CAP, HEARTBEAT_REPLY_FLOOR, HEARTBEAT_REPLY_CAP,
// HEARTBEAT_QUICK_FOLLOW_UP, CLEANUP_PERIOD, COORDINATOR_TIME_LIMIT, HEARTBEAT_TIME_LIMIT,
// LATENCY_PROBE_LIMIT, LIVE_TICKET_LIMIT, WEBSOCKET_OPENING_LIMIT, ACCEPT_POLL_INTERVAL,
// WORKER_IDLE_LIMIT, RECEIVE_TIMEOUT, HEAD_DEADLINE, SEND_TIMEOUT, LINGER_TIME,
// VOICE_PEER_EXPIRY and LONG_LOCK_HOLD. A value must be a positive
// whole number of milliseconds written in digits only; anything else fails with a message naming
// the variable.
Result<NodeSettings> node_settings_from_environment();

}  // namespace vesk
