/*
 * Runs the node binary as a child process with its own home and port, against a coordinator that
 * it creates or shares. Construction adds the owner's account, picks a port, writes the
 * configuration and then, unless told otherwise, starts the process. Tests then mint tickets at
 * the coordinator and send requests to the current port. The configuration file links the steps:
 * it must exist before the start, and it is edited when the port has to change. The helpers at the
 * end check error answers and dropped requests.
 */
#include "support/node_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "support/eventually.hpp"
#include "support/file_contents.hpp"

namespace vesk::testing {

namespace {

using namespace std::chrono_literals;

// How the node ends when its port is taken.
constexpr std::string_view kBindFailure = "could not bind";

// Null means that the caller's coordinator is used. The TLS option shapes only a coordinator made
// here; for a shared one it still selects the origin and certificate that the node is given, so
// the two have to agree.
std::unique_ptr<DevCoordinator> own_coordinator_unless_shared(const NodeOptions& options) {
    if (options.shared_coordinator) return nullptr;
    return std::make_unique<DevCoordinator>(std::vector<std::pair<std::string, std::string>>{},
                                            options.coordinator_tls);
}

}  // namespace

// The coordinator reference is bound from `own_coordinator_`, so that member must stay declared
// before it. Likewise the account has to exist before write_config() opens a session for it, and
// the port has to be chosen before it is written.
RunningNode::RunningNode(NodeOptions options)
    : options_(std::move(options)),
      own_coordinator_(own_coordinator_unless_shared(options_)),
      coordinator_(own_coordinator_ ? *own_coordinator_ : *options_.shared_coordinator) {
    if (options_.coordinator_tls)
        home_.environment["SSL_CERT_FILE"] = coordinator_.certificate_file().string();
    coordinator_.add_account(owner_, "owner-password");
    port_ = free_port();
    write_config(options_.config_overrides);
    if (options_.start) start();
}

// The process goes first, while the home and the coordinator it works with still exist.
RunningNode::~RunningNode() {
    stop();
}

// Writes a whole new file with a new session, starting from the options and not from the previous
// file. Overrides given earlier are therefore lost unless they are passed again.
void RunningNode::write_config(const json::Json& overrides) {
    const CoordinatorSession session = coordinator_.create_session(owner_);
    json::Json config = {
        {"apiOrigin",
         options_.coordinator_tls ? coordinator_.secure_origin() : coordinator_.origin()},
        {"token", session.token},
        {"user", json::record_value<json::Json>(session.user)},
        {"nodeId", options_.node_id},
        {"port", port_},
        {"quotaBytes", options_.private_quota_bytes + options_.public_quota_bytes},
        {"privateQuotaBytes", options_.private_quota_bytes},
        {"publicQuotaBytes", options_.public_quota_bytes},
        {"dataDir", home_.data_dir().string()},
    };
    // Overrides replace whole top-level members, and nothing is recomputed: a new
    // "privateQuotaBytes" leaves "quotaBytes" at the sum from the options, by default 2^30 + 2^30
    // = 2147483648. This must come before the heartbeat is built, which reads the merged values:
    // {"wifiOnly": true} gives a policy with wifiOnly true and the other three at their defaults.
    for (const auto& [key, value] : overrides.items()) config[key] = value;
    // The coordinator's heartbeat replies carry the policy and the split of this configuration,
    // so that the running node keeps what the test chose.
    coordinator_.change_heartbeat({
        {"policy",
         {{"allowDownloads", config.value("allowDownloads", true)},
          {"allowUploads", config.value("allowUploads", true)},
          {"chargingOnly", config.value("chargingOnly", false)},
          {"wifiOnly", config.value("wifiOnly", false)}}},
        {"spaces",
         {{"private", {{"quotaBytes", config["privateQuotaBytes"]}, {"usedBytes", 0}}},
          {"public", {{"quotaBytes", config["publicQuotaBytes"]}, {"usedBytes", 0}}}}},
    });
    write_file(home_.config_file(), config.dump(2));
}

void RunningNode::start() {
    // The port was free when it was chosen, but nothing holds it for the node: another process
    // may have taken it since. The node then fails to bind and is started on another free port.
    constexpr int kAttempts = 5;
    // Only a bind failure earns another try. The first four move to a new port and the fifth
    // throws, as does any other failure at once after its wait.
    for (int attempt = 1;; ++attempt) {
        process_ = std::make_unique<ChildProcess>(VESK_BINARY, std::vector<std::string>{"run"},
                                                  home_.environment);
        bool listening = false;
        const auto bind_failed = [&] {
            return process_->collected_errors().find(kBindFailure) != std::string::npos;
        };
        test::eventually(
            [&] {
                // Kept outside the lambda so that the code after the wait can tell a listening
                // node from a failed bind; either one ends the wait early.
                listening = !process_->wait_for_line("Listening on", 50ms).empty();
                return listening || bind_failed();
            },
            20s);
        if (listening) return;
        if (attempt == kAttempts || !bind_failed())
            throw std::runtime_error("the node did not start: " + process_->collected_errors());
        move_to_port(free_port());
    }
}

// Changes the port alone, so the session token and the overrides in the file survive, which a call
// to write_config() would not ensure. `port_` has to change with the file because call() connects
// to it.
void RunningNode::move_to_port(std::uint16_t port) {
    port_ = port;
    json::Json config = json::Json::parse(read_file(home_.config_file()));
    config["port"] = port_;
    write_file(home_.config_file(), config.dump(2));
}

// Until start() runs again there is no process, so process() must not be used. The home, port and
// configuration remain for a restart.
void RunningNode::stop() {
    process_.reset();
}

std::string RunningNode::owner_ticket() {
    TicketOptions options;
    options.node_id = options_.node_id;
    return coordinator_.mint_ticket(DevCoordinator::grant(owner_, true), options);
}

// The ticket names this node's id, while the grant decides whose access it carries.
std::string RunningNode::ticket_for(const VerifyResponse& grant, bool require_context) {
    TicketOptions options;
    options.node_id = options_.node_id;
    options.require_context = require_context;
    return coordinator_.mint_ticket(grant, options);
}

HttpAnswer RunningNode::call(const std::string& method, const std::string& target,
                             const std::optional<std::string>& ticket,
                             std::vector<std::pair<std::string, std::string>> headers,
                             const std::optional<std::string>& body) {
    // The qualification is needed because the member of the same name hides the free function.
    return testing::call(port_, method, target, ticket, std::move(headers), body);
}

std::string error_body(const std::string& message) {
    return json::Json{{"error", message}}.dump();
}

void expect_error(const HttpAnswer& answer, int status, const std::string& message,
                  const std::string& context) {
    EXPECT_EQ(answer.status, status) << context << "\n" << answer.raw;
    // Compares the exact text, so an extra member or different spacing fails too; the expected
    // form is {"error":"some message"}.
    EXPECT_EQ(answer.body, error_body(message)) << context;
}

void expect_no_answer(RunningNode& node, const HttpAnswer& answer, const std::string& logged) {
    EXPECT_EQ(answer.status, 0) << answer.raw;
    EXPECT_TRUE(answer.raw.empty()) << answer.raw;
    const std::string line = "request failed: " + logged;
    // The closed connection can be seen before the node's log line has been collected, so the line
    // is polled for.
    EXPECT_TRUE(test::eventually([&] {
        return node.process().collected_errors().find(line) != std::string::npos;
    })) << line;
}

}  // namespace vesk::testing
