// The node's coordinator calls other than sign-in, against the development coordinator: live
// ticket and its WebSocket, ticket verification from many threads, scripted heartbeat replies.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "config/node_settings.hpp"
#include "coordinator/live_ticket.hpp"
#include "coordinator/verify_ticket.hpp"
#include "support/dev_coordinator.hpp"

namespace vesk {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using testing::DevCoordinator;

// Read from default settings, so the tests wait as long as the node does by default and follow any
// change to that value.
const std::chrono::milliseconds kTicketLimit = NodeSettings{}.live_ticket_limit;

// A minimal WebSocket reader for "ws://host:port/path" URLs.
class LiveSocket {
  public:
    explicit LiveSocket(const std::string& url) : stream_(context_) {
        const std::string rest = url.substr(std::string("ws://").size());
        const std::string host_port = rest.substr(0, rest.find('/'));
        const std::string host = host_port.substr(0, host_port.find(':'));
        const std::string port = host_port.substr(host_port.find(':') + 1);
        tcp::resolver resolver(context_);
        boost::asio::connect(stream_.next_layer(), resolver.resolve(host, port));
        stream_.handshake(host_port, rest.substr(rest.find('/')));
    }
    // The next message's text and whether it was binary; throws when the connection ends.
    std::pair<std::string, bool> read() {
        // A fresh buffer for each call keeps one message's bytes out of the next; the stream read
        // returns once a whole message has arrived.
        beast::flat_buffer buffer;
        stream_.read(buffer);
        return {beast::buffers_to_string(buffer.data()), stream_.got_binary()};
    }
    // Hands the error back instead of throwing, so a caller can tell a proper WebSocket close from
    // a broken connection. If a message arrives instead, the error is empty.
    beast::error_code read_error() {
        beast::flat_buffer buffer;
        beast::error_code error;
        stream_.read(buffer, error);
        return error;
    }

