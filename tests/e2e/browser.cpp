// A real browser as a client: headless Chromium loads pages from another loopback origin that
// reach the node with the browser build of tus-js-client and fetch, once from a loopback origin
// and once from an origin treated as a public address (as the service's web app is). The browser
// enforces the cross-origin rules, so the checks pass only when the node's preflight and exposed
// headers are right.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json.hpp"
#include "support/node_fixture.hpp"
#include "support/space_room.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Browser : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(fs::path(E2E_DIRECTORY) / "node_modules" / "playwright-core"))
            << "run scripts/install-deps to install the packages of tests/e2e";
    }

    // Runs `suite` with one page per ticket and expects `check_count` checks, all passed.
    void run_suite(const std::string& suite, const std::vector<std::string>& tickets,
                   const std::vector<std::string>& page_parameters, std::size_t check_count) {
        std::string ticket_list;
        for (const std::string& ticket : tickets)
            ticket_list += (ticket_list.empty() ? "" : ",") + ticket;
        std::vector<std::string> arguments = {
            (fs::path(E2E_DIRECTORY) / "browser_driver.mjs").string(), suite,
            "http://127.0.0.1:" + std::to_string(node.port()), ticket_list};
        if (GetParam() == "public") arguments.push_back("public");
        arguments.insert(arguments.end(), page_parameters.begin(), page_parameters.end());
        ChildProcess driver(NODE_EXECUTABLE, arguments, node.home().environment);
        const int exit_code = driver.wait(90s);
        const std::string errors = driver.collected_errors();
        ASSERT_FALSE(driver.collected_output().empty()) << errors;
        const json::Json results = json::Json::parse(driver.collected_output());
        for (const json::Json& result : results)
            EXPECT_TRUE(result["ok"].get<bool>())
                << result["name"].get<std::string>() << ": " << result["detail"].get<std::string>();
        EXPECT_EQ(results.size(), check_count);
        EXPECT_EQ(exit_code, 0) << errors;
    }

    RunningNode node;
};

TEST_P(Browser, TransfersFromAPageOfAnotherOrigin) {
    run_suite("transfers", {node.owner_ticket()}, {}, 6);
}

TEST_P(Browser, CreatesPagesAndDeletesFeedPosts) {
    run_suite("posts", {node.owner_ticket()}, {"user=" + node.owner()}, 5);
}

TEST_P(Browser, TwoPagesSetUpACallThroughTheVoiceRelay) {
    const SpaceRoom room{"space-browser", "room-call"};
    const std::string caller = room_ticket(node, room, {"caller"});
    const std::string callee = room_ticket(node, room, {"callee"});
    run_suite("voice", {caller, callee},
              {"space=" + room.space_id, "room=" + room.room_id, "users=caller,callee"}, 8);
}

INSTANTIATE_TEST_SUITE_P(Origins, Browser, ::testing::Values("loopback", "public"));

}  // namespace
}  // namespace vesk::testing
