// Deletions the coordinator orders in its heartbeat replies, and the cleanup of abandoned uploads,
// carried out by the real binary on data stored over HTTP. Intervals are shortened through the
// node's test settings, so nothing waits for a real interval.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/node_fixture.hpp"
#include "support/numbered_ids.hpp"
#include "support/space_room.hpp"
#include "support/tus_client.hpp"
#include "support/upload_copies.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr const char* kPublicPosts = "/v1/spaces/public/zuno/posts";
constexpr const char* kPrivatePosts = "/v1/spaces/private/zuno/posts";
constexpr const char* kPublicEnvelopes = "/v1/spaces/public/mivo/envelopes";
constexpr const char* kPrivateEnvelopes = "/v1/spaces/private/mivo/envelopes";
const SpaceRoom kRoom{"0b5a3f60-1c1d-4e4e-9a9a-5e2f3c4d5e6f",
                      "7d9e8f70-2a2b-4c4c-8b8b-6f7a8b9c0d1e"};

std::string storage_id(int n) {
    return testing::numbered_id("4a1b2c3d-5e6f-4a7b-8c9d-", n);
}

void shorten_intervals(RunningNode& node, const std::string& cleanup_period_ms) {
    node.home().environment.insert({
        {"OSTREL_VESK_TEST_HEARTBEAT_REPLY_FLOOR_MS", "150"},
        {"OSTREL_VESK_TEST_HEARTBEAT_REPLY_CAP_MS", "300"},
        {"OSTREL_VESK_TEST_HEARTBEAT_QUICK_FOLLOW_UP_MS", "100"},
        {"OSTREL_VESK_TEST_CLEANUP_PERIOD_MS", cleanup_period_ms},
    });
}

// The next heartbeat reply orders the erase of `username`'s account, once.
void order_erase_of(RunningNode& node, const std::string& username) {
    HeartbeatReply reply;
    reply.node_id = node.node_id();
    reply.private_quota_bytes = kGiB;
    reply.public_quota_bytes = kGiB;
    reply.erase_user_jobs = {{"job-" + username, username}};
    node.coordinator().script_heartbeat(reply, true);
}

// Every file of the two stores with its bytes, by path under the data directory. The node's own
// record beside them is left out: the heartbeat replaces it at any moment.
std::map<fs::path, std::string> store_files(const fs::path& data) {
    std::map<fs::path, std::string> files;
    for (const char* store : {"private", "public"})
        for (const auto& entry : fs::recursive_directory_iterator(data / store))
            if (entry.is_regular_file())
                files.emplace(fs::relative(entry.path(), data), read_file(entry.path()));
    return files;
}

// The first report whose `key` list is not empty, or null when none comes.
json::Json report_with(RunningNode& node, const std::string& key) {
    json::Json found;
    test::eventually([&] {
        for (const json::Json& report : node.coordinator().heartbeat_reports()) {
            if (report.at(key).empty()) continue;
            found = report;
            return true;
        }
        return false;
    });
    return found;
}

class EraseJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        shorten_intervals(node, "3600000");
        node.start();
    }

    // A user of the public store with a reservation of their own.
    struct User {
        std::string name;
        std::string ticket;
        HeaderPairs reservation;
    };
    User user(const std::string& name) {
        VerifyResponse grant = DevCoordinator::grant(name);
        grant.public_reservation = PublicReservation{"res-" + name, 1 << 20};
        return {name, node.ticket_for(grant), {{"x-ostrel-public-reservation", "res-" + name}}};
    }

    void created(const HttpAnswer& answer) { ASSERT_EQ(answer.status, 201) << answer.raw; }

    std::string post(const std::string& path, const std::string& ticket, const HeaderPairs& headers,
                     int n) {
        const json::Json body = {{"attachments", json::Json::array()},
                                 {"body", "post " + std::to_string(n)},
                                 {"id", storage_id(n)}};
        created(node.call("POST", path, ticket, headers, body.dump()));
        return storage_id(n);
    }

    std::string envelope(const std::string& path, const std::string& ticket,
                         const HeaderPairs& headers, int n, const std::string& recipient) {
        const json::Json body = {{"attachments", json::Json::array()},
                                 {"body", "note " + std::to_string(n)},
                                 {"id", storage_id(n)},
                                 {"recipient", recipient},
                                 {"sender", "forged"}};
        created(node.call("POST", path, ticket, headers, body.dump()));
        return storage_id(n);
    }

    std::string room_message(const std::string& name) {
        const std::string ticket = room_ticket(node, kRoom, {name});
        const json::Json body = {{"author", "x"}, {"body", "hi"}, {"createdAt", 1}, {"id", "x"}};
        HttpAnswer answer =
            room_call(node, kRoom, ticket, "POST", kRoom.messages_path(), body.dump());
        EXPECT_EQ(answer.status, 201) << answer.raw;
        return json::Json::parse(answer.body).at("message").at("id");
    }

    std::vector<std::string> room_authors() {
        const std::string ticket = room_ticket(node, kRoom, {"cy"});
        HttpAnswer answer = room_call(node, kRoom, ticket, "GET", kRoom.messages_path());
        EXPECT_EQ(answer.status, 200) << answer.raw;
        std::vector<std::string> authors;
        const json::Json page = json::Json::parse(answer.body);
        for (const json::Json& message : page.at("messages"))
            authors.push_back(message.at("author"));
        return authors;
    }

    RunningNode node{[] {
        NodeOptions options;
        options.start = false;
        return options;
    }()};
};

// An erase takes the node state lock in short batches: an upload creation made while an account
// with many uploads is erased is answered before the account's uploads are all gone.
TEST_F(EraseJobs, AnUploadCreationIsAnsweredWhileALargeAccountIsErased) {
    constexpr int kCopies = 5'000;
    const User ana = user("ana");
    const std::string owner = node.owner_ticket();
    const fs::path store = node.home().data_dir() / "public";
    TusClient tus(node, ana.ticket, ana.reservation);
    copy_upload(store, id_of(tus.upload(kPublicFiles, patterned_bytes(100))), kCopies,
                "3d4e5f6a-7b8c-4d9e-8f0a-");
    // The node takes in the copies before the erase, as a running node would have; a sanitizer
    // build on a busy machine may take longer than one request waits.
    ASSERT_TRUE(
        test::eventually([&] { return node.call("GET", "/v1/status", owner).status == 200; },
                         std::chrono::minutes(2)));

    order_erase_of(node, "ana");
    // The erase is under way once ana's records are no longer all there.
    ASSERT_TRUE(test::eventually([&] { return entry_count(store / "records") <= kCopies; }, 60s));
    const HttpAnswer created = TusClient(node, owner).create(kPrivateFiles, 5);
    const std::size_t records_left = entry_count(store / "records");

    EXPECT_EQ(created.status, 201) << created.raw;
    EXPECT_GT(records_left, 0u) << "the creation was answered only once the erase was done";
    // The erase goes on to the end, and the node keeps answering after it.
    EXPECT_TRUE(test::eventually([&] { return entry_count(store / "records") == 0; },
                                 std::chrono::minutes(2)))
        << node.process().collected_errors();
    EXPECT_EQ(node.call("GET", "/v1/status", owner).status, 200);
}