  private:
    // Declared before the stream, which is constructed from it and must be destroyed before it.
    boost::asio::io_context context_;
    websocket::stream<tcp::socket> stream_;
};

// A heartbeat with a fixed body. Its quota of 1000 is what the halved quotas are checked against
// further down; callers that need another report replace json_body.
HttpRequest heartbeat_request(const std::string& origin, const std::string& token) {
    HttpRequest request;
    request.method = HttpRequest::Method::Post;
    request.url = coordinator_url(origin, "/api/nodes/heartbeat");
    request.bearer_token = token;
    request.json_body =
        R"({"deviceKey":"dk","quotaBytes":1000,"spaces":{"privateUsedBytes":1,"publicUsedBytes":2}})";
    return request;
}

TEST(DevCoordinatorExchanges, LiveTicketOpensAWebSocketThatCarriesTheRevocation) {
    DevCoordinator coordinator;
    coordinator.add_account("carol", "secret1");
    const auto session = coordinator.create_session("carol");

    auto url = request_live_ticket(coordinator.origin(), session.token, kTicketLimit);
    ASSERT_TRUE(url) << url.error();
    ASSERT_TRUE(url->starts_with("ws://127.0.0.1:")) << *url;
    LiveSocket socket(*url);
    // The client's handshake can return before the coordinator has counted the socket, so wait
    // here; otherwise the sends below might find no socket.
    ASSERT_TRUE(coordinator.wait_for_live_sockets(1));

    // The same text is sent twice, first as a binary message and then as the text message that
    // revoking causes. Only the flag returned by read() tells them apart.
    EXPECT_EQ(coordinator.send_live_binary(R"({"type":"session-revoked"})"), 1u);
    EXPECT_EQ(socket.read(), std::make_pair(std::string(R"({"type":"session-revoked"})"), true));
    EXPECT_EQ(coordinator.revoke(session.token), 1u);
    EXPECT_EQ(socket.read(), std::make_pair(std::string(R"({"type":"session-revoked"})"), false));

    // After revocation the session is refused everywhere.
    auto again = request_live_ticket(coordinator.origin(), session.token, kTicketLimit);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Session expired.");
    auto client = https_client(std::chrono::seconds(30));
    ASSERT_TRUE(client);
    auto heartbeat = client->send(heartbeat_request(coordinator.origin(), session.token));
    ASSERT_TRUE(heartbeat) << heartbeat.error();
    // A refused session is still an answer: the send succeeds and the refusal is in the status.
    EXPECT_EQ(heartbeat->status, 401);
}

TEST(DevCoordinatorExchanges, WebSocketCanBeClosedOrDropped) {
    DevCoordinator coordinator;
    coordinator.add_account("carol", "secret1");
    const auto session = coordinator.create_session("carol");
    {
        // Each block has its own socket, destroyed at the end of the block. The second close again
        // reports exactly one, so the first socket is no longer counted.
        LiveSocket socket(*request_live_ticket(coordinator.origin(), session.token, kTicketLimit));
        ASSERT_TRUE(coordinator.wait_for_live_sockets(1));
        EXPECT_EQ(coordinator.close_live(false), 1u);
        // With false the coordinator performs the WebSocket closing handshake, which the library
        // reports as this particular error.
        EXPECT_EQ(socket.read_error(), websocket::error::closed);
    }
    {
        LiveSocket socket(*request_live_ticket(coordinator.origin(), session.token, kTicketLimit));
        ASSERT_TRUE(coordinator.wait_for_live_sockets(1));
        EXPECT_EQ(coordinator.close_live(true), 1u);
        const auto error = socket.read_error();
        // With true the connection ends without a closing handshake. The exact error is left open;
        // it only has to be an error other than a proper close.
        EXPECT_TRUE(error && error != websocket::error::closed) << error.message();
    }
}

TEST(DevCoordinatorExchanges, MintedTicketsVerifyFromManyThreadsOnOneClient) {
    DevCoordinator coordinator;
    // One grant with its three optional parts filled in backs both tickets. They differ in their
    // options: `plain` names node-a, while `contextual` requires the request to state a matching
    // context.
    VerifyResponse grant = DevCoordinator::grant("dave", true);
    grant.public_reservation = PublicReservation{"res-9", 4096};
    grant.room = RoomGrant{100, true, "room-1", "space-1", "public"};
    grant.storage_move = StorageMoveGrant{false, "move-1", "node-a", "node-b"};
    testing::TicketOptions for_node_a;
    for_node_a.node_id = "node-a";
    testing::TicketOptions matching_context;
    matching_context.require_context = true;
    const std::string plain = coordinator.mint_ticket(grant, for_node_a);
    const std::string contextual = coordinator.mint_ticket(grant, matching_context);
    // The made-up ticket used below has the same 43 characters, so its length does not set it
    // apart from a real one.
    EXPECT_EQ(plain.size(), 43u);

    auto client = https_client(std::chrono::seconds(15));
    ASSERT_TRUE(client);
    // Eight threads increment this at once, so it must be atomic. Each makes ten calls through the
    // one shared client, which gives the 80 expected after the join.
    std::atomic<int> matched = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // A failed call holds no response and so does not equal the grant. Errors and altered
            // answers both leave the count short.
            for (int i = 0; i < 10; ++i)
                if (verify_ticket(*client, coordinator.origin(), "node-a", plain) == grant)
                    ++matched;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(matched.load(), 80);

    // The wrong node, or an unknown ticket, is not authorised.
    EXPECT_FALSE(verify_ticket(*client, coordinator.origin(), "node-b", plain)->authorized);
    EXPECT_FALSE(
        verify_ticket(*client, coordinator.origin(), "node-a", std::string(43, 'x'))->authorized);

    // Context grants only for the request that names them.
    auto bare = verify_ticket(*client, coordinator.origin(), "node-a", contextual);
    // Without a context the ticket still authorises, but the reservation, room and storage move
    // are left out. The call below names all three and gets the complete grant back.
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->authorized);
    EXPECT_FALSE(bare->public_reservation || bare->room || bare->storage_move);
    TicketContext context{"res-9", TicketContext::SpaceRoom{"space-1", "room-1"}, "move-1"};
    EXPECT_EQ(verify_ticket(*client, coordinator.origin(), "node-a", contextual, context), grant);

    const auto requests = coordinator.requests("/api/nodes/tickets/verify");
    // 80 calls from the threads, two refused ones, one without context and one with it make 84, so
    // refused verifications are recorded too.
    ASSERT_EQ(requests.size(), 84u);
    // Compared as parsed JSON, so the order of keys does not matter. It shows where each part of
    // the context ends up in the request body.
    EXPECT_EQ(
        requests.back().json_body(),
        json::Json::parse(R"({"kestaRoomId":"room-1","kestaSpaceId":"space-1","nodeId":"node-a",
                                    "reservationId":"res-9","storageMoveId":"move-1","ticket":")" +
                          contextual + "\"}"));
}

