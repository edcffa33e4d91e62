#pragma once

// Starts the development coordinator for one test on a free loopback port and drives its
// control API. Every helper throws std::runtime_error when the coordinator does not do as asked.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "coordinator/client.hpp"
#include "coordinator/records.hpp"
#include "support/throwaway_certificate.hpp"
#include "platform/json.hpp"

namespace vesk::testing {

struct CoordinatorSession {
    std::string token;
    User user;
};

// One request the node made, as the coordinator received it.
struct RecordedRequest {
    std::string method;
    std::string path;                            // with the query
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    json::Json json_body() const { return json::Json::parse(body); }
};

// An answer the coordinator gives instead of its own for requests to `path` (no query).
struct ScriptedReply {
    std::string path;
    unsigned status = 200;
    std::optional<json::Json> body;       // sent as JSON
    std::optional<std::string> raw_body;  // or sent as these bytes
    std::map<std::string, std::string> headers;
    unsigned delay_ms = 0;
    bool drop = false;  // close the connection without any answer
    bool once = false;  // answer only the next request; otherwise every request until cleared
};

// The coordinator's reply to a heartbeat.
struct HeartbeatReply {
    std::string node_id = "dev-node-1";
    std::optional<std::string> device_name;
    bool allow_downloads = true;
    bool allow_uploads = true;
    bool charging_only = false;
    bool wifi_only = false;
    std::uint64_t private_quota_bytes = 0;
    std::uint64_t public_quota_bytes = 0;
    std::optional<std::uint64_t> heartbeat_after_seconds;
    bool run_quick_test = false;
    std::vector<std::pair<std::string, std::string>> erase_user_jobs;       // (id, username)
    std::vector<std::pair<std::string, std::string>> envelope_deletions;    // (id, storage)
    std::vector<std::string> public_delete_post_ids;

    json::Json to_json() const;
};

struct TicketOptions {
    std::optional<std::string> node_id;  // verify only for this node
    // Report the reservation, space and move grants only to requests naming the same ids.
    bool require_context = false;
    std::optional<std::string> ticket;  // the ticket text; 43 random URL-safe characters if absent
};

class DevCoordinator {
  public:
    // Accounts as (user name, password). With `tls`, the coordinator also serves HTTPS and wss
    // with a throwaway certificate that clients trust through SSL_CERT_FILE.
    explicit DevCoordinator(const std::vector<std::pair<std::string, std::string>>& accounts = {},
                            bool tls = false);
    ~DevCoordinator();
    DevCoordinator(const DevCoordinator&) = delete;
    DevCoordinator& operator=(const DevCoordinator&) = delete;

    // "http://127.0.0.1:PORT", to be used as apiOrigin.
    const std::string& origin() const { return origin_; }
    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:PORT" when started with TLS, else empty.
    const std::string& secure_origin() const { return secure_origin_; }
    // The certificate to put into SSL_CERT_FILE (only with TLS).
    std::filesystem::path certificate_file() const { return certificate_->certificate_file(); }

    User add_account(const std::string& username, const std::string& password);
    // A session for an existing account without signing in.
    CoordinatorSession create_session(const std::string& username);

    // An authorised grant for `username`, valid for `valid_seconds` from now.
    static VerifyResponse grant(const std::string& username, bool is_owner = false,
                                std::int64_t valid_seconds = 3600);
    std::string mint_ticket(const VerifyResponse& grant, const TicketOptions& options = {});

    void script(const ScriptedReply& reply);
    void script_heartbeat(const HeartbeatReply& reply, bool once = false);
    void script_status(const std::string& path, unsigned status, bool once = false);
    // Members merged into the coordinator's own heartbeat reply (for example {"policy":
    // {"allowDownloads": false}}); a standing change replaces the previous standing one.
    void change_heartbeat(const json::Json& reply_members, bool once = false);
    void clear_scripts();

    // Revokes one session (or all): heartbeats and live tickets answer 401 and the session's open
    // WebSockets receive {"type":"session-revoked"}. Returns the number of sockets told.
    std::size_t revoke(const std::optional<std::string>& session_token = std::nullopt);
    std::size_t send_live_text(const std::string& text);
    std::size_t send_live_binary(const std::string& bytes);
    std::size_t send_live_ping(const std::string& payload);
    // The pong frames received on any WebSocket so far.
    std::size_t live_pongs();
    // The next `hops` live upgrades answer 307 to the same ticket path, on the listener of
    // `scheme` ("ws" or "http" for the plain one, "wss" or "https" for the TLS one), written with
    // that scheme, or on the same listener when none is given.
    void redirect_live(std::size_t hops, const std::optional<std::string>& scheme = std::nullopt);
    // A close frame, or with `drop` a TCP close without one.
    std::size_t close_live(bool drop = false);
    std::size_t live_sockets();
    // Waits up to `timeout_ms` until exactly `count` WebSockets are open.
    bool wait_for_live_sockets(std::size_t count, int timeout_ms = 5000);

    std::vector<RecordedRequest> requests(const std::optional<std::string>& path = std::nullopt);
    // Waits up to `timeout_ms` until at least `count` requests to `path` have arrived.
    std::vector<RecordedRequest> wait_for_requests(const std::string& path, std::size_t count,
                                                   int timeout_ms = 5000);
    void clear_requests();

    // Every heartbeat report received, oldest first.
    std::vector<json::Json> heartbeat_reports();
    // Waits up to `timeout_ms` until at least `count` reports have arrived.
    std::vector<json::Json> wait_for_heartbeats(std::size_t count, int timeout_ms = 5000);

  private:
    enum class Method { Get, Post };
    json::Json control(Method method, const std::string& path,
                       const std::optional<json::Json>& body = std::nullopt);

    std::unique_ptr<ThrowawayCertificate> certificate_;
    pid_t pid_ = -1;
    int output_ = -1;
    std::uint16_t port_ = 0;
    std::string origin_;
    std::string secure_origin_;
    HttpClient client_;
};

}  // namespace vesk::testing
