#pragma once

// A configured, signed-in node running the real binary against the development coordinator,
// in a throwaway home, on a free loopback port.

#include <memory>
#include <optional>
#include <string>

#include "support/dev_coordinator.hpp"
#include "support/http_exchange.hpp"
#include "support/vesk_process.hpp"

namespace vesk::testing {

struct NodeOptions {
    std::string node_id = "node-under-test";
    std::uint64_t private_quota_bytes = 1ull << 30;
    std::uint64_t public_quota_bytes = 1ull << 30;
    // Extra members merged into the configuration file (e.g. {"wifiOnly": true}).
    json::Json config_overrides = json::Json::object();
    bool start = true;
    // The coordinator also serves HTTPS and wss; the node uses its HTTPS origin and trusts its
    // throwaway certificate through SSL_CERT_FILE.
    bool coordinator_tls = false;
    // A coordinator shared with other nodes (it must outlive the node); the node starts its own
    // when this is null.
    DevCoordinator* shared_coordinator = nullptr;
};

class RunningNode {
  public:
    explicit RunningNode(NodeOptions options = {});
    ~RunningNode();

    DevCoordinator& coordinator() { return coordinator_; }
    TestHome& home() { return home_; }
    std::uint16_t port() const { return port_; }
    const std::string& node_id() const { return options_.node_id; }
    const std::string& owner() const { return owner_; }

    // Starts `ostrel-vesk run` and waits for its listening line; on another port when its own
    // was taken meanwhile.
    void start();
    void stop();
    ChildProcess& process() { return *process_; }

    // A ticket for this node: the owner's, or another account's.
    std::string owner_ticket();
    std::string ticket_for(const VerifyResponse& grant, bool require_context = false);

    HttpAnswer call(const std::string& method, const std::string& target,
                    const std::optional<std::string>& ticket,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    const std::optional<std::string>& body = std::nullopt);

    // Rewrites the configuration file (only while the node is stopped, or for commands).
    void write_config(const json::Json& overrides);

  private:
    // Points the configuration file at `port`.
    void move_to_port(std::uint16_t port);

    NodeOptions options_;
    TestHome home_;
    std::unique_ptr<DevCoordinator> own_coordinator_;
    DevCoordinator& coordinator_;
    std::string owner_ = "owner";
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// The body of the node's error answers.
std::string error_body(const std::string& message);

// An error answer with this status and message; `context` names the case in a table of them.
void expect_error(const HttpAnswer& answer, int status, const std::string& message,
                  const std::string& context = "");

// A request the node fails instead of answering: the connection closes without a byte, and the
// node logs "request failed: " followed by `logged` (waited for a few seconds at most).
void expect_no_answer(RunningNode& node, const HttpAnswer& answer, const std::string& logged);

}  // namespace vesk::testing
