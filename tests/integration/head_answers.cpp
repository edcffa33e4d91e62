// Answers to HEAD through the real binary: every one, refusals included, carries the head the GET
// would get, with its Content-Length, and not one body byte, or an HTTP client reading the next
// answer on the connection would take the body for it.

#include <gtest/gtest.h>

#include <string>

#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

// The head of an answer without its Date-like variations: status line and header lines.
std::string head_of(const HttpAnswer& answer) {
    return answer.raw.substr(0, answer.raw.find("\r\n\r\n") + 4);
}

void expect_head_like_get(RunningNode& node, const std::string& target,
                          const std::optional<std::string>& ticket, HeaderPairs headers,
                          int status) {
    const HttpAnswer get = node.call("GET", target, ticket, headers);
    const HttpAnswer head = node.call("HEAD", target, ticket, headers);
    EXPECT_EQ(head.status, status) << target << "\n" << head.raw;
    EXPECT_FALSE(get.body.empty()) << target;
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size())) << target;
    EXPECT_EQ(head_of(head), head_of(get)) << target;
    EXPECT_TRUE(head.raw.ends_with("\r\n\r\n")) << target << "\n" << head.raw;
    EXPECT_EQ(head.body, "") << target;
}

TEST(HeadAnswers, RefusalsCarryTheirHeadersAndNoBody) {
    RunningNode node;
    const std::string owner = node.owner_ticket();
    TusClient tus(node, owner);
    const std::string known = tus.upload(kPrivateFiles, "ten bytes!");
    const std::string unknown =
        std::string(kPrivateFiles) + "/00000000-0000-4000-8000-000000000000";

    // Without a ticket: 401, the same for GET and HEAD.
    expect_head_like_get(node, "/v1/status", std::nullopt, {}, 401);
    // An unmatched path and a file that does not exist.
    expect_head_like_get(node, "/nowhere", owner, {}, 404);
    expect_head_like_get(node, "/v1/files/00000000-0000-4000-8000-000000000000", owner, {}, 404);
    // A download answers HEAD with the file's length.
    expect_head_like_get(node, "/v1/files/" + id_of(known), owner, {}, 200);

    // HEAD on the tus routes has no GET twin: an unknown upload is a tus 404 without a body.
    const HttpAnswer missing = node.call("HEAD", unknown, owner, {{"Tus-Resumable", "1.0.0"}});
    EXPECT_EQ(missing.status, 404) << missing.raw;
    EXPECT_EQ(missing.reason, "Tus Error");
    EXPECT_EQ(missing.header("tus-resumable"), "1.0.0");
    EXPECT_EQ(missing.header("content-length"),
              std::to_string(std::string(R"({"error":"Upload not found."})").size()));
    EXPECT_EQ(missing.body, "");
    // HEAD of /v1/health is no health check: it needs a ticket like everything else.
    const HttpAnswer health = node.call("HEAD", "/v1/health", std::nullopt);
    EXPECT_EQ(health.status, 401);
    EXPECT_EQ(health.header("content-length"),
              std::to_string(std::string(R"({"error":"Authentication required."})").size()));
    EXPECT_EQ(health.body, "");
}

TEST(HeadAnswers, ARefusedFramingAnswersHeadWithoutBody) {
    RunningNode node;
    const HttpAnswer answer =
        exchange(node.port(),
                 "HEAD /v1/health HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(answer.status, 501) << answer.raw;
    EXPECT_NE(answer.header("content-length"), "0");
    EXPECT_EQ(answer.body, "");
}

}  // namespace
}  // namespace vesk::testing
