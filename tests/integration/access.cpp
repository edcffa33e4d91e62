#include <gtest/gtest.h>

#include "integration/support/node_fixture.hpp"

namespace vesk::testing {
namespace {

TEST(Access, HealthAndPreflightNeedNoTicket) {
    RunningNode node;
    HttpAnswer health = node.call("GET", "/v1/health", std::nullopt);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"protocol":"tus/1.0.0","status":"ok"})");
    HttpAnswer preflight = node.call("OPTIONS", "/nowhere/at/all", std::nullopt);
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("tus-extension"), "creation,termination");
    EXPECT_EQ(preflight.body, "");
    HttpAnswer head = node.call("HEAD", "/v1/health", std::nullopt);
    EXPECT_EQ(head.status, 401);
    EXPECT_EQ(head.header("www-authenticate"), "Bearer");
    EXPECT_EQ(head.header("access-control-allow-origin"), "*");
}

TEST(Access, OwnerSeesStatus) {
    RunningNode node;
    HttpAnswer status = node.call("GET", "/v1/status", node.owner_ticket());
    ASSERT_EQ(status.status, 200) << status.raw;
    EXPECT_EQ(status.body,
              "{\"port\":" + std::to_string(node.port()) +
                  R"(,"spaces":{"private":{"quotaBytes":1073741824,"usedBytes":0},"public":{"quotaBytes":1073741824,"usedBytes":0}},"status":"online","uploadCount":0,"usedBytes":0})");
}

}  // namespace
}  // namespace vesk::testing