// Every hold of the node state lock beyond the limit is reported with its length. With the limit
// at 1 ms, the batches of a large erase (each as many steps as fit in 5 ms) are reported.
TEST(LongLockHolds, AHoldBeyondTheLimitIsReportedWithItsLength) {
    RunningNode node{[] {
        NodeOptions options;
        options.start = false;
        return options;
    }()};
    shorten_intervals(node, "3600000");
    node.home().environment["OSTREL_VESK_TEST_LONG_LOCK_HOLD_MS"] = "1";
    node.start();
    VerifyResponse grant = DevCoordinator::grant("ana");
    grant.public_reservation = PublicReservation{"res-ana", 1 << 20};
    TusClient tus(node, node.ticket_for(grant), {{"x-ostrel-public-reservation", "res-ana"}});
    const fs::path store = node.home().data_dir() / "public";
    copy_upload(store, id_of(tus.upload(kPublicFiles, patterned_bytes(100))), 3'000,
                "5e6f7a8b-9c0d-4e1f-8a2b-");

    order_erase_of(node, "ana");

    // The erase is made by the heartbeat thread.
    const std::string line = node.process().wait_for_error_line(
        "A change to the stores by the ostrel-vesk-heartbeat thread held the node state lock for",
        std::chrono::minutes(2));
    EXPECT_THAT(line,
                ::testing::MatchesRegex("! A change to the stores by the ostrel-vesk-heartbeat "
                                        "thread held the node state lock for [0-9]+\\.[0-9] "
                                        "ms\\."));
    const double held = std::stod(line.substr(line.find(" for ") + 5));
    EXPECT_GE(held, 1.0) << line;
}

TEST_F(EraseJobs, AnErasedAccountLeavesNoPayloadAndTheReportListsExactlyWhatWasDone) {
    const User ana = user("ana");  // the account to erase
    const User bo = user("bo");    // an account that keeps everything
    const User cy = user("cy");
    const std::string owner = node.owner_ticket();

    // Public store: uploads, posts, envelopes and room messages of both accounts.
    const std::string ana_upload = id_of(
        TusClient(node, ana.ticket, ana.reservation).upload(kPublicFiles, patterned_bytes(700, 1)));
    const std::string bo_bytes = patterned_bytes(900, 2);
    const std::string bo_upload =
        id_of(TusClient(node, bo.ticket, bo.reservation).upload(kPublicFiles, bo_bytes));
    const std::string ana_post = post(kPublicPosts, ana.ticket, ana.reservation, 1);
    const std::string bo_post = post(kPublicPosts, bo.ticket, bo.reservation, 2);
    const std::string cy_post = post(kPublicPosts, cy.ticket, cy.reservation, 3);
    const std::string ana_sent = envelope(kPublicEnvelopes, ana.ticket, ana.reservation, 4, "bo");
    const std::string ana_received =
        envelope(kPublicEnvelopes, cy.ticket, cy.reservation, 5, "ana");
    const std::string bo_sent = envelope(kPublicEnvelopes, bo.ticket, bo.reservation, 6, "cy");
    room_message("ana");
    room_message("bo");
    // Private store: the owner's envelope to ana goes, everything else of the owner stays.
    const std::string to_ana = envelope(kPrivateEnvelopes, owner, {}, 7, "ana");
    const std::string to_bo = envelope(kPrivateEnvelopes, owner, {}, 8, "bo");
    post(kPrivatePosts, owner, {}, 9);
    const std::string owner_bytes = patterned_bytes(500, 3);
    const std::string owner_upload =
        id_of(TusClient(node, owner).upload(kPrivateFiles, owner_bytes));

    const fs::path data = node.home().data_dir();
    const auto before = store_files(data);

    const std::string missing_envelope = storage_id(50);
    HeartbeatReply reply;
    reply.node_id = node.node_id();
    reply.private_quota_bytes = kGiB;
    reply.public_quota_bytes = kGiB;
    reply.erase_user_jobs = {{"job-ana", "ana"}};
    reply.envelope_deletions = {{missing_envelope, "private"}, {"not-a-storage-id", "public"}};
    reply.public_delete_post_ids = {cy_post, storage_id(51)};
    node.coordinator().script_heartbeat(reply, true);

    const json::Json report = report_with(node, "completedEraseJobIds");
    ASSERT_FALSE(report.is_null()) << node.process().collected_errors();
    EXPECT_EQ(report["completedEraseJobIds"], json::Json::array({"job-ana"}));
    EXPECT_EQ(report["deletedMivoMessageIds"], json::Json::array({missing_envelope}));
    EXPECT_EQ(report["deletedPublicPostIds"], json::Json::array({cy_post}));
    EXPECT_EQ(report["releasedPublicReservationIds"], json::Json::array());

    // The saved record holds the same lists.
    const json::Json saved = json::Json::parse(read_file(data / ".reconciliation.json"));
    for (const char* key : {"completedEraseJobIds", "deletedMivoMessageIds", "deletedPublicPostIds",
                            "releasedPublicReservationIds"})
        EXPECT_EQ(saved.at(key), report.at(key)) << key;

    // Nothing of ana is left, in either store.
    EXPECT_EQ(node.call("GET", "/v1/files/" + ana_upload, owner).status, 404);
    for (const std::string& id : {ana_post, cy_post})
        EXPECT_FALSE(fs::exists(data / "public" / "zuno-posts" / (id + ".post.json"))) << id;
    for (const std::string& id : {ana_sent, ana_received})
        EXPECT_EQ(node.call("GET", std::string(kPublicEnvelopes) + "/" + id, cy.ticket).status,
                  404);
    EXPECT_EQ(node.call("GET", std::string(kPrivateEnvelopes) + "/" + to_ana, owner).status, 404);
    EXPECT_THAT(room_authors(), ElementsAre("bo"));

    // Everything else is intact byte for byte: no other file changed (bo's upload among them),
    // and only ana's items and cy's post went.
    const auto after = store_files(data);
    std::size_t removed = 0;
    for (const auto& [path, bytes] : before) {
        const auto now = after.find(path);
        if (now == after.end())
            ++removed;
        else
            EXPECT_EQ(now->second, bytes) << path;
    }
    // ana's upload (data and record), ana's post, cy's post, three envelopes, ana's message.
    EXPECT_EQ(removed, 8u);
    EXPECT_EQ(after.at(fs::relative(data_file(node, "public", bo_upload), data)), bo_bytes);
    EXPECT_EQ(node.call("GET", "/v1/files/" + owner_upload, owner).body, owner_bytes);
    EXPECT_TRUE(fs::exists(data / "public" / "zuno-posts" / (bo_post + ".post.json")));
    EXPECT_EQ(node.call("GET", std::string(kPublicEnvelopes) + "/" + bo_sent, cy.ticket).status,
              200);
    EXPECT_EQ(node.call("GET", std::string(kPrivateEnvelopes) + "/" + to_bo, owner).status, 200);
}

