// The real binary under a low descriptor limit (prlimit): more connections than it has descriptors
// for make accepting fail for a while, which the node logs once and rides out, serving again as
// soon as descriptors are free.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <vector>

#include "support/eventually.hpp"
#include "support/node_fixture.hpp"
#include "support/process_threads.hpp"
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

// How often the node's listener thread has gone to sleep so far: each round of backing off from
// a failed accept is one such sleep.
std::uint64_t listener_sleeps(pid_t node) {
    const auto listeners = test::threads_named(node, "ostrel-vesk-listener");
    return listeners.empty() ? 0 : test::voluntary_sleeps(listeners.front());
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
    ASSERT_TRUE(test::eventually([&] {
        return vesk.collected_errors().find(kShortage) != std::string::npos;
    })) << vesk.collected_errors();
    const std::uint64_t sleeps_at_first_shortage = listener_sleeps(vesk.pid());
    ASSERT_GT(sleeps_at_first_shortage, 0u) << "no listener thread";
    ASSERT_TRUE(test::eventually([&] {
        return listener_sleeps(vesk.pid()) >= sleeps_at_first_shortage + 5;
    })) << "the listener did not back off and retry";
    EXPECT_EQ(vesk.wait(10ms), -1) << "the node ended: " << vesk.collected_errors();

    held.clear();
    EXPECT_TRUE(test::eventually(
        [&] { return node.call("GET", "/v1/health", std::nullopt).status == 200; }));
    EXPECT_EQ(occurrences(vesk.collected_errors(), kShortage), 1u) << vesk.collected_errors();
}

}  // namespace
}  // namespace vesk::testing
