// The live session watch of a running node against the development coordinator, over ws and wss.

#include <atomic>
#include <chrono>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/node_settings.hpp"
#include "coordinator/client.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "session_watch/session_watch.hpp"
#include "support/config_file.hpp"
#include "support/eventually.hpp"
#include "support/node_fixture.hpp"
#include "support/process_threads.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;
// Start of the line printed when the watch could not be set up, be it for the ticket, a redirect
// or the TLS handshake; the reason follows it. The line below is for a connection that was
// established and then lost.
const std::string kUnavailable = "! Live session watch unavailable; heartbeat fallback active: ";
const std::string kEnded = "! Live session watch ended; heartbeat fallback active: ";
// Several tests compare the node's whole error output with these two lines, so one extra line
// anywhere makes them fail.
const std::string kRevokedLines =
    "! The Ostrel session was revoked. Vesk stopped; run 'ostrel-vesk login' to sign in again.\n"
    "! Vesk stopped because its Ostrel session was revoked.\n";

bool serving(RunningNode& node) {
    return node.call("GET", "/v1/health", std::nullopt).status == 200;
}

// Counts handshake attempts, not open sockets. Each followed redirect asks again below the same
// path, so n followed redirects give n + 1.
std::size_t live_upgrades(DevCoordinator& coordinator) {
    std::size_t count = 0;
    for (const RecordedRequest& request : coordinator.requests())
        if (request.path.starts_with("/api/live/")) ++count;
    return count;
}

// Sends a heartbeat from the test itself, with a token that the node may already have dropped. An
// exchange that fails without an answer gives 0, which is no HTTP status.
long heartbeat_status(const DevCoordinator& coordinator, const std::string& token) {
    auto client = https_client(std::chrono::seconds(10));
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = coordinator.origin() + "/api/nodes/heartbeat";
    request.bearer_token = token;
    request.json_body = R"({"deviceKey":"dk","quotaBytes":1000})";
    auto answer = client->send(request);
    return answer ? answer->status : 0;
}

