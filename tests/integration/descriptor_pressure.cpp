// The real binary under a low descriptor limit (prlimit): more connections than it has descriptors
// for make accepting fail for a while, which the node logs once and rides out, serving again as
// soon as descriptors are free.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr const char* kShortage =
    "accepting connections failed: Too many open files (os error 24); retrying";

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(DescriptorPressure, NodeOutlivesRunningOutOfDescriptors) {
    if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    NodeOptions options;
    options.start = false;
    RunningNode node(options);
    ChildProcess vesk(kPrlimit, {"--nofile=64", VESK_BINARY, "run"}, node.home().environment);
    ASSERT_FALSE(vesk.wait_for_line("Listening on", 20s).empty()) << vesk.collected_errors();

    // Idle connections hold one descriptor each in the node; 100 are more than it may open.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<RawConnection>(node.port()));
    ASSERT_TRUE(eventually(
        [&] { return vesk.collected_errors().find(kShortage) != std::string::npos; }, 10s))
        << vesk.collected_errors();
    std::this_thread::sleep_for(300ms);  // several back-off rounds
    EXPECT_EQ(vesk.wait(10ms), -1) << "the node ended: " << vesk.collected_errors();

    held.clear();
    EXPECT_TRUE(eventually(
        [&] { return node.call("GET", "/v1/health", std::nullopt).status == 200; }, 10s));
    EXPECT_EQ(occurrences(vesk.collected_errors(), kShortage), 1u) << vesk.collected_errors();
}

}  // namespace
}  // namespace vesk::testing
