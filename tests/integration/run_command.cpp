/*
 * Starts the real program as a child process and checks its run command from outside, by exit
 * code, output, HTTP answers and pid file. The refusal test writes one configuration after another
 * and compares the error output whole. The serving tests go through the node fixture, which
 * supplies a home, a configuration and a port. Two of them create it unstarted, because the
 * environment or the port has to be prepared before the process launches.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/config_file.hpp"
#include "support/file_contents.hpp"
#include "support/http_exchange.hpp"
#include "support/loopback_listener.hpp"
#include "support/node_fixture.hpp"
#include "support/vesk_process.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Error output is compared in full, so the mark at the start and the newline at the end are part
// of the expected text.
const std::string kSessionMissing = "✗ Vesk session is missing. Run 'ostrel-vesk login'.\n";
const std::string kStorageMissing =
    "✗ Vesk storage is not configured. Run 'ostrel-vesk setup --quota 10GiB'.\n";

TEST(RunRefusal, EachIncompleteConfigurationHasItsMessage) {
    TestHome home;
    // The home has no configuration file yet, which gives a message of its own.
    CommandResult result = run_vesk(home, {"run"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "✗ Vesk is not configured. Run login and setup first.\n");

    const json::Json ready = ready_config(home, "http://127.0.0.1:9", 49321);
    // Pairs of changes fix the order of the checks: a null token with a zero quota reports the
    // session, and a zero quota with port 0 reports the storage. The parts must also add up to the
    // total: 5 + 4 is 9, not 10, so that storage counts as not configured.
    const std::pair<json::Json, std::string> cases[] = {
        {{{"token", nullptr}}, kSessionMissing},
        {{{"token", ""}}, kSessionMissing},
        {{{"user", nullptr}}, kSessionMissing},
        {{{"token", nullptr}, {"quotaBytes", 0}}, kSessionMissing},
        {{{"quotaBytes", 0}, {"privateQuotaBytes", 0}, {"publicQuotaBytes", 0}}, kStorageMissing},
        {{{"quotaBytes", 10}, {"privateQuotaBytes", 5}, {"publicQuotaBytes", 4}}, kStorageMissing},
        {{{"quotaBytes", 0}, {"port", 0}}, kStorageMissing},
        {{{"port", 0}}, "✗ Vesk port is invalid.\n"},
    };
    for (const auto& [changes, message] : cases) {
        // Each case starts from a new copy of the complete configuration, so changes do not pile
        // up.
        json::Json config = ready;
        for (const auto& [key, value] : changes.items()) config[key] = value;
        write_config_file(home, config);
        result = run_vesk(home, {"run"});
        EXPECT_EQ(result.exit_code, 1) << changes;
        EXPECT_EQ(result.out, "") << "refused before the banner: " << changes;
        EXPECT_EQ(result.err, message) << changes;
    }
    // None of the refused runs may leave a pid file behind.
    EXPECT_FALSE(fs::exists(home.runtime_dir() / "ostrel-vesk.pid"));

    // A port of 0 from the command line passes the option parser and is refused by the node.
    write_config_file(home, ready);
    result = run_vesk(home, {"run", "--port", "0"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find("local-first storage host"), std::string::npos) << "banner first";
    EXPECT_EQ(result.err, "✗ Vesk port is invalid.\n");
}

TEST(RunServing, ListensAnswersHealthAndWritesItsPidFile) {
    RunningNode node;
    const std::string expected_line_start = "✓ Listening on [::]:" + std::to_string(node.port());
    const std::string output = node.process().collected_output();
    const std::size_t line = output.find("✓ Listening on ");
    ASSERT_NE(line, std::string::npos) << output;
    EXPECT_EQ(output.substr(line, expected_line_start.size()), expected_line_start);
    // Searches from the listening line onwards, so an earlier mention of the data directory does
    // not count.
    EXPECT_NE(output.find(" · " + node.home().data_dir().string() + "\n", line), std::string::npos)
        << output;
    EXPECT_NE(output.find("local-first storage host"), std::string::npos) << "banner first";

    const HttpAnswer health = node.call("GET", "/v1/health", std::nullopt);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"protocol":"tus/1.0.0","status":"ok"})");
    // Health answers without a ticket, while status demands one.
    EXPECT_EQ(node.call("GET", "/v1/status", std::nullopt).status, 401);

    // The file holds the bare process id, with no newline after it.
    EXPECT_EQ(read_file(node.home().runtime_dir() / "ostrel-vesk.pid"),
              std::to_string(node.process().pid()));
    EXPECT_TRUE(fs::is_directory(node.home().data_dir() / "private/files"));

    // The status command of the same home sees the running node.
    const CommandResult status = run_vesk(node.home(), {"status", "--json"});
    EXPECT_EQ(json::Json::parse(status.out)["online"], true) << status.out;
}

TEST(RunServing, PidFileGoesToTheTemporaryDirectoryWithoutARuntimeDirectory) {
    NodeOptions options;
    options.start = false;
    RunningNode node(options);
    TestHome& home = node.home();

    // A nested runtime directory is created; an old, longer pid file is replaced whole.
    const fs::path nested = home.root() / "runtime/nested";
    // Has to be set before start(), as the child gets its environment at launch.
    home.environment["XDG_RUNTIME_DIR"] = nested.string();
    node.start();
    EXPECT_EQ(read_file(nested / "ostrel-vesk.pid"), std::to_string(node.process().pid()));
    node.stop();

    // Writing over this file without truncating it would leave old digits behind: pid 4242 would
    // read as 424256789.
    std::ofstream(home.root() / "ostrel-vesk.pid") << "123456789\n";
    home.environment.erase("XDG_RUNTIME_DIR");
    node.start();
    EXPECT_EQ(read_file(home.root() / "ostrel-vesk.pid"), std::to_string(node.process().pid()))
        << "TMPDIR is the home in tests";
}

TEST(RunServing, PortInUseFailsWithTheBindMessage) {
    NodeOptions options;
    options.start = false;
    RunningNode node(options);
    // Holds the port for both IPv6 and IPv4 until the test ends. Without dual stack the node could
    // still bind IPv4, and the message naming both failures would not appear.
    LoopbackListener taken("::", node.port(), /*dual_stack=*/true);

    ChildProcess run = start_vesk(node.home(), {"run"});
    EXPECT_EQ(run.wait(20s), 1);
    EXPECT_EQ(run.collected_errors(),
              "✗ could not bind IPv6 (Address already in use (os error 98)) or IPv4 (Address "
              "already in use (os error 98))\n");
    EXPECT_EQ(run.collected_output().find("Listening on"), std::string::npos);
}

}  // namespace
}  // namespace vesk::testing
