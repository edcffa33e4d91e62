#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "device/coordinator_latency.hpp"
#include "support/canned_server.hpp"

namespace vesk {
namespace {

using testing::CannedAnswer;
using testing::CannedServer;
using testing::http_answer;

TEST(CoordinatorLatency, TimesAnUncachedHealthRequest) {
    CannedServer server(
        CannedAnswer{http_answer(200, R"({"status":"ok"})"), std::chrono::milliseconds(120)});
    auto latency = measure_coordinator_latency(server.origin() + "/");
    ASSERT_TRUE(latency) << latency.error();
    EXPECT_GE(*latency, 120u);
    EXPECT_LT(*latency, 3000u);

    const std::string request = server.requests().at(0);
    EXPECT_TRUE(std::regex_search(
        request, std::regex(R"(^GET /api/health\?fresh=[1-9][0-9]{12} HTTP/1\.1\r\n)")))
        << request;
    EXPECT_NE(request.find("\r\nCache-Control: no-cache, no-store\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nUser-Agent: Ostrel-Vesk-Linux/0.2.6\r\n"), std::string::npos);
    EXPECT_EQ(request.find("Authorization"), std::string::npos);
}

TEST(CoordinatorLatency, RefusalIsTheLatencyFailure) {
    for (int status : {503, 404, 301}) {
        CannedServer server(status, "");
        auto latency = measure_coordinator_latency(server.origin());
        ASSERT_FALSE(latency) << status;
        EXPECT_EQ(latency.error(), "Coordinator latency test failed.");
    }
}

TEST(CoordinatorLatency, SilentCoordinatorFailsAtTheThreeSecondLimit) {
    CannedServer server(CannedAnswer{http_answer(200, "{}"), std::chrono::seconds(10)});
    const auto started = std::chrono::steady_clock::now();
    auto latency = measure_coordinator_latency(server.origin());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(latency);
    EXPECT_NE(latency.error(), "Coordinator latency test failed.");
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
}

TEST(CoordinatorLatency, UnreachableCoordinatorFailsWithTheClientText) {
    auto latency =
        measure_coordinator_latency("http://127.0.0.1:" + std::to_string(testing::unused_port()));
    ASSERT_FALSE(latency);
    EXPECT_NE(latency.error().find("127.0.0.1"), std::string::npos) << latency.error();
}

}  // namespace
}  // namespace vesk
