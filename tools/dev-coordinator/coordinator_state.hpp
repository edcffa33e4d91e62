#pragma once

// Everything the development coordinator knows (accounts, sessions, tickets, scripted replies,
// the log of the node's requests, open WebSockets) and the answers it gives. The HTTP layer
// only moves requests and replies in and out.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_channel.hpp"

namespace dev_coordinator {

using Json = nlohmann::json;

struct IncomingRequest {
    std::string method;
    std::string target;                                        // path and query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    bool secure = false;  // arrived over TLS
};

struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned delay_ms = 0;
    bool drop = false;  // close the connection without answering
};

// What to do with a WebSocket upgrade request.
struct UpgradeDecision {
    std::shared_ptr<LiveChannel> channel;  // accept and serve this channel
    std::optional<Reply> refusal;          // or answer like this
};

struct Account {
    std::string username;
    std::string password;
    Json user;  // the User record sign-in returns
};

class CoordinatorState {
  public:
    // The origins of the plain listener and, when there is one, of the TLS listener.
    CoordinatorState(std::string plain_origin, std::optional<std::string> secure_origin);

    Json add_account(const std::string& username, const std::string& password,
                     const std::string& role = "user");

    Reply handle(const IncomingRequest& request);
    UpgradeDecision upgrade(const IncomingRequest& request);
    void live_channel_closed(const std::shared_ptr<LiveChannel>& channel);
    void pong_received();

  private:
    struct Ticket {
        Json grant;
        std::optional<std::string> node_id;
        bool require_context = false;
    };
    struct ScriptedReplies {
        std::deque<Reply> once;
        std::optional<Reply> standing;
    };
    // Members merged into the built-in heartbeat reply, one-shot ones first.
    struct HeartbeatChanges {
        std::deque<Json> once;
        Json standing = Json::object();
    };

    // Node-facing endpoints.
    Reply sign_in(const IncomingRequest& request);
    Reply live_ticket(const IncomingRequest& request);
    Reply heartbeat(const IncomingRequest& request);
    Reply verify(const IncomingRequest& request);

    // Control endpoints.
    Reply control(const IncomingRequest& request, const std::string& path,
                  const std::string& query);
    Reply control_account(const Json& body);
    Reply control_session(const Json& body);
    Reply control_ticket(const Json& body);
    Reply control_script(const Json& body);
    Reply control_heartbeat(const Json& body);
    Reply control_heartbeat_reports() const;
    Reply control_revoke(const Json& body);
    Reply control_live_send(const Json& body);
    Reply control_live_close(const Json& body);
    Reply control_live_redirect(const Json& body);
    Reply control_requests(const std::string& query) const;

    std::optional<Reply> scripted(const std::string& path);
    std::optional<Reply> live_redirect(const IncomingRequest& request);
    // The WebSocket origin ("ws://..." or "wss://...") of one of the listeners.
    std::optional<std::string> live_origin(bool secure) const;
    std::optional<std::string> live_session(const IncomingRequest& request) const;
    std::string new_session(const std::string& account_key);
    std::size_t push_to_channels(const std::optional<std::string>& session_token,
                                 const LiveCommand& command);
    void record(const IncomingRequest& request);

    const std::string plain_origin_;
    const std::optional<std::string> secure_origin_;
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;          // by user name in ASCII lower case
    std::map<std::string, std::string> sessions_;      // token -> account key
    std::map<std::string, bool> revoked_;              // token -> revoked
    std::map<std::string, std::string> live_tickets_;  // WebSocket ticket -> session token
    std::map<std::string, Ticket> tickets_;
    std::map<std::string, std::string> node_ids_;  // device key -> node id
    HeartbeatChanges heartbeat_changes_;
    std::map<std::string, ScriptedReplies> scripts_;      // by path without query
    std::vector<std::shared_ptr<LiveChannel>> channels_;  // open WebSockets
    std::size_t pongs_ = 0;                               // pong frames from any WebSocket
    std::size_t redirect_hops_ = 0;                       // live upgrades still to be redirected
    // The scheme their location is written with, which also picks the listener; the same
    // listener, as a WebSocket URL, when unset.
    std::optional<std::string> redirect_scheme_;
    std::vector<Json> requests_;
};

}  // namespace dev_coordinator
