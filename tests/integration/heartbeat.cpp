// The heartbeat of the real binary against the development coordinator: what it reports, how it
// applies replies, how it backs off and how a revoked session stops the node. Intervals are
// shortened through the node's test settings, so nothing waits for a real interval.

#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The unsigned 64-bit literal matters because the tests multiply it: 10 * kGiB is 10,737,418,240,
// well past what 32 bits hold.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr const char* kHeartbeatPath = "/api/nodes/heartbeat";

// Shortened intervals: back-off from 300 ms (600, 1200, ...), replies held to 150..400 ms, the
// follow-up after a fresh measurement 100 ms.
void shorten_intervals(RunningNode& node) {
    // These are environment settings, so the tests add them between stopped_node() and
    // node.start().
    node.home().environment.insert({
        {"OSTREL_VESK_TEST_HEARTBEAT_BACKOFF_START_MS", "300"},
        {"OSTREL_VESK_TEST_HEARTBEAT_BACKOFF_CAP_MS", "60000"},
        {"OSTREL_VESK_TEST_HEARTBEAT_REPLY_FLOOR_MS", "150"},
        {"OSTREL_VESK_TEST_HEARTBEAT_REPLY_CAP_MS", "400"},
        {"OSTREL_VESK_TEST_HEARTBEAT_QUICK_FOLLOW_UP_MS", "100"},
    });
}

// The node is built but not launched, so a test can script the coordinator or set intervals before
// the first report, which goes out at once. `overrides` defaults to an empty object, which changes
// nothing.
NodeOptions stopped_node(json::Json overrides = json::Json::object()) {
    NodeOptions options;
    options.config_overrides = std::move(overrides);
    options.start = false;
    return options;
}

// The configuration file once `done` holds for it, or as it is when waiting gives up.
template <class Predicate>
json::Json wait_for_config(RunningNode& node, Predicate done) {
    // Starts as null and takes each copy read. After a timeout it may be a discarded value or one
    // that fails `done`, so callers must still assert on what they get.
    json::Json config;
    test::eventually([&] {
        std::ifstream in(node.home().config_file());
        // With exceptions switched off, a missing or half-written file gives a discarded value
        // instead of throwing, and the poll simply tries again.
        config = json::Json::parse(in, nullptr, false);
        // The discarded check has to come first: the predicates call value(), which throws on
        // anything but an object.
        return !config.is_discarded() && done(config);
    });
    return config;
}

json::Json policy(bool downloads, bool uploads = true) {
    return {{"allowDownloads", downloads},
            {"allowUploads", uploads},
            {"chargingOnly", false},
            {"wifiOnly", false}};
}

// Serves both as a reply's `spaces` and as the expected answer of /v1/status. The zero `usedBytes`
// makes the second use valid only while both stores are empty.
json::Json split(std::uint64_t private_bytes, std::uint64_t public_bytes) {
    return {{"private", {{"quotaBytes", private_bytes}, {"usedBytes", 0}}},
            {"public", {{"quotaBytes", public_bytes}, {"usedBytes", 0}}}};
}

