// The configuration file while a node runs: the node and the commands write it at the same time,
// and each keeps to its own keys, so a command's change survives the node's heartbeats and the
// end of the node's session.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/config_file.hpp"
#include "support/fake_df.hpp"
#include "support/node_fixture.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr int kWaitMs = 10000;

NodeOptions not_started() {
    NodeOptions options;
    options.start = false;
    return options;
}

// The node will report every 50 ms and save its configuration after each reply.
void report_every_50ms(RunningNode& node) {
    node.home().environment.insert({
        {"OSTREL_VESK_TEST_HEARTBEAT_REPLY_FLOOR_MS", "50"},
        {"OSTREL_VESK_TEST_HEARTBEAT_REPLY_CAP_MS", "50"},
        {"OSTREL_VESK_TEST_HEARTBEAT_QUICK_FOLLOW_UP_MS", "50"},
    });
}

// Lets the node report `count` more times, so that it has applied at least `count - 1` replies
// since the call.
void let_node_report(RunningNode& node, std::size_t count) {
    const std::size_t seen = node.coordinator().heartbeat_reports().size();
    ASSERT_GE(node.coordinator().wait_for_heartbeats(seen + count, kWaitMs).size(), seen + count)
        << node.process().collected_errors();
}

// The names in the configuration's folder while no writer of the file is under way: every writer
// holds the lock file beside it from before its temporary exists until it is renamed, so what is
// seen under the lock is what writers left behind.
std::set<std::string> names_between_writes(const fs::path& config_file) {
    const fs::path directory = config_file.parent_path();
    const int lock = ::open((directory / "vesk.json.lock").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lock, 0);
    EXPECT_EQ(::flock(lock, LOCK_EX), 0);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    ::close(lock);
    return names;
}

bool serves_its_owner(RunningNode& node) {
    return node.call("GET", "/v1/status", node.owner_ticket()).status == 200;
}

TEST(SharedConfiguration, SetupRunsWhileTheNodeSavesAfterEveryReply) {
    RunningNode node(not_started());
    report_every_50ms(node);
    install_fake_df(node.home(), df_output(100 * kGiB / 1024, 50 * kGiB / 1024));
    // Every reply names another node id, so every reply changes the file.
    for (int i = 0; i < 400; ++i)
        node.coordinator().change_heartbeat({{"nodeId", i % 2 == 0 ? "node-a" : "node-b"}}, true);
    node.start();
    let_node_report(node, 2);

    constexpr int kRuns = 20;
    std::vector<std::string> failures;
    for (int run = 1; run <= kRuns; ++run) {
        const CommandResult result = run_vesk(
            node.home(), {"setup", "--quota", std::to_string(run) + "GiB", "--name",
                          "Setup " + std::to_string(run), "--port", std::to_string(20000 + run)});
        if (result.exit_code != 0) failures.push_back(result.err);
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    let_node_report(node, 3);

    const json::Json saved = read_config_file(node.home());
    EXPECT_EQ(saved["quotaBytes"], kRuns * kGiB);
    EXPECT_EQ(saved["privateQuotaBytes"], kRuns * kGiB);
    EXPECT_EQ(saved["publicQuotaBytes"], 0u);
    EXPECT_EQ(saved["deviceName"], "Setup " + std::to_string(kRuns));
    EXPECT_EQ(saved["port"], 20000 + kRuns);
    const std::string node_id = saved["nodeId"].get<std::string>();
    EXPECT_TRUE(node_id == "node-a" || node_id == "node-b")
        << node_id << ": the node still records what its replies bring";
    EXPECT_EQ(names_between_writes(node.home().config_file()),
              (std::set<std::string>{"vesk.json", "vesk.json.lock"}))
        << "no temporary is left behind";

    // The running node goes on with what it started with until it is started again.
    const json::Json last_report = node.coordinator().heartbeat_reports().back();
    EXPECT_EQ(last_report["quotaBytes"], 2 * kGiB);
    EXPECT_EQ(last_report["port"], node.port());
}

TEST(SharedConfiguration, LogoutWhileTheNodeRunsStaysLoggedOut) {
    RunningNode node(not_started());
    report_every_50ms(node);
    node.start();
    let_node_report(node, 2);

    const CommandResult logout = run_vesk(node.home(), {"logout"});
    ASSERT_EQ(logout.exit_code, 0) << logout.err;
    let_node_report(node, 3);

    const json::Json saved = read_config_file(node.home());
    EXPECT_TRUE(saved["token"].is_null()) << saved.dump(2);
    EXPECT_TRUE(saved["user"].is_null());
    EXPECT_TRUE(saved["nodeId"].is_null());
    EXPECT_EQ(saved["quotaBytes"], 2 * kGiB) << "the storage settings stay";
    EXPECT_TRUE(serves_its_owner(node)) << "the node serves on with the session it started with";
    EXPECT_EQ(run_vesk(node.home(), {"setup", "--quota", "1GiB"}).err,
              "✗ Run 'ostrel-vesk login' before setup.\n");
}

TEST(SharedConfiguration, ANewLoginOutlivesTheNodesRepliesAndTheRevocationOfItsOldSession) {
    RunningNode node(not_started());
    report_every_50ms(node);
    node.start();
    ASSERT_TRUE(node.coordinator().wait_for_live_sockets(1)) << node.process().collected_errors();
    let_node_report(node, 2);
    const std::string old_token = read_config_file(node.home())["token"].get<std::string>();

    const CommandResult login = run_vesk(
        node.home(), {"login", "--username", node.owner(), "--password", "owner-password"});
    ASSERT_EQ(login.exit_code, 0) << login.err;
    const json::Json signed_in = read_config_file(node.home());
    const std::string new_token = signed_in["token"].get<std::string>();
    ASSERT_NE(new_token, old_token);

    let_node_report(node, 3);
    EXPECT_EQ(read_config_file(node.home())["token"], new_token)
        << "the node's replies leave the new session alone";
    EXPECT_TRUE(serves_its_owner(node));

    EXPECT_EQ(node.coordinator().revoke(old_token), 1u);
    ASSERT_EQ(node.process().wait(std::chrono::milliseconds(kWaitMs)), 0)
        << node.process().collected_errors();
    const json::Json after = read_config_file(node.home());
    EXPECT_EQ(after["token"], new_token) << "the ended session was not the file's any more";
    EXPECT_EQ(after["user"], signed_in["user"]);
    EXPECT_EQ(after["nodeId"], signed_in["nodeId"]);
}

}  // namespace
}  // namespace vesk::testing
