// A real browser as a client: headless Chromium loads a page from another loopback origin, which
// uploads with the browser build of tus-js-client, downloads with fetch and reads the status and
// a 401, once from a loopback origin and once from an origin treated as a public address (as the
// service's web app is). The browser enforces the cross-origin rules, so the checks pass only when
// the node's preflight and exposed headers are right.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json.hpp"
#include "support/node_fixture.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Browser : public ::testing::TestWithParam<std::string> {};

TEST_P(Browser, TransfersFromAPageOfAnotherOrigin) {
    ASSERT_TRUE(fs::exists(fs::path(E2E_DIRECTORY) / "node_modules" / "playwright-core"))
        << "run scripts/install-deps to install the packages of tests/e2e";
    RunningNode node;
    const std::string origin = "http://127.0.0.1:" + std::to_string(node.port());
    std::vector<std::string> arguments = {(fs::path(E2E_DIRECTORY) / "browser_driver.mjs").string(),
                                          "transfers", origin, node.owner_ticket()};
    if (GetParam() == "public") arguments.push_back("public");
    ChildProcess driver(NODE_EXECUTABLE, arguments, node.home().environment);
    const int exit_code = driver.wait(90s);
    const std::string errors = driver.collected_errors();
    ASSERT_FALSE(driver.collected_output().empty()) << errors;
    const json::Json results = json::Json::parse(driver.collected_output());
    for (const json::Json& result : results)
        EXPECT_TRUE(result["ok"].get<bool>())
            << result["name"].get<std::string>() << ": " << result["detail"].get<std::string>();
    EXPECT_EQ(results.size(), 6u);
    EXPECT_EQ(exit_code, 0) << errors;
}

INSTANTIATE_TEST_SUITE_P(Origins, Browser, ::testing::Values("loopback", "public"));

}  // namespace
}  // namespace vesk::testing
