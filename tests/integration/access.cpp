/*
 * Runs a node against a scripted coordinator and checks which requests get in, which are turned
 * away and how often the coordinator is asked. Most tests send a status request and then compare
 * the number and content of the recorded verification calls, because that count shows whether an
 * answer came from the node's ticket cache. Tickets come either from the coordinator fixture,
 * which knows them, or are made up and accepted through a scripted reply. A script has to be in
 * place before the request it is meant for, and counts run on within a test until the recorded
 * requests are cleared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/node_fixture.hpp"

namespace vesk::testing {
namespace {

constexpr const char* kVerifyPath = "/api/nodes/tickets/verify";
constexpr const char* kUnauthorizedBody = R"({"error":"Authentication required."})";

// The count covers everything recorded so far, so tests compare it with a running total or clear
// the record first.
std::size_t verify_calls(RunningNode& node) {
    return node.coordinator().requests(kVerifyPath).size();
}

// Throws on an empty record instead of calling `back()` on it, which would be undefined.
json::Json last_verify_body(RunningNode& node) {
    auto calls = node.coordinator().requests(kVerifyPath);
    if (calls.empty()) throw std::runtime_error("no verification call was made");
    return calls.back().json_body();
}

// Compares the complete refusal, headers and body included. Using it for every kind of failure is
// what shows that a caller cannot tell one reason from another.
void expect_unauthorized(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 401) << answer.raw;
    EXPECT_EQ(answer.reason, "Unauthorized");
    EXPECT_EQ(answer.header("www-authenticate"), "Bearer");
    EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
    EXPECT_EQ(answer.body, kUnauthorizedBody);
}

// No ticket and no session token may ever reach the node's log lines.
void expect_no_credentials_logged(RunningNode& node, const std::vector<std::string>& tickets) {
    // The session token is read from the node's own configuration file, so the search is for the
    // value this run really uses. The log is what has been collected up to this call, which is why
    // tests call it last.
    std::ifstream config(node.home().config_file());
    const json::Json saved = json::Json::parse(config);
    std::vector<std::string> secrets = tickets;
    secrets.push_back(saved.at("token").get<std::string>());
    const std::string logged =
        node.process().collected_errors() + node.process().collected_output();
    for (const std::string& secret : secrets)
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

// A well-formed ticket the coordinator has never minted.
std::string unknown_ticket(char fill) {
    // 43 characters long, so it passes the node's check of the form and the refusal has to come
    // from the coordinator.
    return std::string(43, fill);
}

// Sends requests without tickets and finally checks that the coordinator was never asked.
TEST(Access, HealthAndPreflightNeedNoTicket) {
    RunningNode node;
    HttpAnswer health = node.call("GET", "/v1/health?probe=1", std::nullopt);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"protocol":"tus/1.0.0","status":"ok"})");

    // The first path does not exist and the other two need a ticket, yet all of them get the same
    // preflight answer.
    for (const char* target : {"/nowhere/at/all", "/v1/status", "/v1/storage"}) {
        HttpAnswer preflight = node.call("OPTIONS", target, std::nullopt);
        EXPECT_EQ(preflight.status, 204) << target;
        EXPECT_EQ(preflight.reason, "No Content");
        EXPECT_EQ(preflight.header("tus-resumable"), "1.0.0");
        EXPECT_EQ(preflight.header("tus-version"), "1.0.0");
        EXPECT_EQ(preflight.header("tus-extension"), "creation,termination");
        EXPECT_EQ(preflight.header("access-control-max-age"), "600");
        EXPECT_EQ(preflight.header("content-length"), "0");
        EXPECT_EQ(preflight.body, "");
    }
    // A preflight carrying a ticket is still answered before (and without) verification.
    EXPECT_EQ(node.call("OPTIONS", "/v1/status", node.owner_ticket()).status, 204);

    // The exemption is for GET on the exact path: another method or a trailing slash needs a
    // ticket like any other request. The query in the first call above does not matter.
    EXPECT_EQ(node.call("HEAD", "/v1/health", std::nullopt).status, 401);
    expect_unauthorized(node.call("GET", "/v1/health/", std::nullopt));
    expect_unauthorized(node.call("GET", "/v1/status", std::nullopt));
    EXPECT_EQ(verify_calls(node), 0u);
}

TEST(Access, OwnerSeesStatus) {
    RunningNode node;
    HttpAnswer status = node.call("GET", "/v1/status", node.owner_ticket());
    ASSERT_EQ(status.status, 200) << status.raw;
    // Comparing the text rather than parsed JSON also fixes the order of the members and the
    // absence of further ones. Each quota is 1 GiB.
    EXPECT_EQ(
        status.body,
        "{\"port\":" + std::to_string(node.port()) +
            R"(,"spaces":{"private":{"quotaBytes":1073741824,"usedBytes":0},"public":{"quotaBytes":1073741824,"usedBytes":0}},"status":"online","uploadCount":0,"usedBytes":0})");
}

TEST(Access, PlainTicketsAreVerifiedOncePerGrant) {
    RunningNode node;
    const std::string ticket = node.owner_ticket();
    ASSERT_EQ(node.call("GET", "/v1/status", ticket).status, 200);
    ASSERT_EQ(node.call("GET", "/v1/status", ticket).status, 200);
    // The same ticket in the query finds the entry that the header filled, so three requests cost
    // one verification.
    ASSERT_EQ(node.call("GET", "/v1/status?access_token=" + ticket, std::nullopt).status, 200);
    EXPECT_EQ(verify_calls(node), 1u);
    EXPECT_EQ(last_verify_body(node), (json::Json{{"nodeId", node.node_id()}, {"ticket", ticket}}));

    // A space without a room is no context: the cached grant serves it and nothing is sent.
    ASSERT_EQ(node.call("GET", "/v1/status", ticket, {{"x-ostrel-kesta-space", "space-1"}}).status,
              200);
    // The reverse case, a room without a space, is no context either.
    ASSERT_EQ(
        node.call("GET", "/v1/status", ticket, {{"x-movaquintero-kesta-room", "room-1"}}).status,
        200);
    EXPECT_EQ(verify_calls(node), 1u);

    // A different ticket for the same caller is a different cache entry.
    ASSERT_EQ(node.call("GET", "/v1/status", node.owner_ticket()).status, 200);
    // The cache is keyed by the ticket and not by the user it stands for.
    EXPECT_EQ(verify_calls(node), 2u);
    expect_no_credentials_logged(node, {ticket});
}

// Requests with context bypass the cache in both directions: they are verified each time and leave
// nothing behind for the plain ticket.
TEST(Access, ContextHeadersAreSentEveryTimeFirstSpellingWinning) {
    RunningNode node;
    const std::string ticket = node.owner_ticket();
    struct ContextCase {
        std::vector<std::pair<std::string, std::string>> headers;
        json::Json sent;  // members beyond nodeId and ticket
    };
    // Each header is resolved on its own: in the fifth case the space comes from the second
    // spelling and the room from the first. The last case shows that a header with an empty value
    // still counts as present and is sent as an empty string.
    const std::vector<ContextCase> cases = {
        {{{"X-Ostrel-Public-Reservation", "res-1"}}, {{"reservationId", "res-1"}}},
        {{{"x-movaquintero-public-reservation", "res-2"}}, {{"reservationId", "res-2"}}},
        {{{"x-movaquintero-public-reservation", "old"}, {"x-ostrel-public-reservation", "new"}},
         {{"reservationId", "new"}}},
        {{{"x-ostrel-kesta-space", "s"}, {"x-ostrel-kesta-room", "r"}},
         {{"kestaSpaceId", "s"}, {"kestaRoomId", "r"}}},
        {{{"x-movaquintero-kesta-space", "s2"},
          {"x-ostrel-kesta-room", "r2"},
          {"x-movaquintero-kesta-room", "old"}},
         {{"kestaSpaceId", "s2"}, {"kestaRoomId", "r2"}}},
        {{{"x-ostrel-storage-move", "move-1"}}, {{"storageMoveId", "move-1"}}},
        // The storage move header has no second spelling.
        {{{"x-movaquintero-storage-move", "move-2"}, {"x-ostrel-public-reservation", ""}},
         {{"reservationId", ""}}},
    };
    std::size_t expected_calls = 0;
    for (const ContextCase& c : cases) {
        json::Json sent = {{"nodeId", node.node_id()}, {"ticket", ticket}};
        // Merges the expected extra members into the two that are sent every time, so the
        // comparison below also fails on a member too many.
        sent.update(c.sent);
        // The second round repeats the request unchanged; if a verdict with context were cached,
        // the count would stay behind here.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(node.call("GET", "/v1/status", ticket, c.headers).status, 200);
            EXPECT_EQ(verify_calls(node), ++expected_calls) << sent.dump();
            EXPECT_EQ(last_verify_body(node), sent);
        }
    }
    // None of those requests filled the cache for the plain ticket.
    ASSERT_EQ(node.call("GET", "/v1/status", ticket).status, 200);
    // Of these two plain requests the first has to ask and the second is served from the cache,
    // hence one more call in total.
    ASSERT_EQ(node.call("GET", "/v1/status", ticket).status, 200);
    EXPECT_EQ(verify_calls(node), expected_calls + 1);
}

// The scheme is matched exactly, including its case and the single space, although HTTP itself
// treats scheme names as case-insensitive.
TEST(Access, OnlyTheExactBearerSchemeOrTheQueryCarriesATicket) {
    RunningNode node;
    const std::string ticket = node.owner_ticket();
    for (const std::string& authorization :
         std::vector<std::string>{"bearer " + ticket, "BEARER " + ticket, "Bearer  " + ticket,
                                  "Bearer" + ticket, "Token " + ticket, ticket})
        expect_unauthorized(
            node.call("GET", "/v1/status", std::nullopt, {{"Authorization", authorization}}));
    EXPECT_EQ(verify_calls(node), 0u);

    // An Authorization header of the wrong form is treated as absent, so the ticket in the query
    // is used.
    HttpAnswer from_query = node.call("GET", "/v1/status?access_token=" + ticket, std::nullopt,
                                      {{"authorization", "bearer " + ticket}});
    EXPECT_EQ(from_query.status, 200) << from_query.raw;
    // A proper header wins over the query, even when only the query holds a good ticket.
    expect_unauthorized(node.call("GET", "/v1/status?access_token=" + ticket, unknown_ticket('z')));
    // One call for the query ticket and one for the unknown ticket in the header. A third would
    // mean that the node had fallen back to the query after the refusal.
    EXPECT_EQ(verify_calls(node), 2u);
    expect_no_credentials_logged(node, {ticket});
}

// The ticket form itself is a unit table (server/access_control); here only that both ways of
// presenting a ticket go through it before any verification.
TEST(Access, MalformedTicketsNeverReachTheCoordinator) {
    RunningNode node;
    const std::string good = node.owner_ticket();
    // The first is one character short; the second has the right length but ends in "/", which the
    // URL-safe alphabet does not contain.
    for (const std::string& ticket : {good.substr(1), good.substr(0, 42) + "/"}) {
        expect_unauthorized(node.call("GET", "/v1/status", ticket));
        expect_unauthorized(node.call("GET", "/v1/status?access_token=" + ticket, std::nullopt));
    }
    // Percent-encoded padding in the query decodes to "=", which is refused as well.
    expect_unauthorized(
        node.call("GET", "/v1/status?access_token=" + good.substr(0, 42) + "%3D", std::nullopt));
    EXPECT_EQ(verify_calls(node), 0u);
}

// Seven tickets, each wrong in a different way, are tried twice, which must give fourteen
// verifications and the same answer every time.
TEST(Access, RefusedGrantsAllLookAlike) {
    RunningNode node;
    // The negative lifetime puts the expiry five seconds in the past.
    VerifyResponse expired = DevCoordinator::grant("alice", true, -5);
    VerifyResponse no_username = DevCoordinator::grant("alice", true);
    no_username.username.reset();
    VerifyResponse empty_username = DevCoordinator::grant("", true);
    VerifyResponse unauthorized = DevCoordinator::grant("alice", true);
    unauthorized.authorized = false;
    VerifyResponse no_expiry = DevCoordinator::grant("alice", true);
    no_expiry.expires_at.reset();

    std::vector<std::string> tickets = {
        node.ticket_for(expired),        node.ticket_for(no_username),
        node.ticket_for(empty_username), node.ticket_for(unauthorized),
        node.ticket_for(no_expiry),      unknown_ticket('q')};
    TicketOptions other_node;
    // The grant itself is good, but the ticket was minted for another node.
    other_node.node_id = "some-other-node";
    tickets.push_back(
        node.coordinator().mint_ticket(DevCoordinator::grant("owner", true), other_node));

    std::size_t calls = 0;
    for (const std::string& ticket : tickets) {
        // A refusal is never cached: each attempt asks again.
        for (int round = 0; round < 2; ++round) {
            expect_unauthorized(node.call("GET", "/v1/status", ticket));
            EXPECT_EQ(verify_calls(node), ++calls);
        }
    }
    expect_no_credentials_logged(node, tickets);
}

// The whole answer is scripted, so the member is really missing from the JSON. The expiry,
// 4102444800, is the start of the year 2100, so time plays no part in the refusal.
TEST(Access, AnswerWithoutUsernameMemberIsRefused) {
    RunningNode node;
    ScriptedReply reply;
    reply.path = kVerifyPath;
    reply.body = json::Json{{"authorized", true}, {"expiresAt", 4102444800}, {"isOwner", true}};
    node.coordinator().script(reply);
    expect_unauthorized(node.call("GET", "/v1/status", unknown_ticket('a')));
    // The same answer with a name is accepted, so the refusal above was the missing name.
    reply.body->emplace("username", "alice");
    // The same ticket is used again; that it now works also shows that the refusal was not
    // remembered.
    node.coordinator().script(reply);
    EXPECT_EQ(node.call("GET", "/v1/status", unknown_ticket('a')).status, 200);
}

// Each trouble gets a ticket that is really valid, so the scripted reply is the sole reason for
// the refusal.
TEST(Access, CoordinatorTroubleLooksLikeAnyOtherRefusal) {
    RunningNode node;
    const json::Json good_grant = DevCoordinator::grant("owner", true).to_json();
    std::vector<ScriptedReply> troubles(6);
    troubles[0].status = 500;
    troubles[0].body = good_grant;  // a refusal status, whatever the body says
    troubles[1].raw_body = "<html>certainly not JSON</html>";
    // The repeated member has the same value both times, so the refusal is about the repetition
    // and not about a contradiction.
    troubles[2].raw_body =
        R"({"authorized":true,"authorized":true,"username":"owner","expiresAt":4102444800})";
    troubles[3].drop = true;
    troubles[4].delay_ms = 300;
    troubles[4].status = 503;
    troubles[5].body =
        json::Json{{"expiresAt", 4102444800}, {"username", "owner"}};  // no "authorized"
    std::vector<std::string> tickets;
    for (ScriptedReply& trouble : troubles) {
        const std::string ticket = node.owner_ticket();
        tickets.push_back(ticket);
        trouble.path = kVerifyPath;
        node.coordinator().script(trouble);
        const std::size_t calls_before = verify_calls(node);
        expect_unauthorized(node.call("GET", "/v1/status", ticket));
        // Asks for more calls, not for exactly one, so the check also holds if a failed call is
        // tried again.
        EXPECT_GT(verify_calls(node), calls_before);
        // Nothing of the trouble stuck: once the coordinator answers properly, the ticket works.
        node.coordinator().clear_scripts();
        // The node has to ask again here, and the coordinator's ordinary answer lets the ticket
        // in.
        EXPECT_EQ(node.call("GET", "/v1/status", ticket).status, 200);
    }
    expect_no_credentials_logged(node, tickets);
}

// The health check afterwards shows that the node is up, and that the missing coordinator affects
// just the requests that need a ticket.
TEST(Access, UnreachableCoordinatorGivesUnauthorized) {
    NodeOptions options;
    options.config_overrides = {{"apiOrigin", "http://127.0.0.1:" + std::to_string(free_port())}};
    RunningNode node(std::move(options));
    expect_unauthorized(node.call("GET", "/v1/status", unknown_ticket('b')));
    EXPECT_EQ(node.call("GET", "/v1/health", std::nullopt).status, 200);
}

// The configuration is overridden and the heartbeat scripted before the start, because the first
// heartbeat could otherwise supply the id that the test needs to be absent.
TEST(Access, NodeWithoutIdAuthenticatesNoOne) {
    NodeOptions options;
    options.config_overrides = {{"nodeId", nullptr}};
    options.start = false;
    RunningNode node(std::move(options));
    // No heartbeat reply may assign an id meanwhile.
    node.coordinator().script_status("/api/nodes/heartbeat", 503);
    node.start();
    ScriptedReply reply;  // the coordinator would accept anything
    reply.path = kVerifyPath;
    reply.body = DevCoordinator::grant("owner", true).to_json();
    node.coordinator().script(reply);
    expect_unauthorized(node.call("GET", "/v1/status", unknown_ticket('c')));
    // The refusal came before any call, although the coordinator would have said yes.
    EXPECT_EQ(verify_calls(node), 0u);
}

// The limit is shortened through the test-only setting; its production value is a unit test's.
TEST(Access, SlowCoordinatorHoldsTheRequestUpToTheClientLimit) {
    // The environment has to be changed before the process starts, so the fixture is created
    // without starting it.
    RunningNode node(NodeOptions{.start = false});
    node.home().environment["OSTREL_VESK_TEST_COORDINATOR_TIME_LIMIT_MS"] = "1500";
    node.start();
    ScriptedReply slow;
    slow.path = kVerifyPath;
    slow.body = DevCoordinator::grant("owner", true).to_json();
    slow.delay_ms = 4000;
    slow.once = true;
    node.coordinator().script(slow);
    const auto started = std::chrono::steady_clock::now();
    // The test's own limit of ten seconds is longer than both the node's limit and the
    // coordinator's delay, so whatever ends the wait is the node.
    HttpAnswer answer = exchange(
        node.port(),
        build_request("GET", "/v1/status", {{"Authorization", "Bearer " + unknown_ticket('d')}}),
        std::chrono::seconds(10));
    const auto waited = std::chrono::steady_clock::now() - started;
    expect_unauthorized(answer);
    // The lower bound lies 100 ms under the limit of 1500 to allow for timer differences. The
    // upper one is the coordinator's delay: finishing before it proves that the node gave up
    // rather than waiting for the reply.
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
}

// 43-character URL-safe tickets, all distinct.
std::vector<std::string> distinct_tickets(std::size_t count) {
    std::vector<std::string> tickets;
    for (std::size_t i = 0; i < count; ++i) {
        std::string number = std::to_string(i);
        // The number is padded on the left to 43 characters: 7 gives 42 times "T" and then "7",
        // 1024 gives 39 times "T" and "1024". Digits follow letters, so two numbers never give the
        // same ticket.
        tickets.push_back(std::string(43 - number.size(), 'T') + number);
    }
    return tickets;
}

// Sends one authenticated status request per ticket over `workers` threads; returns the statuses.
std::vector<int> status_for_each(RunningNode& node, const std::vector<std::string>& tickets,
                                 std::size_t workers = 4) {
    // Sized in advance so that the threads can write without a lock: each index belongs to one
    // thread, and the vector never grows.
    std::vector<int> statuses(tickets.size());
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            // Worker w takes the tickets w, w + workers and so on; with four workers, number 1
            // handles 1, 5, 9. Together they cover every index once.
            for (std::size_t i = w; i < tickets.size(); i += workers)
                statuses[i] = call(node.port(), "GET", "/v1/status", tickets[i]).status;
        });
    // Joining before the return is required, since the threads hold references to the local
    // vector.
    for (std::thread& thread : threads) thread.join();
    return statuses;
}

// Fills the cache one ticket beyond its 1024 entries, then turns the coordinator around so that
// each ticket's status shows whether it is still cached.
TEST(Access, FullCacheEvictsExactlyOneEntryPerNewTicket) {
    RunningNode node;
    ScriptedReply accept_all;  // every ticket is the owner's, for an hour
    accept_all.path = kVerifyPath;
    accept_all.body = DevCoordinator::grant("owner", true).to_json();
    node.coordinator().script(accept_all);

    const std::vector<std::string> tickets = distinct_tickets(1025);
    const std::vector<int> first = status_for_each(node, tickets);
    EXPECT_EQ(std::count(first.begin(), first.end(), 200), 1025);
    // Every ticket is new, so each must cost one call. A smaller count would make the second half
    // meaningless.
    ASSERT_EQ(verify_calls(node), 1025u);

    // From now on the coordinator refuses, so only cached tickets still get in: all but one.
    node.coordinator().clear_requests();
    ScriptedReply refuse_all;
    refuse_all.path = kVerifyPath;
    refuse_all.body = json::Json{{"authorized", false}};
    node.coordinator().script(refuse_all);
    // The order is the same as before, but which ticket was evicted is left open, because the
    // threads make the order of arrival vary. A refused ticket is not stored, so asking for the
    // missing one pushes out no other.
    const std::vector<int> second = status_for_each(node, tickets);
    EXPECT_EQ(std::count(second.begin(), second.end(), 200), 1024);
    EXPECT_EQ(std::count(second.begin(), second.end(), 401), 1);
    // Just the evicted ticket led to a call, so the other 1024 were answered from the cache.
    EXPECT_EQ(verify_calls(node), 1u);
}

}  // namespace
}  // namespace vesk::testing
