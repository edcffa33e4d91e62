/*
 * Times one health request to a coordinator, with a canned local HTTP server at the far end. The
 * latency comes from the clock that is passed in, while the limit bounds the wait. A refusing
 * status gives one fixed error text; a timeout or a closed port gives a different one.
 */
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "config/node_settings.hpp"
#include "device/coordinator_latency.hpp"
#include "support/canned_server.hpp"
#include "support/manual_clock.hpp"

namespace vesk {
namespace {

using testing::CannedAnswer;
using testing::CannedServer;
using testing::http_answer;
using testing::SteppingClock;

const std::chrono::milliseconds kLimit = NodeSettings{}.latency_probe_limit;

TEST(CoordinatorLatency, TimesAnUncachedHealthRequestOnTheGivenClock) {
    CannedServer server(200, R"({"status":"ok"})");
    // The clock steps 120 ms per reading, so a result of exactly 120 means two readings. The first
    // of them also ends up in the query as the value of fresh.
    const SteppingClock clock(1'765'432'109'876, std::chrono::milliseconds(120));
    auto latency = measure_coordinator_latency(server.origin() + "/", kLimit, clock);
    ASSERT_TRUE(latency) << latency.error();
    EXPECT_EQ(*latency, 120u) << "read once on sending and once when the head arrived";

    const std::string request = server.requests().at(0);
    EXPECT_TRUE(request.starts_with("GET /api/health?fresh=1765432109876 HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nCache-Control: no-cache, no-store\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nUser-Agent: Ostrel-Vesk-Linux/0.2.6\r\n"), std::string::npos);
    EXPECT_EQ(request.find("Authorization"), std::string::npos);
}

TEST(CoordinatorLatency, RefusalIsTheLatencyFailure) {
    // 301 is listed too, so a redirect counts as a refusal and not as an answer worth timing.
    for (int status : {503, 404, 301}) {
        CannedServer server(status, "");
        auto latency = measure_coordinator_latency(server.origin(), kLimit, system_clock());
        ASSERT_FALSE(latency) << status;
        EXPECT_EQ(latency.error(), "Coordinator latency test failed.");
    }
}

TEST(CoordinatorLatency, SilentCoordinatorFailsAtTheTimeLimit) {
    const std::chrono::milliseconds limit(200);
    const std::chrono::seconds answer_delay(10);
    CannedServer server(CannedAnswer{http_answer(200, "{}"), answer_delay});
    const auto started = std::chrono::steady_clock::now();
    auto latency = measure_coordinator_latency(server.origin(), limit, system_clock());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(latency);
    EXPECT_NE(latency.error(), "Coordinator latency test failed.");
    // The lower bound shows that the 200 ms limit was waited out. The upper one, 5 s, leaves slack
    // for a slow machine but rules out waiting for the 10 s answer.
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, answer_delay / 2) << "the answer was waited for";
}

TEST(CoordinatorLatency, UnreachableCoordinatorFailsWithTheClientText) {
    auto latency = measure_coordinator_latency(
        "http://127.0.0.1:" + std::to_string(testing::unused_port()), kLimit, system_clock());
    ASSERT_FALSE(latency);
    EXPECT_NE(latency.error().find("127.0.0.1"), std::string::npos) << latency.error();
}

}  // namespace
}  // namespace vesk