TEST(DevCoordinatorExchanges, HeartbeatRepliesFollowTheScript) {
    DevCoordinator coordinator;
    coordinator.add_account("erin", "secret1");
    const auto session = coordinator.create_session("erin");
    auto client = https_client(std::chrono::seconds(30));
    ASSERT_TRUE(client);
    const HttpRequest request = heartbeat_request(coordinator.origin(), session.token);

    // Unscripted: an id for the device and the quota split in halves.
    auto first = client->send(request);
    // The request reports a quota of 1000, so each space is given 500.
    ASSERT_TRUE(first) << first.error();
    const auto standard = json::Json::parse(first->body);
    EXPECT_EQ(standard["nodeId"], "dev-node-1");
    EXPECT_EQ(standard["spaces"]["private"]["quotaBytes"], 500);
    EXPECT_EQ(standard["spaces"]["public"]["quotaBytes"], 500);

    testing::HeartbeatReply reply;
    reply.node_id = "node-x";
    reply.wifi_only = true;
    reply.private_quota_bytes = 7;
    reply.public_quota_bytes = 3;
    reply.run_quick_test = true;
    reply.erase_user_jobs = {{"job-1", "frank"}};
    coordinator.script_heartbeat(reply);
    // Scripted once, on top of the heartbeat reply. The next request gets the 503 and does not use
    // up the reply, which the request after it receives.
    coordinator.script_status("/api/nodes/heartbeat", 503, true);

    auto refused = client->send(request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    auto scripted = client->send(request);
    ASSERT_TRUE(scripted);
    EXPECT_EQ(scripted->status, 200);
    EXPECT_EQ(json::Json::parse(scripted->body), reply.to_json());

    testing::ScriptedReply html;
    html.path = "/api/nodes/heartbeat";
    html.raw_body = "<html>";
    html.once = true;
    coordinator.script(html);
    auto garbage = client->send(request);
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->body, "<html>");

    const auto requests = coordinator.requests("/api/nodes/heartbeat");
    // The unscripted answer, the 503, the scripted reply and the HTML body make four; the
    // coordinator records requests whatever it answers. Header names are looked up in lower case.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + session.token);
    EXPECT_EQ(requests[0].body, *request.json_body);
}

TEST(DevCoordinatorExchanges, HeartbeatKeepsTheNodesIdAndMergesChanges) {
    DevCoordinator coordinator;
    coordinator.add_account("erin", "secret1");
    const auto session = coordinator.create_session("erin");
    auto client = https_client(std::chrono::seconds(30));
    ASSERT_TRUE(client);
    // Throws instead of using an ASSERT macro, because those return without a value and this
    // lambda has to return the parsed answer.
    auto send = [&](const json::Json& report) {
        HttpRequest request = heartbeat_request(coordinator.origin(), session.token);
        request.json_body = report.dump();
        auto answer = client->send(request);
        if (!answer || answer->status != 200) throw std::runtime_error("heartbeat refused");
        return json::Json::parse(answer->body);
    };
    // A null nodeId is a node that has none yet, and the coordinator assigns one. The second
    // report brings its own id and gets that one back.
    const json::Json unassigned = {{"deviceKey", "dk-1"}, {"nodeId", nullptr}, {"quotaBytes", 10}};
    const json::Json chosen = {
        {"deviceKey", "dk-2"}, {"nodeId", "chosen-by-test"}, {"quotaBytes", 10}};

    EXPECT_EQ(send(unassigned)["nodeId"], "dev-node-1");
    EXPECT_EQ(send(unassigned)["nodeId"], "dev-node-1") << "the same device keeps its id";
    EXPECT_EQ(send(chosen)["nodeId"], "chosen-by-test");

    // Names just one policy key. The other three must survive in the answer, so nested objects are
    // merged rather than replaced.
    coordinator.change_heartbeat({{"policy", {{"allowDownloads", false}}}, {"deviceName", "Den"}});
    // The final true makes this change apply to one heartbeat only, while the change above stays
    // in force. Both show up in the next answer.
    coordinator.change_heartbeat(
        {{"runQuickTest", true}, {"eraseUserJobs", {{{"id", "e"}, {"username", "u"}}}}}, true);
    const json::Json changed = send(chosen);
    EXPECT_EQ(changed["policy"], (json::Json{{"allowDownloads", false},
                                             {"allowUploads", true},
                                             {"chargingOnly", false},
                                             {"wifiOnly", false}}));
    EXPECT_EQ(changed["deviceName"], "Den");
    EXPECT_EQ(changed["runQuickTest"], true);
    EXPECT_EQ(changed["eraseUserJobs"].size(), 1u);
    const json::Json standing = send(chosen);
    EXPECT_EQ(standing["deviceName"], "Den");
    EXPECT_FALSE(standing.contains("runQuickTest")) << "a one-shot change is used once";

    const auto reports = coordinator.heartbeat_reports();
    // Two unassigned and three chosen reports were sent, so index 4 is the last of them.
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0], unassigned);
    EXPECT_EQ(reports[4], chosen);
}

TEST(DevCoordinatorExchanges, HealthAnswersAndCanBeScripted) {
    DevCoordinator coordinator;
    auto client = https_client(std::chrono::seconds(3));
    ASSERT_TRUE(client);
    HttpRequest health;
    health.url = coordinator.origin() + "/api/health?fresh=1";
    EXPECT_EQ(client->send(health)->status, 200);
    coordinator.script_status("/api/health", 503);
    EXPECT_EQ(client->send(health)->status, 503);
    coordinator.clear_scripts();
    EXPECT_EQ(client->send(health)->status, 200);
    // Requests are looked up by the path without its query, but the recorded path keeps the query.
    EXPECT_EQ(coordinator.requests("/api/health").at(0).path, "/api/health?fresh=1");
}

}  // namespace
}  // namespace vesk
