/*
 * Exercises the calls to the coordinator over real HTTP, against local servers that give a
 * prepared answer and record the raw requests. Sign-in, live ticket and ticket verification are
 * each checked both ways: the exact bytes sent, and what each kind of answer turns into. The later
 * tests take the shared HTTP client through refused connections, time limits, stop requests,
 * broken TLS and concurrent use. Checks on recorded requests come after the call has returned, and
 * an empty record proves that bad input was stopped before any connection.
 */
#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/node_settings.hpp"
#include "coordinator/client.hpp"
#include "coordinator/live_ticket.hpp"
#include "coordinator/sign_in.hpp"
#include "coordinator/verify_ticket.hpp"
#include "support/canned_server.hpp"
#include "support/eventually.hpp"

namespace vesk {
namespace {

using testing::CannedAnswer;
using testing::CannedServer;
using testing::http_answer;
using testing::request_body;

// Taken from a default-constructed NodeSettings, so variables in the environment do not change it.
const std::chrono::milliseconds kTicketLimit = NodeSettings{}.live_ticket_limit;

// A complete successful login answer, for tests that are about the request or the input checks and
// not about decoding.
constexpr std::string_view kLoginAnswer =
    R"({"sessionToken":"tok-1","user":{"createdAt":1700000000,"id":"u-1","role":"user","username":"Alice"}})";

// Counts copies, not bytes: repeat("é", 129) is 129 characters in 258 bytes of UTF-8. Zero or
// fewer copies give an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Expected values computed with Python's hashlib.pbkdf2_hmac("sha256", password, salt, 600000).
TEST(PasswordProof, MatchesIndependentlyComputedValues) {
    struct Case {
        std::string username, password, proof;
    };
    const std::vector<Case> cases = {
        // The salt holds the name in lower case: this is also the value for "alice".
        {"ALICE", "correct horse", "MxEXKU8ZFjGsXLtlPRWFesBc-uumQhSUT700Xqpgw5h"},
        // Only ASCII letters are lowered: "Ä" stays as it is in the salt.
        {"ÄRGER", "pässwörd", "MzNxrZsnjz_QyWgMOZwt2avZc8Lhc_5001ZVBrBTd_Q"},
        {"élise bob", " spaced  ", "nU8I3we37Ao2HCBWX7onIObgzCLapcjFyOU0X41hiVs"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(password_proof(c.username, c.password), c.proof) << c.username;
}

TEST(CoordinatorUrl, DropsEveryTrailingSlashOfTheOrigin) {
    // All three spellings must end in the same URL, with exactly one slash between host and path.
    for (std::string_view origin :
         {"https://api.example", "https://api.example/", "https://api.example///"})
        EXPECT_EQ(coordinator_url(origin, "/api/health"), "https://api.example/api/health")
            << origin;
    // Only slashes at the end of the origin go: the "//" after the scheme and the path "/base"
    // both stay.
    EXPECT_EQ(coordinator_url("http://h:8/base//", "/api/x"), "http://h:8/base/api/x");
}

TEST(SignIn, RefusesBadInputBeforeAnyRequest) {
    struct Case {
        std::string username, password, message;
    };
    // Each row breaks one rule. The second name holds a space, a tab and a no-break space, so
    // trimming must know more than ASCII blanks for it to count as empty. The passwords lie just
    // outside the limits, at 5 and 129 characters.
    const std::vector<Case> cases = {
        {"", "secret1", "Username is required."},
        {" \t\u00a0 ", "secret1", "Username is required."},
        {"alice", "12345", "Password must be 6–128 characters."},
        // Five characters in ten bytes: counted in characters.
        {"alice", "ééééé", "Password must be 6–128 characters."},
        {"alice", std::string(129, 'x'), "Password must be 6–128 characters."},
        {"alice", repeat("é", 129), "Password must be 6–128 characters."},
    };
    // This server would accept any login, so a check that let bad input through would show up as a
    // success and as a recorded request.
    CannedServer server(200, kLoginAnswer);
    for (const Case& c : cases) {
        auto result = sign_in(server.origin(), c.username, c.password);
        ASSERT_FALSE(result) << c.password;
        EXPECT_EQ(result.error(), c.message);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(SignIn, AcceptsPasswordsAtTheLengthLimitsInCharacters) {
    // Lengths of exactly 6, 128 and 128 characters. The last is 42 * 3 + 2 = 128 characters but 42
    // * 5 + 2 = 212 bytes, because "€" takes three bytes; a limit counted in bytes would refuse
    // it.
    for (const std::string& password :
         {std::string("abcdef"), repeat("é", 128), repeat("ab€", 42) + "xy"}) {
        // A new server for each password, so that the request count below starts from zero.
        CannedServer server(200, kLoginAnswer);
        EXPECT_TRUE(sign_in(server.origin(), "alice", password)) << password;
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(SignIn, SendsTrimmedNameInItsCaseWithTheProofAndDeviceLabel) {
    CannedServer server(200, kLoginAnswer);
    // The origin ends in slashes and the name has blanks around it; neither may show in the
    // request checked below.
    auto result = sign_in(server.origin() + "//", "  Alice \n", "correct horse");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->session_token, "tok-1");
    EXPECT_EQ(result->user.username, "Alice");
    EXPECT_EQ(result->user.created_at, 1700000000);

    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    EXPECT_TRUE(request.starts_with("POST /api/auth/desktop/login HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: Ostrel-Vesk-Linux/0.2.6\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    // No session exists before sign-in, so no token may be sent.
    EXPECT_EQ(request.find("Authorization"), std::string::npos);
    // Keys in ascending byte order; the proof is the independently computed one for "alice".
    const std::string expected =
        R"({"deviceName":")" + device_label() +
        R"(","passwordProof":"MxEXKU8ZFjGsXLtlPRWFesBc-uumQhSUT700Xqpgw5h")"
        R"(,"username":"Alice"})";
    EXPECT_EQ(request_body(request), expected);
}

// One prepared answer and its outcome, shared by the sign-in and live-ticket tables. Failures are
// compared by their start only, so a message may go on after the given text.
struct AnswerCase {
    int status;
    std::string body;
    std::string content_type;
    std::string message_start;  // expected failure; empty for success
};

TEST(SignIn, ReportsEachKindOfAnswer) {
    // A string under "error" in a failure answer is passed on as the message. JSON without such a
    // string gives the fixed text, and a body that is not JSON gives the parser's own message,
    // even with status 502. With status 200, missing fields are failures, unknown keys are ignored
    // and a negative creation time is accepted.
    const std::vector<AnswerCase> cases = {
        {401, R"({"error":"Invalid username or password."})", "application/json",
         "Invalid username or password."},
        {500, R"({"error":42})", "application/json", "Login failed."},
        {400, R"(["error"])", "application/json", "Login failed."},
        {502, "<html><body>Bad Gateway</body></html>", "text/html",
         "expected value at line 1 column 1"},
        {200, R"({"sessionToken":"t"})", "application/json", "missing field `user`"},
        {200, R"({"sessionToken":"t","user":{"id":"i","role":"r","username":"n"}})",
         "application/json", "missing field `createdAt`"},
        {200,
         R"({"extra":[1,2],"sessionToken":"t","user":{"createdAt":-5,"id":"i","role":"r","username":"n","x":1}})",
         "application/json", ""},
    };
    for (const AnswerCase& c : cases) {
        // The whole response text is built here because the content type differs between rows.
        CannedServer server(CannedAnswer{http_answer(c.status, c.body, c.content_type)});
        auto result = sign_in(server.origin(), "alice", "secret1");
        if (c.message_start.empty()) {
            ASSERT_TRUE(result) << c.body << ": " << result.error();
            // The table has a single success row, so its creation time can be written out here.
            EXPECT_EQ(result->user.created_at, -5);
        } else {
            ASSERT_FALSE(result) << c.body;
            EXPECT_TRUE(result.error().starts_with(c.message_start))
                << c.body << " -> " << result.error();
        }
    }
}

TEST(LiveTicket, ReportsEachKindOfAnswer) {
    // The same rules as for sign-in, plus duplicates: a repeated key is refused both in a success
    // answer and in an error answer, so neither the first nor the last value wins silently. An
    // empty body with status 200 is a parse failure, not a ticket.
    const std::vector<AnswerCase> cases = {
        {200, R"({"url":"wss://live.example/s/1","ttl":30})", "application/json", ""},
        {401, R"({"error":"Session expired."})", "application/json", "Session expired."},
        {503, R"({"error":null})", "application/json", "Session watch could not be started."},
        {502, "Bad Gateway", "text/plain", "expected value at line 1 column 1"},
        {200, R"({"ticket":"x"})", "application/json", "missing field `url`"},
        {403, R"({"message":"no"})", "application/json", "Session watch could not be started."},
        {200, "", "application/json", "EOF while parsing a value"},
        {200, R"({"url":"ws://a","url":"ws://b"})", "application/json", "duplicate field `url`"},
        {401, R"({"error":"a","error":"b"})", "application/json", "duplicate field `error`"},
        {200, R"({"url":7})", "application/json", "invalid type: integer `7`, expected a string"},
    };
    for (const AnswerCase& c : cases) {
        CannedServer server(CannedAnswer{http_answer(c.status, c.body, c.content_type)});
        auto result = request_live_ticket(server.origin() + "/", "session-token", kTicketLimit);
        if (c.message_start.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, "wss://live.example/s/1");
            // at() throws when nothing was recorded, which fails the test cleanly where operator[]
            // would be undefined behaviour.
            const std::string request = server.requests().at(0);
            EXPECT_TRUE(request.starts_with("POST /api/auth/live-ticket HTTP/1.1\r\n"));
            EXPECT_NE(request.find("\r\nAuthorization: Bearer session-token\r\n"),
                      std::string::npos);
            // The endpoint gets an empty JSON object as its body; the session token travels only
            // in the header.
            EXPECT_EQ(request_body(request), "{}");
        } else {
            ASSERT_FALSE(result) << c.body;
            EXPECT_TRUE(result.error().starts_with(c.message_start)) << result.error();
        }
    }
}

TEST(LiveTicket, TokenThatCannotFormAHeaderFailsBeforeSending) {
    CannedServer server(200, R"({"url":"ws://x"})");
    // CR LF would end the header line and begin another one, and NUL and 0x7f are control
    // characters. The explicit length 3 keeps the NUL, since a plain C string would end at "a".
    for (const std::string& token :
         std::vector<std::string>{"abc\r\nX-Injected: 1", std::string("a\0b", 3), "a\x7f"}) {
        auto result = request_live_ticket(server.origin(), token, kTicketLimit);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().empty());
    }
    // Must come before the tab request below, which does reach the server and would be recorded.
    EXPECT_TRUE(server.requests().empty());
    // A horizontal tab is a legal header character.
    EXPECT_TRUE(request_live_ticket(server.origin(), "a\tb", kTicketLimit));
}

TEST(VerifyTicket, BodyCarriesOnlyThePresentContext) {
    using Context = TicketContext;
    struct Case {
        Context context;
        std::string body;
    };
    // Absent parts of the context are left out, not sent as null, and the keys that are present
    // stand in ascending byte order. The space and the room travel as a pair.
    const std::vector<Case> cases = {
        {{}, R"({"nodeId":"n-1","ticket":"T"})"},
        {{"res-1", std::nullopt, std::nullopt},
         R"({"nodeId":"n-1","reservationId":"res-1","ticket":"T"})"},
        {{std::nullopt, Context::SpaceRoom{"sp", "rm"}, "mv"},
         R"({"kestaRoomId":"rm","kestaSpaceId":"sp","nodeId":"n-1","storageMoveId":"mv","ticket":"T"})"},
    };
    for (const Case& c : cases) {
        CannedServer server(200, R"({"authorized":true})");
        auto client = https_client(std::chrono::seconds(15));
        ASSERT_TRUE(client);
        ASSERT_TRUE(verify_ticket(*client, server.origin() + "///", "n-1", "T", c.context));
        const std::string request = server.requests().at(0);
        EXPECT_TRUE(request.starts_with("POST /api/nodes/tickets/verify HTTP/1.1\r\n"));
        // Verification sends no bearer token; the ticket is in the body.
        EXPECT_EQ(request.find("Authorization"), std::string::npos);
        EXPECT_EQ(request_body(request), c.body);
    }
}

// Fields missing from the answer must keep the values of a default-constructed VerifyResponse.
// Comparing the whole struct also catches a field that was filled in by mistake.
TEST(VerifyTicket, OnlyAuthorizedTrueDecodesWithDefaults) {
    CannedServer server(200, R"({"authorized":true})");
    auto client = https_client(std::chrono::seconds(15));
    ASSERT_TRUE(client);
    const auto grant = verify_ticket(*client, server.origin(), "n", "t");
    ASSERT_TRUE(grant);
    VerifyResponse expected;
    expected.authorized = true;
    EXPECT_EQ(*grant, expected);
}

TEST(VerifyTicket, DecodesEveryGrant) {
    // The reservation size is 2^64 - 1, the largest unsigned 64-bit number; decoding through a
    // double would round it to 2^64. The unknown key "future" must be ignored.
    CannedServer server(200,
                        R"({"authorized":true,"expiresAt":1900000000,"isOwner":true,"username":"al",
        "publicReservation":{"id":"r","bytes":18446744073709551615},
        "kesta":{"limitBytes":5,"owner":false,"roomId":"rm","spaceId":"sp","storage":"public"},
        "storageMove":{"cleanup":true,"id":"m","sourceNodeId":"a","targetNodeId":"b"},"future":{}})");
    auto client = https_client(std::chrono::seconds(15));
    ASSERT_TRUE(client);
    const auto grant = verify_ticket(*client, server.origin(), "n", "t");
    ASSERT_TRUE(grant);
    // Filled by position, so the values must follow the declaration order of VerifyResponse and of
    // the nested grants.
    const VerifyResponse expected{true,
                                  1900000000,
                                  true,
                                  "al",
                                  PublicReservation{"r", 18446744073709551615ull},
                                  RoomGrant{5, false, "rm", "sp", "public"},
                                  StorageMoveGrant{true, "m", "a", "b"}};
    EXPECT_EQ(*grant, expected);
}

TEST(VerifyTicket, EveryUnusableAnswerIsAPlainFailure) {
    // A single bad field spoils the whole answer: a missing or repeated "authorized", a wrong
    // type, a fraction, a null, a negative limit or an incomplete nested object. In the last two
    // rows the status decides, so a body that says true grants nothing with 401 or 500.
    const std::vector<std::pair<int, std::string>> cases = {
        {200, R"({"isOwner":true,"username":"al"})"},
        {200, R"({"authorized":true,"authorized":true})"},
        {200, R"({"authorized":"yes"})"},
        {200, R"({"authorized":true,"expiresAt":1.5})"},
        {200, R"({"authorized":true,"isOwner":null})"},
        {200,
         R"({"authorized":true,"kesta":{"limitBytes":-1,"owner":false,"roomId":"r","spaceId":"s","storage":"p"}})"},
        {200, R"({"authorized":true,"storageMove":{"id":"m"}})"},
        {200, "<html></html>"},
        {401, R"({"authorized":true})"},
        {500, R"({"authorized":true})"},
    };
    auto client = https_client(std::chrono::seconds(15));
    ASSERT_TRUE(client);
    // One client is used for every row although each server has its own origin, so a failed
    // exchange must not upset the following one.
    for (const auto& [status, body] : cases) {
        CannedServer server(status, body);
        EXPECT_FALSE(verify_ticket(*client, server.origin(), "n", "t")) << status << " " << body;
    }
}

TEST(CoordinatorClient, UnreachableServerFailsWithTheLibraryDescription) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    auto result = request_live_ticket(origin, "token", kTicketLimit);
    ASSERT_FALSE(result);
    // The failure must name the host, so that a user can tell which server was not reached.
    EXPECT_NE(result.error().find("127.0.0.1"), std::string::npos) << result.error();
    auto client = https_client(std::chrono::seconds(15));
    ASSERT_TRUE(client);
    EXPECT_FALSE(verify_ticket(*client, origin, "n", "t"));
}

TEST(CoordinatorClient, SlowServerEndsAtTheTimeLimit) {
    // The answer is held back for 10 s while the client may wait 1 s. The bound of 2.5 s below
    // leaves room for a slow machine and still rules out having waited for the answer.
    CannedServer server(CannedAnswer{http_answer(200, "{}"), std::chrono::seconds(10)});
    auto client = https_client(std::chrono::seconds(1));
    ASSERT_TRUE(client);
    const auto started = std::chrono::steady_clock::now();
    HttpRequest request;
    request.url = server.origin() + "/slow";
    auto result = client->send(request);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

// A stop wakes the wait for the server at once, and the client serves its next request as usual.
TEST(CoordinatorClient, StopAbandonsTheExchangeAtOnce) {
    // Neither the held answer (20 s) nor the client's limit (30 s) can end the exchange within the
    // 500 ms allowed below, so only the stop can.
    CannedServer slow(CannedAnswer{http_answer(200, "{}"), std::chrono::seconds(20)});
    CannedServer quick(200, "{}");
    auto client = https_client(std::chrono::seconds(30));
    ASSERT_TRUE(client);
    std::stop_source stop;
    std::chrono::steady_clock::time_point stopped;
    // Waits until the request has reached the server, so that the stop meets an exchange under way
    // and not one that has yet to begin. The time is taken before the stop is requested, so the
    // measured span includes the whole wake-up.
    std::thread stopper([&] {
        test::eventually([&] { return !slow.requests().empty(); });
        stopped = std::chrono::steady_clock::now();
        stop.request_stop();
    });

    HttpRequest request;
    request.url = slow.origin() + "/held";
    request.stop = stop.get_token();
    auto result = client->send(request);
    const auto returned = std::chrono::steady_clock::now();
    // Joining first makes it sound to read the time point, a plain variable written by the other
    // thread.
    stopper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error sending request for url (" + request.url +
                                  "): abandoned because a stop was requested");
    EXPECT_LT(returned - stopped, std::chrono::milliseconds(500));

    // The token in the request is still in the stopped state, so even a server that answers at
    // once gets no successful exchange.
    request.url = quick.origin() + "/after";
    auto after = client->send(request);
    ASSERT_FALSE(after) << "the stop still stands";
    // A default-constructed stop token has no stop state and can never be stopped, so the same
    // client and the same request now succeed.
    request.stop = {};
    after = client->send(request);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, 200);
}

TEST(CoordinatorClient, ServerClosingWithoutAnswerIsAFailure) {
    CannedServer server(CannedAnswer{"", {}, true});
    auto result = request_live_ticket(server.origin(), "token", kTicketLimit);
    ASSERT_FALSE(result);
    // Only some message is required here; its wording is left open.
    EXPECT_FALSE(result.error().empty());
}

TEST(CoordinatorClient, TlsFailureIsAFailure) {
    // A plain HTTP server behind an https origin: the TLS handshake cannot succeed.
    CannedServer server(200, R"({"url":"ws://x"})");
    // Gives the server's address an https scheme although it speaks plain HTTP.
    auto result = request_live_ticket(server.origin("https"), "token", kTicketLimit);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("SSL"), std::string::npos) << result.error();
}

TEST(CoordinatorClient, SharedClientServesConcurrentThreads) {
    CannedServer server(200, R"({"authorized":true})");
    auto client = https_client(std::chrono::seconds(15));
    ASSERT_TRUE(client);
    std::vector<std::thread> threads;
    // Atomic because four threads add to it. The threads hold references to these locals, so all
    // must be joined before the test ends. Four threads with five calls each make the expected 20.
    std::atomic<int> granted = 0;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (verify_ticket(*client, server.origin(), "n", "t")) ++granted;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(granted.load(), 20);
}

}  // namespace
}  // namespace vesk