TEST(StaleUploadCleanup, ASweptReservationReachesTheNextReport) {
    NodeOptions options;
    options.start = false;
    RunningNode node(options);
    shorten_intervals(node, "300");
    node.start();
    VerifyResponse grant = DevCoordinator::grant("ana");
    grant.public_reservation = PublicReservation{"res-stale", 1 << 20};
    TusClient ana(node, node.ticket_for(grant), {{"x-ostrel-public-reservation", "res-stale"}});
    const std::string location = ana.create_location(kPublicFiles, 100);
    ASSERT_EQ(ana.patch(location, 0, patterned_bytes(40)).status, 204);

    // The upload was last written two days ago.
    const fs::path record = record_file(node, "public", id_of(location));
    json::Json stored = json::Json::parse(read_file(record));
    stored["createdAt"] = stored["updatedAt"] = 1'000'000'000'000;
    std::ofstream(record, std::ios::trunc) << stored.dump();

    EXPECT_EQ(node.process().wait_for_line("Cleanup removed", 5s),
              "✓ Cleanup removed 1 stale upload(s) (40 bytes).");
    EXPECT_FALSE(fs::exists(record));
    const json::Json report = report_with(node, "releasedPublicReservationIds");
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["releasedPublicReservationIds"], json::Json::array({"res-stale"}));
}

}  // namespace
}  // namespace vesk::testing