TEST(Heartbeat, FirstReportAtOnceWithEveryKeyAndTheFollowUpCarriesTheLatency) {
    RunningNode
        node;  // production intervals: the first report and the 1 s follow-up need no waiting
    const auto reports = node.coordinator().wait_for_heartbeats(2, 8000);
    // Stops the test here if fewer than two reports came, since reports[0] and reports[1] are
    // indexed below.
    ASSERT_GE(reports.size(), 2u);

    const json::Json& first = reports[0];
    std::set<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.insert(key);
    // Comparing whole sets catches a key that was added as well as one that went missing.
    EXPECT_EQ(keys, (std::set<std::string>{"completedEraseJobIds", "deletedMivoMessageIds",
                                           "deletedPublicPostIds", "deviceKey", "deviceName",
                                           "localAddresses", "metrics", "nodeId", "port",
                                           "protocol", "quotaBytes", "releasedPublicReservationIds",
                                           "slotKey", "spaces", "testCompletedAt", "usedBytes"}));
    EXPECT_EQ(first["nodeId"], node.node_id());
    EXPECT_EQ(first["port"], node.port());
    EXPECT_EQ(first["protocol"], "tus/1.0.0");
    EXPECT_EQ(first["quotaBytes"], 2 * kGiB);
    EXPECT_EQ(first["usedBytes"], 0);
    EXPECT_EQ(first["spaces"], (json::Json{{"privateUsedBytes", 0}, {"publicUsedBytes", 0}}));
    // Null until a quick test has run. The latency below is null too, as no heartbeat has been
    // answered yet when this report is built.
    EXPECT_TRUE(first["testCompletedAt"].is_null());
    EXPECT_EQ(first["metrics"]["appVersion"], "0.2.6");
    EXPECT_TRUE(first["metrics"]["coordinatorLatencyMs"].is_null());
    EXPECT_EQ(first["completedEraseJobIds"], json::Json::array());
    // The always-true predicate accepts the first copy of the file that parses.
    const json::Json config = wait_for_config(node, [](const json::Json&) { return true; });
    EXPECT_EQ(first["deviceKey"], config["deviceKey"]);
    EXPECT_EQ(first["slotKey"], config["slotKey"]);
    EXPECT_EQ(first["deviceName"], config["deviceName"]);

    // Null, a negative number or a fraction would fail here, while a latency of 0 ms passes.
    EXPECT_TRUE(reports[1]["metrics"]["coordinatorLatencyMs"].is_number_unsigned())
        << reports[1].dump();

    const auto requests = node.coordinator().requests(kHeartbeatPath);
    ASSERT_GE(requests.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The token itself is not compared.
    EXPECT_EQ(requests[0].headers.at("authorization").rfind("Bearer ", 0), 0u);
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
}

TEST(Heartbeat, ReplyLandsInTheConfigurationAndTheStores) {
    // Starting without an id and with another name makes both values below provably the reply's
    // own.
    RunningNode node(stopped_node({{"nodeId", nullptr}, {"deviceName", "Old name"}}));
    node.coordinator().change_heartbeat({{"nodeId", "assigned-by-coordinator"},
                                         {"deviceName", "Den"},
                                         {"policy",
                                          {{"allowDownloads", true},
                                           {"allowUploads", false},
                                           {"chargingOnly", false},
                                           {"wifiOnly", false}}},
                                         {"spaces", split(7 * kGiB, 3 * kGiB)}});
    node.start();
    // Only `nodeId` is waited for, yet the checks below read the other values from the same copy,
    // so they rely on one reply being saved as a whole. The default covers a file without the key.
    const json::Json config = wait_for_config(node, [](const json::Json& c) {
        return c.value("nodeId", json::Json()) == "assigned-by-coordinator";
    });
    EXPECT_EQ(config["nodeId"], "assigned-by-coordinator");
    EXPECT_EQ(config["deviceName"], "Den");
    EXPECT_EQ(config["allowDownloads"], true);
    EXPECT_EQ(config["allowUploads"], false);
    EXPECT_EQ(config["privateQuotaBytes"], 7 * kGiB);
    EXPECT_EQ(config["publicQuotaBytes"], 3 * kGiB);
    // The total is the sum of the two stores: 7 GiB + 3 GiB.
    EXPECT_EQ(config["quotaBytes"], 10 * kGiB);
    // The first report was sent before any reply could assign an id.
    EXPECT_TRUE(node.coordinator().heartbeat_reports().at(0)["nodeId"].is_null());

    // The running node answers for its new id with the new split and refuses uploads.
    TicketOptions for_node;
    for_node.node_id = "assigned-by-coordinator";
    const std::string ticket =
        node.coordinator().mint_ticket(DevCoordinator::grant(node.owner(), true), for_node);
    HttpAnswer status = node.call("GET", "/v1/status", ticket);
    ASSERT_EQ(status.status, 200) << status.raw;
    EXPECT_EQ(json::Json::parse(status.body)["spaces"], split(7 * kGiB, 3 * kGiB));
    // The same ticket was just accepted for the status, so the 403 comes from `allowUploads` being
    // false and not from the ticket.
    EXPECT_EQ(node.call("POST", kPrivateFiles, ticket,
                        {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "1"}})
                  .status,
              403);
}

TEST(Heartbeat, PolicyWithDownloadsOffRefusesADownload) {
    RunningNode node(stopped_node());
    // Needed because the policy changes only after the start: it arrives with the reply to a later
    // report, which must come soon.
    shorten_intervals(node);
    node.start();
    TusClient owner(node, node.owner_ticket());
    const std::string id = id_of(owner.upload(kPrivateFiles, "payload"));
    // Shows that the download works beforehand, so the later 404 can be put down to the policy.
    ASSERT_EQ(node.call("GET", "/v1/files/" + id, node.owner_ticket()).status, 200);

    node.coordinator().change_heartbeat({{"policy", policy(false)}, {"spaces", split(kGiB, kGiB)}});
    // A file written before the first reply may leave the policy out.
    wait_for_config(node,
                    [](const json::Json& c) { return c.value("allowDownloads", true) == false; });
    // The file is still stored; with downloads off, the node answers as if it did not exist.
    HttpAnswer refused = node.call("GET", "/v1/files/" + id, node.owner_ticket());
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, R"({"error":"File not found."})");
}

TEST(Heartbeat, UnauthorisedReplySignsOutAndRunEndsWithBothLines) {
    RunningNode node(stopped_node());
    // Scripted before the start so that the very first report is refused.
    node.coordinator().script_status(kHeartbeatPath, 401);
    node.start();
    ASSERT_EQ(node.process().wait(10s), 0) << node.process().collected_errors();
    // The process has ended, so its error output is complete and can be compared whole: any
    // additional line fails the test.
    EXPECT_EQ(node.process().collected_errors(),
              "! The Ostrel session was revoked. Vesk stopped; run 'ostrel-vesk login' to sign in "
              "again.\n"
              "! Vesk stopped because its Ostrel session was revoked.\n");
    const json::Json config = wait_for_config(node, [](const json::Json&) { return true; });
    // Indexing a const object requires the key to be present, so the signed-out file must hold
    // these three as null, not drop them.
    EXPECT_TRUE(config["token"].is_null());
    EXPECT_TRUE(config["user"].is_null());
    EXPECT_TRUE(config["nodeId"].is_null());
    EXPECT_EQ(config["quotaBytes"], 2 * kGiB) << "the storage settings stay";
}

