/*
 * Drives a running node over HTTP and checks which requests its ticket, grant, policy and path
 * checks let through, and with which status and text the others are turned away. Each test starts
 * its own RunningNode, takes tickets from it and sends calls with them. Where stored data is at
 * stake, the test first uploads something, then measures the files on disk, sends the requests
 * under test and measures again. That order matters, because a size taken before the uploads would
 * make the later comparison fail.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/node_fixture.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// These texts are compared through error_body() with the whole answer body, so a change of even
// one character in the node's wording fails the tests.
constexpr const char* kReadOnly = "This space is read-only for your account.";
constexpr const char* kPaused = "Vesk policy has paused transfers.";
constexpr const char* kNotFound = "Not found.";

// Creates an upload with the tus routes and sends `bytes` as its first chunk; returns its Location.
std::string upload(RunningNode& node, const std::string& ticket, const std::string& collection,
                   std::uint64_t length, const std::string& bytes) {
    // The declared length and the bytes sent are independent. A length of 10 with "abc" leaves an
    // unfinished upload of 3 bytes, while 5 with "hello" finishes it in one chunk.
    HttpAnswer created =
        node.call("POST", collection, ticket,
                  {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", std::to_string(length)}});
    // The function returns a value, and gtest's ASSERT macros only work in functions returning
    // void. Throwing ends the calling test instead, so no test goes on with an upload that was
    // never made.
    if (created.status != 201) throw std::runtime_error("upload creation failed: " + created.raw);
    const std::string location = created.header("location").value_or("");
    // A new upload holds nothing yet, so its first chunk has to start at offset 0.
    HttpAnswer patched = node.call("PATCH", location, ticket,
                                   {{"Tus-Resumable", "1.0.0"},
                                    {"Upload-Offset", "0"},
                                    {"Content-Type", "application/offset+octet-stream"}},
                                   bytes);
    if (patched.status != 204) throw std::runtime_error("upload chunk failed: " + patched.raw);
    return location;
}

// Sum of the sizes of all regular files below `root`.
std::uint64_t bytes_below(const fs::path& root) {
    std::uint64_t total = 0;
    // Walks subdirectories too, so data files and their records both count. The iterator throws if
    // `root` does not exist, which fails the test rather than reporting zero bytes.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

// What the two stores hold; the node's own bookkeeping beside them (the
// heartbeat's reconciliation record) may change at any time.
std::uint64_t bytes_in_stores(const fs::path& data_dir) {
    return bytes_below(data_dir / "private") + bytes_below(data_dir / "public");
}

std::size_t files_below(const fs::path& root) {
    std::size_t count = 0;
    // The bool converts to 1 or 0, so directories add nothing to the count.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        count += entry.is_regular_file();
    return count;
}

// An emptied store is not a missing one: its five subdirectories must still be there, each without
// content. A stray file directly under `root` fails the directory check and the name check as
// well.
void expect_empty_store(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_TRUE(entry.is_directory()) << entry.path();
        EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with the alphabetical list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"files", "kesta-spaces", "mivo-envelopes", "records",
                                               "zuno-posts"}));
}

VerifyResponse reservation_grant(const std::string& username) {
    VerifyResponse grant = DevCoordinator::grant(username);
    // 1 << 20 is 1,048,576. The test using this grant declares uploads of 4 and 6 bytes in the
    // public space, and they must succeed because upload() throws otherwise.
    grant.public_reservation = PublicReservation{"reservation-1", 1 << 20};
    return grant;
}

TEST(AccessRoutes, PolicyGatePausesAllButNodeWideRoutes) {
    NodeOptions options;
    // The 503 answers below depend on this setting together with the machine's network, so the
    // test presumes a machine that is not on Wi-Fi.
    options.config_overrides = {{"wifiOnly", true}};  // this machine is wired or offline
    RunningNode node(std::move(options));
    const std::string owner = node.owner_ticket();

    // Status and the two clearing routes have to keep working while transfers are paused.
    EXPECT_EQ(node.call("GET", "/v1/status", owner).status, 200);
    HttpAnswer cleared = node.call("DELETE", "/v1/storage", owner);
    EXPECT_EQ(cleared.status, 200) << cleared.raw;
    EXPECT_EQ(node.call("DELETE", "/v1/spaces/private/storage", owner).status, 200);

    // The exemption goes by method and path together: PUT on /v1/status is paused although GET on
    // it is answered. "/nowhere" gets 503 rather than 404, which shows that the pause is decided
    // before an unknown path is reported.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/zuno/state"},
             {"GET", "/nowhere"},
             {"POST", "/files"},
             {"GET", "/v1/files/00000000-0000-4000-8000-000000000000"},
             {"POST", "/v1/storage/items/public"},
             {"HEAD", "/v1/health"},
             {"PUT", "/v1/status"}}) {
        HttpAnswer paused = node.call(method, target, owner);
        EXPECT_EQ(paused.status, 503) << method << " " << target;
        EXPECT_EQ(paused.reason, "Ostrel Vesk Response");
        // A HEAD answer carries no body, so only its status and reason can be checked.
        if (method != "HEAD") {
            EXPECT_EQ(paused.body, error_body(kPaused)) << method << " " << target;
        }
    }
    // The gate stands behind verification and behind the open answers.
    EXPECT_EQ(node.call("GET", "/nowhere", std::nullopt).status, 401);
    // Without a ticket, "/nowhere" gives 401 and not 503, so verification comes first. GET on
    // health and OPTIONS need no ticket and are not paused, unlike the HEAD on health in the list
    // above.
    EXPECT_EQ(node.call("GET", "/v1/health", std::nullopt).status, 200);
    EXPECT_EQ(node.call("OPTIONS", "/nowhere", std::nullopt).status, 204);
}

TEST(AccessRoutes, ChargingOnlyWithoutBatteryLetsTransfersRun) {
    // The existence check comes first because iterating over a missing directory throws.
    // GTEST_SKIP returns from the test, so no node is started when a battery entry is found.
    if (fs::exists("/sys/class/power_supply")) {
        for (const auto& entry : fs::directory_iterator("/sys/class/power_supply"))
            if (entry.path().filename().string().starts_with("BAT"))
                GTEST_SKIP() << "this machine has a battery";
    }
    NodeOptions options;
    options.config_overrides = {{"chargingOnly", true}};
    RunningNode node(std::move(options));
    // An unknown path tells the two outcomes apart without transferring anything: a paused node
    // would answer 503, so 404 means that the request got past the gate.
    expect_error(node.call("GET", "/nowhere", node.owner_ticket()), 404, kNotFound);
}

TEST(AccessRoutes, StorageItemFamilyRefusesOtherMethods) {
    RunningNode node;
    const std::string owner = node.owner_ticket();
    // Once the segment after "items" is exactly "public" or "private", a wrong method or a
    // missing, empty or surplus segment gives 405, not 404.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/v1/storage/items/public"},
             {"PUT", "/v1/storage/items/private"},
             {"DELETE", "/v1/storage/items/public"},
             {"DELETE", "/v1/storage/items/public/upload"},
             {"DELETE", "/v1/storage/items/public//key"},
             {"GET", "/v1/storage/items/private/upload"},
             {"GET", "/v1/storage/items/private/upload/key"},
             {"PATCH", "/v1/storage/items/private/upload/key/more"},
             {"POST", "/v1/storage/items/public/"}}) {
        HttpAnswer refused = node.call(method, target, owner);
        expect_error(refused, 405, "Method not allowed.", method + " " + target);
        EXPECT_EQ(refused.reason, "Ostrel Vesk Response");
    }
    // The segment is matched as written. "Public" differs in case and "%70ublic" would only equal
    // "public" after decoding, so both fall outside the family and give 404.
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/storage/items/shared"},
                                                          {"POST", "/v1/storage/items/shared"},
                                                          {"POST", "/v1/storage/items/Public"},
                                                          {"POST", "/v1/storage/items/%70ublic"},
                                                          {"POST", "/v1/storage/items"},
                                                          {"POST", "/v1/storage/items/"},
                                                          {"GET", "/v1/storage/itemsx/public"}})
        expect_error(node.call(method, target, owner), 404, kNotFound, method + " " + target);
}

TEST(AccessRoutes, ClearingIsForTheOwnerAndCountsWhatWasRemoved) {
    RunningNode node;
    const std::string owner = node.owner_ticket();
    // This user may upload to the public space but does not own the node, which makes the refusals
    // below a matter of ownership and not of a bad ticket.
    const std::string holder = node.ticket_for(reservation_grant("bob"));
    const fs::path private_root = node.home().data_dir() / "private";
    const fs::path public_root = node.home().data_dir() / "public";

    // Uploads through "/files" and through the private space's route end up in the same private
    // store, as the count of four files further down confirms.
    const std::string complete = upload(node, owner, "/files", 5, "hello");
    upload(node, owner, "/v1/spaces/private/files", 10, "abc");  // 3 of 10 bytes
    upload(node, holder, "/v1/spaces/public/files", 4, "wxyz");
    upload(node, holder, "/v1/spaces/public/files", 6, "public");

    // Only the owner may clear; a refusal changes nothing.
    const std::uint64_t private_bytes = bytes_below(private_root);
    // Both sizes include the records beside the data, so they exceed the 5 + 3 private and 4 + 6
    // public bytes that were sent. The deletedBytes values below must equal these full sizes.
    const std::uint64_t public_bytes = bytes_below(public_root);
    ASSERT_EQ(files_below(private_root), 4u);  // two data files, two records
    for (const char* target : {"/v1/storage", "/v1/spaces/private/storage"}) {
        HttpAnswer refused = node.call("DELETE", target, holder);
        expect_error(refused, 403, kReadOnly, target);
        // This refusal has the standard reason phrase, while the 405 and 503 answers tested above
        // carry the node's own one.
        EXPECT_EQ(refused.reason, "Forbidden");
    }
    EXPECT_EQ(bytes_below(private_root), private_bytes);
    EXPECT_EQ(bytes_below(public_root), public_bytes);
    EXPECT_EQ(node.call("HEAD", complete, owner).status, 200);

    HttpAnswer private_cleared = node.call("DELETE", "/v1/spaces/private/storage", owner);
    ASSERT_EQ(private_cleared.status, 200) << private_cleared.raw;
    // Unfinished uploads count too: the 3-of-10-byte one is the second of the two deletedUploads.
    EXPECT_EQ(private_cleared.body, "{\"deletedBytes\":" + std::to_string(private_bytes) +
                                        ",\"deletedPosts\":0,\"deletedUploads\":2}");
    expect_empty_store(private_root);
    EXPECT_EQ(bytes_below(public_root), public_bytes);

    HttpAnswer all_cleared = node.call("DELETE", "/v1/storage", owner);
    ASSERT_EQ(all_cleared.status, 200) << all_cleared.raw;
    // The private store was emptied by the previous call, so it adds nothing here. The total is
    // the public size alone, and the two uploads are the other user's, removed by the owner.
    EXPECT_EQ(all_cleared.body, "{\"deletedBytes\":" + std::to_string(public_bytes) +
                                    ",\"deletedPosts\":0,\"deletedUploads\":2}");
    expect_empty_store(private_root);
    expect_empty_store(public_root);

    HttpAnswer status = node.call("GET", "/v1/status", owner);
    // The closing brace in the pattern also pins usedBytes as the last member of its object.
    EXPECT_NE(status.body.find(R"("uploadCount":0,"usedBytes":0})"), std::string::npos)
        << status.body;
}

TEST(AccessRoutes, PathTricksReachNoOtherRoute) {
    RunningNode node;
    const std::string owner = node.owner_ticket();
    const std::string kept = upload(node, owner, "/files", 4, "keep");
    // Takes the text after the last slash of the Location, so the paths below can aim at an upload
    // that really exists.
    const std::string kept_id = kept.substr(kept.rfind('/') + 1);
    const fs::path data = node.home().data_dir();
    const std::uint64_t stored = bytes_in_stores(data);
    const std::string long_segment(4000, 'a');

    // Most entries are a working route with one alteration: an extra slash, a dot segment, other
    // letter case, or an encoded slash or letter. An encoded "%2e%2e%2f" is expected to end as a
    // plain 404, unlike the literal ".." tried afterwards, which gets no answer at all.
    const std::vector<std::pair<std::string, std::string>> unmatched = {
        {"DELETE", "/v1/storage/"},
        {"DELETE", "/v1//storage"},
        {"DELETE", "/v1%2Fstorage"},
        {"DELETE", "/v1/storage%2F"},
        {"DELETE", "/V1/storage"},
        {"DELETE", "/v1/spaces/public/storage"},
        {"DELETE", "/v1/spaces/private/storage/"},
        {"DELETE", "/v1/spaces/private%2Fstorage"},
        {"DELETE", "/v1/spaces/%70rivate/storage"},
        {"DELETE", "/v1/spaces/./private/storage"},
        {"DELETE", "/v1/spaces/private/./storage"},
        {"GET", "/v1/status/"},
        {"GET", "/v1/status%2F"},
        {"GET", "/v1/status/" + long_segment},
        {"POST", "/v1/spaces/Private/files"},
        {"POST", "/v1/spaces/private%2Ffiles"},
        {"POST", "/v1/spaces/private/files/"},
        {"POST", "/v1/spaces//files"},
        {"HEAD", "/files/" + long_segment},
        {"HEAD", "/files/%2e%2e%2fpublic%2ffiles%2f" + kept_id},
        {"HEAD", "/files/." + kept_id.substr(1)},
        {"DELETE", "/files/" + kept_id + "/"},
        {"DELETE", "/files/" + kept_id + "%2F"},
        {"DELETE", "/files/./" + kept_id},
        {"DELETE", "/v1/spaces/public/files/%2e%2e%2f%2e%2e%2fprivate%2ffiles%2f" + kept_id},
        {"DELETE", "/v1/spaces/" + long_segment + "/files/" + kept_id},
    };
    for (const auto& [method, target] : unmatched) {
        HttpAnswer answer = node.call(method, target, owner);
        EXPECT_EQ(answer.status, 404) << method << " " << target << "\n" << answer.raw;
        if (method != "HEAD") {
            EXPECT_EQ(answer.body, error_body(kNotFound)) << method << " " << target;
        }
    }
    // A literal ".." anywhere is no request at all.
    for (const char* target : {"/v1/spaces/private/../storage", "/files/..", "/v1/storage/..%2F"})
        EXPECT_EQ(node.call("DELETE", target, owner).status, 0) << target;

    // Many of the requests above were DELETEs sent with the owner's own ticket, so a path wrongly
    // matched to a real route would have removed the upload and changed this size.
    EXPECT_EQ(bytes_in_stores(data), stored);
    EXPECT_EQ(node.call("HEAD", kept, owner).status, 200);
    // Requests with a literal ".." get no status back, so their reason is looked for in the node's
    // error output. The ticket must not appear there, although every request in this test carried
    // it.
    const std::string errors = node.process().collected_errors();
    EXPECT_NE(errors.find("request failed: Malformed path."), std::string::npos) << errors;
    EXPECT_EQ(errors.find(owner), std::string::npos);
}

TEST(AccessRoutes, SpaceGrantReachesNeitherOtherRoomsNorStoresNorNodeWideRoutes) {
    RunningNode node;
    const std::string owner = node.owner_ticket();
    const std::string kept = upload(node, owner, "/files", 4, "keep");
    // Measured after the owner's upload and before the member's first request, so any byte the
    // member adds or removes shows up at the end.
    const std::uint64_t stored = bytes_in_stores(node.home().data_dir());

    VerifyResponse member = DevCoordinator::grant("carol");
    member.room = RoomGrant{4096, false, "room-a", "space-a", "public"};
    const std::string ticket = node.ticket_for(member, true);
    // These headers name exactly the granted space and room. Sending them must not open any of the
    // routes tried below.
    const std::vector<std::pair<std::string, std::string>> space_headers = {
        {"x-ostrel-kesta-space", "space-a"}, {"x-ostrel-kesta-room", "room-a"}};

    // Routes for other rooms or spaces than the granted one, and for the stores and the node
    // itself.
    const std::vector<std::pair<std::string, std::string>> attempts = {
        {"GET", "/v1/kesta/spaces/space-a/rooms/room-b/messages"},
        {"GET", "/v1/kesta/spaces/space-b/rooms/room-a/messages"},
        {"POST", "/v1/kesta/spaces/space-a%2Frooms%2Froom-a/rooms/room-b/messages"},
        {"DELETE",
         "/v1/kesta/spaces/space-a/rooms/room-b/messages/00000000-0000-4000-8000-000000000000"},
        {"POST", "/v1/kesta/spaces/space-a/rooms/room-b/voice/join"},
        {"DELETE", "/v1/storage"},
        {"DELETE", "/v1/spaces/private/storage"},
        {"POST", "/v1/spaces/private/files"},
        {"POST", "/v1/spaces/public/files"},
        {"POST", "/files"},
        {"DELETE", kept},
        {"PATCH", kept},
    };
    // Each of the 12 attempts is sent twice, first without and then with the space headers, which
    // makes 24 requests. The first two each get one half of the grant right: the granted space
    // with another room, then another space with the granted room.
    for (const auto& [method, target] : attempts) {
        for (const auto& headers :
             {std::vector<std::pair<std::string, std::string>>{}, space_headers}) {
            // A copy is needed because `headers` is const. The two upload headers are the ones
            // upload() sends to create a file, so a POST to a files route is not refused merely
            // for lacking them.
            auto with_upload_headers = headers;
            with_upload_headers.emplace_back("Tus-Resumable", "1.0.0");
            with_upload_headers.emplace_back("Upload-Length", "4");
            HttpAnswer answer = node.call(method, target, ticket, with_upload_headers);
            // Whether a route answers 403 or 404 is left open, but nothing else is accepted, and
            // the text must be one of the two known refusals.
            EXPECT_TRUE(answer.status == 403 || answer.status == 404)
                << method << " " << target << "\n"
                << answer.raw;
            EXPECT_TRUE(answer.body == error_body(kReadOnly) ||
                        answer.body == error_body(kNotFound))
                << method << " " << target << "\n"
                << answer.body;
        }
    }
    // Together these show that no attempt stored anything and that the owner's upload survived the
    // DELETE and PATCH aimed at it.
    EXPECT_EQ(bytes_in_stores(node.home().data_dir()), stored);
    EXPECT_EQ(node.call("HEAD", kept, owner).status, 200);
}

}  // namespace
}  // namespace vesk::testing