// The parameter chooses the transport: false runs the test over ws, true over wss.
class SessionWatchOver : public ::testing::TestWithParam<bool> {
  protected:
    NodeOptions options() const {
        NodeOptions options;
        options.coordinator_tls = GetParam();
        // The node is not started on construction, so that a test can script the coordinator's
        // replies before the first request arrives.
        options.start = false;
        return options;
    }
    // Starts the node and waits until its watch holds the coordinator's WebSocket.
    void start_watched(RunningNode& node) {
        node.start();
        // A failed ASSERT only leaves this helper, not the test that called it, which is why
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(node.coordinator().wait_for_live_sockets(1))
            << node.process().collected_errors();
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, SessionWatchOver, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(SessionWatchOver, RevocationMessageSignsOutAndStopsTheNodeAtOnce) {
    RunningNode node(options());
    ASSERT_NO_FATAL_FAILURE(start_watched(node));
    // Read before the revocation, because signing out sets the token in the file to null and the
    // heartbeat check below still needs it.
    const std::string token = read_config_file(node.home())["token"].get<std::string>();

    // The extra "reason" member, placed ahead of "type", must not keep the message from being
    // recognised.
    EXPECT_EQ(node.coordinator().send_live_text(
                  R"({"reason":"signed out elsewhere","type":"session-revoked"})"),
              1u);
    EXPECT_EQ(node.process().wait(kWait), 0);
    const std::string errors = node.process().collected_errors();
    EXPECT_NE(errors.find(kRevokedLines), std::string::npos) << errors;
    // Neither the "unavailable" nor the "ended" line may appear: a revocation is not a failure of
    // the watch.
    EXPECT_EQ(errors.find("Live session watch"), std::string::npos) << errors;

    const json::Json config = read_config_file(node.home());
    EXPECT_TRUE(config["token"].is_null());
    EXPECT_TRUE(config["user"].is_null());
    EXPECT_TRUE(config["nodeId"].is_null());
    EXPECT_EQ(config["privateQuotaBytes"], 1ull << 30) << "storage settings stay";
    // The coordinator still accepts the session's heartbeats: the stop came from the watch alone.
    EXPECT_EQ(heartbeat_status(node.coordinator(), token), 200);
    EXPECT_TRUE(node.coordinator().wait_for_live_sockets(0)) << "the node's socket is gone";
}

// A heartbeat the coordinator holds does not keep a revoked node alive: the exchange is abandoned
// when the node stops, and its failure is not reported.
TEST_P(SessionWatchOver, RevocationDuringAHeldHeartbeatEndsTheProcessAtOnce) {
    RunningNode node(options());
    ScriptedReply held;
    held.path = "/api/nodes/heartbeat";
    held.status = 503;
    // The reply is held for 120 seconds, far beyond the waits below, so a node that waited for its
    // heartbeat would fail the test.
    held.delay_ms = 120000;
    node.coordinator().script(held);
    ASSERT_NO_FATAL_FAILURE(start_watched(node));
    // Makes sure that the heartbeat is really under way; otherwise the revocation could arrive
    // before there is an exchange to abandon.
    ASSERT_EQ(node.coordinator().wait_for_requests("/api/nodes/heartbeat", 1).size(), 1u);

    EXPECT_EQ(node.coordinator().revoke(), 1u);
    ASSERT_NE(node.process().wait_for_error_line("Vesk stopped because", kWait), "")
        << node.process().collected_errors();
    EXPECT_EQ(node.process().wait(5s), 0) << "still running after its stop line";
    // The exact comparison also proves that the abandoned heartbeat left no error line of its own.
    EXPECT_EQ(node.process().collected_errors(), kRevokedLines);
}

TEST_P(SessionWatchOver, EverythingButTheExactRevocationIsIgnoredAndPingsAreAnswered) {
    RunningNode node(options());
    ASSERT_NO_FATAL_FAILURE(start_watched(node));
    DevCoordinator& coordinator = node.coordinator();

    // The payload is the exact revocation, but in a binary frame; only a text frame may sign the
    // node out.
    EXPECT_EQ(coordinator.send_live_binary(R"({"type":"session-revoked"})"), 1u);
    // Near misses: wrong case, wrong member name, the right object nested one level down, an
    // array, a bare JSON string, text that is not JSON, and an empty message.
    for (const char* text : {R"({"type":"SESSION-REVOKED"})", R"({"event":"session-revoked"})",
                             R"({"type":{"type":"session-revoked"}})", R"(["session-revoked"])",
                             R"("session-revoked")", "session-revoked", ""})
        EXPECT_EQ(coordinator.send_live_text(text), 1u);
    // Frames are read in order, so the pong also says that everything before it was read.
    EXPECT_EQ(coordinator.send_live_ping("still there?"), 1u);
    ASSERT_TRUE(test::eventually([&] { return coordinator.live_pongs() > 0; }));
    EXPECT_EQ(coordinator.live_pongs(), 1u);

    EXPECT_TRUE(serving(node));
    EXPECT_EQ(coordinator.live_sockets(), 1u);
    EXPECT_EQ(node.process().collected_errors(), "");

    // The real message comes last, over the same socket: it shows that the watch was still
    // listening and that its silence above was not a dead connection.
    EXPECT_EQ(coordinator.send_live_text(R"({"type":"session-revoked"})"), 1u);
    EXPECT_EQ(node.process().wait(kWait), 0);
    EXPECT_EQ(node.process().collected_errors(), kRevokedLines);
}

TEST_P(SessionWatchOver, CloseFrameEndsTheWatchQuietlyAndForGood) {
    RunningNode node(options());
    ASSERT_NO_FATAL_FAILURE(start_watched(node));

    // The thread is counted before the close, so that finding none afterwards means it ended and
    // not that the name never matched.
    ASSERT_EQ(test::threads_named(node.process().pid(), kSessionWatchThreadName).size(), 1u);
    // With false the coordinator closes the WebSocket properly with a close frame, which prints
    // nothing; the next test passes true to drop the connection instead.
    EXPECT_EQ(node.coordinator().close_live(false), 1u);
    EXPECT_TRUE(node.coordinator().wait_for_live_sockets(0));
    EXPECT_TRUE(test::eventually([&] {
        return test::threads_named(node.process().pid(), kSessionWatchThreadName).empty();
    })) << "the watch goes on";
    EXPECT_TRUE(serving(node));
    EXPECT_EQ(node.process().collected_errors(), "");
    // Each connection needs its own ticket, so a single ticket request means that the node has not
    // tried to connect again.
    EXPECT_EQ(node.coordinator().requests("/api/auth/live-ticket").size(), 1u) << "no reconnection";
}

TEST_P(SessionWatchOver, DroppedConnectionPrintsTheEndedLineAndTheNodeCarriesOn) {
    RunningNode node(options());
    ASSERT_NO_FATAL_FAILURE(start_watched(node));

    EXPECT_EQ(node.coordinator().close_live(true), 1u);
    // Only the fixed start of the line is matched; the reason after it is left open.
    EXPECT_NE(node.process().wait_for_error_line(kEnded, kWait), "")
        << node.process().collected_errors();
    EXPECT_TRUE(serving(node));
    EXPECT_EQ(node.coordinator().requests("/api/auth/live-ticket").size(), 1u) << "no reconnection";
}

TEST_P(SessionWatchOver, ThreeHandshakeRedirectsAreFollowedAndAFourthIsRefused) {
    {
        RunningNode node(options());
        node.coordinator().redirect_live(3);
        ASSERT_NO_FATAL_FAILURE(start_watched(node));
        // Three redirected handshakes and the one that succeeded make 4.
        EXPECT_EQ(live_upgrades(node.coordinator()), 4u);
        EXPECT_EQ(node.process().collected_errors(), "");
    }
    RunningNode node(options());
    node.coordinator().redirect_live(4);
    node.start();
    EXPECT_EQ(node.process().wait_for_error_line(kUnavailable, kWait),
              kUnavailable + "the WebSocket handshake was redirected more than 3 times");
    // Also 4, but for another reason: all four handshakes were redirected and the fourth location
    // was not followed, which would have made 5. The socket count below tells this case from the
    // one above.
    EXPECT_EQ(live_upgrades(node.coordinator()), 4u);
    EXPECT_EQ(node.coordinator().live_sockets(), 0u);
    EXPECT_TRUE(serving(node));
}

TEST_P(SessionWatchOver, RefusedLiveTicketCarriesTheCoordinatorsReason) {
    RunningNode node(options());
    node.coordinator().script_status("/api/auth/live-ticket", 403);
    node.start();
    EXPECT_EQ(node.process().wait_for_error_line(kUnavailable, kWait),
              kUnavailable + "Scripted refusal.");

    RunningNode unexplained(options());
    ScriptedReply refusal;
    refusal.path = "/api/auth/live-ticket";
    refusal.status = 500;
    // An object without any message leaves the node nothing to quote, so the line must fall back
    // to the node's own wording.
    refusal.body = json::Json::object();
    unexplained.coordinator().script(refusal);
    unexplained.start();
    EXPECT_EQ(unexplained.process().wait_for_error_line(kUnavailable, kWait),
              kUnavailable + "Session watch could not be started.");
    EXPECT_TRUE(serving(unexplained));
}

// Load balancers often answer the upgrade with an http or https location: it names the WebSocket
// on the same footing, ws or wss.
TEST_P(SessionWatchOver, HttpLocationOfARedirectLeadsToTheWebSocket) {
    RunningNode node(options());
    // The scheme matches the transport under test, so the redirect never leads from TLS to a plain
    // connection, which is refused.
    node.coordinator().redirect_live(1, GetParam() ? "https" : "http");
    ASSERT_NO_FATAL_FAILURE(start_watched(node));
    EXPECT_EQ(live_upgrades(node.coordinator()), 2u);
    EXPECT_EQ(node.process().collected_errors(), "");
}

TEST(SessionWatchTls, RedirectFromWssToAPlainLocationIsRefused) {
    // An http location counts as ws, so both schemes must give the same message, which speaks of
    // ws either way.
    for (const char* scheme : {"ws", "http"}) {
        NodeOptions options;
        options.coordinator_tls = true;
        options.start = false;
        RunningNode node(options);
        node.coordinator().redirect_live(1, scheme);
        node.start();
        EXPECT_EQ(node.process().wait_for_error_line(kUnavailable, kWait),
                  kUnavailable + "refused a redirect from wss to ws during the WebSocket handshake")
            << scheme;
        // Only the first, redirected handshake is counted. A second one would mean that the node
        // had followed the location before refusing it.
        EXPECT_EQ(live_upgrades(node.coordinator()), 1u) << "the plain listener was never asked";
        EXPECT_TRUE(serving(node));
    }
}

// The ticket comes over plain HTTP and its WebSocket redirects to wss, so that the WebSocket's own
// TLS check decides.
TEST(SessionWatchTls, WssServerIsTrustedOnlyThroughTheCertificateFile) {
    NodeOptions options;
    options.coordinator_tls = true;
    options.start = false;
    {
        RunningNode node(options);
        node.write_config({{"apiOrigin", node.coordinator().origin()}});
        node.coordinator().redirect_live(1, "wss");
        ASSERT_NO_FATAL_FAILURE(node.start());
        EXPECT_TRUE(node.coordinator().wait_for_live_sockets(1))
            << node.process().collected_errors();
    }
    RunningNode node(options);
    node.write_config({{"apiOrigin", node.coordinator().origin()}});
    // The one difference from the block above: without this variable the node does not know the
    // coordinator's certificate. It has to go before start(), when the process receives its
    // environment.
    node.home().environment.erase("SSL_CERT_FILE");
    node.coordinator().redirect_live(1, "wss");
    node.start();
    const std::string line = node.process().wait_for_error_line(kUnavailable, kWait);
    // The line must name the TLS handshake, so that a failure to fetch the ticket cannot pass for
    // the expected one.
    EXPECT_TRUE(line.starts_with(kUnavailable + "TLS handshake with 127.0.0.1:")) << line;
    EXPECT_NE(line.find("certificate verify failed"), std::string::npos) << line;
    EXPECT_EQ(node.coordinator().live_sockets(), 0u);
}

TEST(SessionWatchSocket, KeepsTcpKeepAliveOnTheWatchConnection) {
    NodeOptions options;
    RunningNode node(options);
    ASSERT_TRUE(node.coordinator().wait_for_live_sockets(1));
    // ss lists TCP sockets with numeric addresses (-n), timers (-o) and owning processes (-p),
    // without a header (-H). The dst filter keeps the sockets whose far end is the coordinator,
    // not the coordinator's own ends.
    auto sockets = run_process("ss", {"-tnopH", "state", "established", "dst",
                                      "127.0.0.1:" + std::to_string(node.coordinator().port())});
    ASSERT_TRUE(sockets && sockets->succeeded());
    // Sockets this test process made before starting the node are shared with it; skip those.
    const std::string node_only =
        "users:((\"ostrel-vesk\",pid=" + std::to_string(node.process().pid()) + ",fd=";
    // The heartbeat's HTTP client may keep its own connection to the coordinator open beside the
    // watch's; that one has no reason for keep-alive probes, so exactly one socket carries them.
    std::size_t with_keep_alive = 0;
    // Walks the output line by line; end is set in the condition, before the body or the step uses
    // it. Text after the last newline is not looked at.
    for (std::size_t at = 0, end; (end = sockets->output.find('\n', at)) != std::string::npos;
         at = end + 1) {
        const std::string line = sockets->output.substr(at, end - at);
        // A socket held by several processes lists its owners separated by "),(", so that text
        // marks the shared ones even when the node is among them.
        if (line.find(node_only) == std::string::npos || line.find("),(") != std::string::npos)
            continue;
        // The comparison adds 1 for a line with a keep-alive timer and 0 otherwise.
        with_keep_alive += line.find("timer:(keepalive,") != std::string::npos;
    }
    EXPECT_EQ(with_keep_alive, 1u) << sockets->output;
}

// The watch inside this process, so that stopping it can be timed and its output captured.
class SessionWatchStop : public ::testing::Test {
  protected:
    void SetUp() override {
        coordinator_.add_account("ana", "secret1");
        Config config;
        config.api_origin = coordinator_.origin();
        config.token = coordinator_.create_session("ana").token;
        // The watch reads its configuration through this shared, guarded object, so a test can
        // change it before starting one, as the last test does with the token.
        config_ = std::make_shared<Guarded<Config>>(std::move(config));
    }

    // Stops the watch and returns how long that took; nothing may be printed meanwhile.
    std::chrono::milliseconds stop_silently(SessionWatch& watch) {
        // The capture spans the whole stop, while the clock is read directly around stop() so that
        // the checks do not count towards the time.
        const log::Capture lines;
        const auto started = std::chrono::steady_clock::now();
        watch.stop();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(lines.lines().empty());
        return std::chrono::duration_cast<std::chrono::milliseconds>(took);
    }

    DevCoordinator coordinator_;
    std::shared_ptr<Guarded<Config>> config_;
    // Set by the callback that each test hands to the watch. It is atomic because that callback
    // may run on the watch's thread while the test polls the value.
    std::atomic<bool> revoked_ = false;
};

TEST_F(SessionWatchStop, AWatchThatEndedHasLetGoOfItsSocket) {
    auto watch = SessionWatch::start(config_, NodeSettings{}, [this] { revoked_ = true; });
    ASSERT_TRUE(watch);
    ASSERT_TRUE(coordinator_.wait_for_live_sockets(1));
    EXPECT_EQ(coordinator_.send_live_text(R"({"type":"session-revoked"})"), 1u);
    ASSERT_TRUE(test::eventually([this] { return revoked_.load(); }));
    // The watch variable is still in scope and stop() was not called, so the socket must have been
    // closed by the watch's own ending and not by its destruction.
    EXPECT_TRUE(coordinator_.wait_for_live_sockets(0)) << "the watch object still exists";
}

TEST_F(SessionWatchStop, StopEndsAWatchThatWaitsForAMessage) {
    auto watch = SessionWatch::start(config_, NodeSettings{}, [this] { revoked_ = true; });
    ASSERT_TRUE(watch);
    ASSERT_TRUE(coordinator_.wait_for_live_sockets(1));
    // No message is on its way, so the watch would wait on; stop() has to interrupt that wait, not
    // outlast it.
    EXPECT_LT(stop_silently(*watch), 2s);
    EXPECT_TRUE(coordinator_.wait_for_live_sockets(0));
    // Being stopped is not a revocation: the callback must not have run.
    EXPECT_FALSE(revoked_);
}

TEST_F(SessionWatchStop, StopEndsAWatchThatWaitsForItsTicket) {
    ScriptedReply slow;
    slow.path = "/api/auth/live-ticket";
    // The ticket is held back for 20 seconds against a limit of 3 for the stop, so a stop that
    // waited for the reply would be caught.
    slow.delay_ms = 20000;
    coordinator_.script(slow);
    auto watch = SessionWatch::start(config_, NodeSettings{}, [this] { revoked_ = true; });
    ASSERT_TRUE(watch);
    // Waits until the request has reached the coordinator, so that stop() meets an exchange in
    // progress and not a watch that has yet to begin.
    ASSERT_EQ(coordinator_.wait_for_requests("/api/auth/live-ticket", 1).size(), 1u);
    EXPECT_LT(stop_silently(*watch), 3s);
}

TEST_F(SessionWatchStop, ConfigurationWithoutTokenStartsNoWatch) {
    // Removed before the start, since the test is about a watch that finds no token from the
    // beginning.
    config_->write([](Config& config) { config.token.reset(); });
    const log::Capture lines;
    auto watch = SessionWatch::start(config_, NodeSettings{}, [this] { revoked_ = true; });
    // Even without a token the caller gets a watch object, so stop() can be called on it as usual.
    ASSERT_TRUE(watch);
    EXPECT_TRUE(test::eventually([] {
        // The watch runs inside the test process here, so its thread is looked for under this
        // process's own pid.
        return test::threads_named(::getpid(), kSessionWatchThreadName).empty();
    })) << "the watch waits for something";
    watch->stop();
    EXPECT_TRUE(lines.lines().empty());
    // Without a token not even a ticket may be asked for.
    EXPECT_TRUE(coordinator_.requests().empty());
}

}  // namespace
}  // namespace vesk::testing