TEST(Heartbeat, RefusalPrintsTheFailureLineAndBacksOff) {
    RunningNode node(stopped_node());
    shorten_intervals(node);
    node.coordinator().script_status(kHeartbeatPath, 503);
    node.start();
    // Reports at about 0, 0.6 and 1.8 s; the fourth would come at 4.2 s.
    const auto started = Clock::now();
    // Returns as soon as the third report is in, at about 1.8 s, since the waits double from 600
    // ms to 1200 ms.
    EXPECT_EQ(node.coordinator().wait_for_heartbeats(3, 3000).size(), 3u);
    // The next wait is 2400 ms, so 3 s lies midway between the third report and the fourth, with
    // about 1.2 s to spare on either side. An absolute deadline keeps that margin whatever the
    // wait above took.
    std::this_thread::sleep_until(started + 3s);
    EXPECT_EQ(node.coordinator().heartbeat_reports().size(), 3u);
    const std::string errors = node.process().collected_errors();
    EXPECT_NE(
        errors.find(
            "! Coordinator heartbeat failed: Coordinator returned 503 Service Unavailable.\n"),
        std::string::npos)
        << errors;
    // -1 means the process was still running when the 50 ms were up.
    EXPECT_EQ(node.process().wait(50ms), -1) << "a refusal other than 401 does not stop the node";
}

TEST(Heartbeat, RequestedQuickTestIsCarriedByTheNextReport) {
    RunningNode node(stopped_node());
    shorten_intervals(node);
    node.coordinator().change_heartbeat({{"runQuickTest", true}}, true);
    node.start();
    const auto reports = node.coordinator().wait_for_heartbeats(2, 5000);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_TRUE(reports[0]["testCompletedAt"].is_null());
    // Null in the first report and set in the second: the test ran between the two, on the first
    // reply's request.
    EXPECT_TRUE(reports[1]["testCompletedAt"].is_number_unsigned()) << reports[1].dump();
    EXPECT_GT(reports[1]["metrics"]["diskReadBps"].get<std::uint64_t>(), 0u);
    EXPECT_GT(reports[1]["metrics"]["diskWriteBps"].get<std::uint64_t>(), 0u);
    // Checked without polling, so the node must have removed its benchmark file before it sent the
    // second report.
    EXPECT_FALSE(std::filesystem::exists(node.home().data_dir() / ".vesk-benchmark.tmp"));
}

// While a report waits for its answer, storage requests go on as if nothing were pending: a
// round of them ends long before the answer comes, where a request that waited for the report
// would take the whole delay.
TEST(Heartbeat, ReportInFlightDelaysNoStorageRequest) {
    constexpr auto kAnswerDelay = 20s;  // within the node's limit for a report
    RunningNode node(stopped_node());
    ScriptedReply slow;
    slow.path = kHeartbeatPath;
    slow.status = 503;
    slow.delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerDelay).count();
    // Only one report is held up and refused.
    slow.once = true;
    node.coordinator().script(slow);
    node.start();
    const std::string ticket = node.owner_ticket();
    // Counts the request on arrival, not when it is answered, so from here on the report is
    // pending.
    ASSERT_EQ(node.coordinator().wait_for_requests(kHeartbeatPath, 1).size(), 1u);
    const auto report_sent = Clock::now();

    // Verifies a ticket, creates, fills and downloads an upload and asks for the status.
    ASSERT_EQ(node.call("POST", "/v1/diagnostics/memory", ticket).status, 200);
    TusClient owner(node, ticket);
    const std::string location = owner.create_location(kPrivateFiles, 4);
    // Four bytes at offset 0 fill the declared length of 4 and complete the upload, which the
    // download below needs.
    EXPECT_EQ(owner.patch(location, 0, "data").status, 204);
    EXPECT_EQ(node.call("GET", "/v1/files/" + id_of(location), ticket).status, 200);
    EXPECT_EQ(node.call("GET", "/v1/status", ticket).status, 200);

    // The limit is 10 s: generous for a slow machine, yet half of what a single request waiting
    // for the report would take.
    EXPECT_LT(Clock::now() - report_sent, kAnswerDelay / 2)
        << "a storage request waited for the report";
    // A second report would mean that the first had already been answered, and the timing above
    // would prove nothing.
    EXPECT_EQ(node.coordinator().heartbeat_reports().size(), 1u)
        << "the report was still in flight";
}

}  // namespace
}  // namespace vesk::testing
