/*
 * Sends a small report over HTTP to a canned server and checks both what was sent and what comes
 * back. send_heartbeat turns a readable 200 reply into a HeartbeatResponse and a 401 into
 * SessionExpired; the other outcomes tried here become an error text. A caller therefore looks
 * first at whether there is an answer, and then at which alternative it holds.
 */
#include "heartbeat/send_heartbeat.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/node_settings.hpp"
#include "support/canned_server.hpp"

namespace vesk {
namespace {

using testing::CannedAnswer;
using testing::CannedServer;
using testing::http_answer;
using testing::request_body;

const std::chrono::milliseconds kTimeLimit = NodeSettings{}.heartbeat_time_limit;

constexpr std::string_view kReply =
    R"({"heartbeatAfterSeconds":45,"nodeId":"n-7","policy":{"allowDownloads":true,"allowUploads":true,)"
    R"("chargingOnly":false,"wifiOnly":false},"spaces":{"private":{"quotaBytes":2,"usedBytes":0},)"
    R"("public":{"quotaBytes":1,"usedBytes":0}}})";

// Two calls give the same JSON, which lets a test compare the body that was sent with a newly
// built report.
HeartbeatReport sample_report() {
    Config config;
    config.device_key = "dk";
    config.device_name = "Den";
    return build_report(config, {.private_bytes = 1, .public_bytes = 2}, {}, {}, std::nullopt, {});
}

TEST(SendHeartbeat, PostsTheReportWithTheBearerTokenAndDecodesTheReply) {
    CannedServer server(200, kReply);
    // The origin ends in a slash here and in none of the other tests; the request line below must
    // still have a single slash before "api".
    auto answer = send_heartbeat(sample_report(), server.origin() + "/", "tok-9", kTimeLimit);
    ASSERT_TRUE(answer) << answer.error();
    // Checked before std::get, which throws when the variant holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<HeartbeatResponse>(*answer));
    EXPECT_EQ(std::get<HeartbeatResponse>(*answer).node_id, "n-7");
    EXPECT_EQ(std::get<HeartbeatResponse>(*answer).heartbeat_after_seconds, 45u);

    // One heartbeat makes one request. The assertion also guards the index on the next line.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    EXPECT_TRUE(request.starts_with("POST /api/nodes/heartbeat HTTP/1.1\r\n")) << request;
    // The line breaks on both sides tie the match to a whole header line, so a longer token would
    // not pass.
    EXPECT_NE(request.find("\r\nAuthorization: Bearer tok-9\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(request_body(request), json::dump(sample_report().to_json()));
}

TEST(SendHeartbeat, UnauthorisedMeansTheSessionExpired) {
    CannedServer server(401, R"({"error":"Session expired."})");
    auto answer = send_heartbeat(sample_report(), server.origin(), "tok", kTimeLimit);
    ASSERT_TRUE(answer) << answer.error();
    // An expired session counts as an answer, not an error, so the caller can tell it apart by
    // type instead of by message text.
    EXPECT_TRUE(std::holds_alternative<SessionExpired>(*answer));
}

TEST(SendHeartbeat, OtherRefusalsFailWithTheStatusAndItsStandardPhrase) {
    struct Case {
        int status;
        std::string message;
    };
    // A 302 is reported like the other refusals, not followed. 599 has no standard phrase, so the
    // message ends right after the number.
    const std::vector<Case> cases = {
        {503, "Coordinator returned 503 Service Unavailable."},
        {403, "Coordinator returned 403 Forbidden."},
        {500, "Coordinator returned 500 Internal Server Error."},
        {302, "Coordinator returned 302 Found."},
        {429, "Coordinator returned 429 Too Many Requests."},
        {599, "Coordinator returned 599."},
    };
    for (const Case& c : cases) {
        // The body would decode as a good reply, which shows that the status is judged first.
        CannedServer server(c.status, kReply);
        auto answer = send_heartbeat(sample_report(), server.origin(), "tok", kTimeLimit);
        ASSERT_FALSE(answer) << c.status;
        EXPECT_EQ(answer.error(), c.message);
    }
}

TEST(SendHeartbeat, UndecodableRepliesAndUnreachableCoordinatorsFail) {
    CannedServer missing_policy(200, R"({"nodeId":"n"})");
    auto answer = send_heartbeat(sample_report(), missing_policy.origin(), "tok", kTimeLimit);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("missing field `policy`")) << answer.error();

    // A 200 status is not enough: the body is no JSON, and parsing already fails at the "<".
    CannedServer html(CannedAnswer{http_answer(200, "<html>", "text/html")});
    answer = send_heartbeat(sample_report(), html.origin(), "tok", kTimeLimit);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("expected value")) << answer.error();

    CannedServer silent(CannedAnswer{"", {}, true});
    answer = send_heartbeat(sample_report(), silent.origin(), "tok", kTimeLimit);
    ASSERT_FALSE(answer);
    // With no status to report, the message is about the sending itself. Only its start is
    // compared, because the URL follows.
    EXPECT_TRUE(answer.error().starts_with("error sending request for url (")) << answer.error();
}

}  // namespace
}  // namespace vesk
