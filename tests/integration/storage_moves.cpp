// Moving items between two real nodes on one development coordinator, with the test as the
// mover: it exports from node A with a grant naming A as source, pushes to node B with a ticket
// minted for B, and removes the item from A afterwards.

#include <fstream>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReadOnly = "This space is read-only for your account.";
constexpr const char* kMoveId = "5d0f5b27-8f5e-4c57-9a55-0d4b1c6f1f2a";

std::string error_body(const std::string& message) {
    return json::Json{{"error", message}}.dump();
}

void expect_error(const HttpAnswer& answer, int status, const std::string& message,
                  const std::string& context = "") {
    EXPECT_EQ(answer.status, status) << context << "\n" << answer.raw;
    EXPECT_EQ(answer.body, error_body(message)) << context;
}

void expect_ok(const HttpAnswer& answer, const std::string& context = "") {
    EXPECT_EQ(answer.status, 200) << context << "\n" << answer.raw;
    EXPECT_EQ(answer.body, R"({"ok":true})") << context;
}

StorageMoveGrant move(const std::string& source, const std::string& target, bool cleanup = false,
                      const std::string& id = kMoveId) {
    StorageMoveGrant grant;
    grant.id = id;
    grant.source_node_id = source;
    grant.target_node_id = target;
    grant.cleanup = cleanup;
    return grant;
}

std::string header_value(const json::Json& description) {
    const std::string text = description.dump();
    return base64url_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

class StorageMoves : public ::testing::Test {
  protected:
    static NodeOptions options(const std::string& id, DevCoordinator& coordinator) {
        NodeOptions options;
        options.node_id = id;
        options.shared_coordinator = &coordinator;
        return options;
    }

    // A ticket of the mover for `node`, carrying `grant`.
    std::string mover(RunningNode& node, const StorageMoveGrant& grant) {
        VerifyResponse verified = DevCoordinator::grant("mover");
        verified.storage_move = grant;
        return node.ticket_for(verified);
    }

    std::string path(const std::string& kind, const std::string& key,
                     const std::string& area = "private") {
        return "/v1/storage/move/" + area + "/" + kind + "/" + key;
    }

    // The description of a file from a node's listing, as the mover sends it to the target.
    static json::Json description_on(RunningNode& node, const std::string& id) {
        HttpAnswer listed = node.call("GET", "/v1/storage/items/private", node.owner_ticket());
        const json::Json listing = json::Json::parse(listed.body);
        for (const json::Json& item : listing["items"]) {
            if (item["id"] != id) continue;
            json::Json description = {
                {"createdAt", item["createdAt"]}, {"name", item["name"]}, {"owner", item["owner"]}};
            if (item.contains("mimeType")) description["mimeType"] = item["mimeType"];
            return description;
        }
        throw std::runtime_error("not listed: " + listed.raw);
    }

    HttpAnswer push(const std::string& id, const json::Json& description, const std::string& bytes,
                    const std::optional<std::string>& ticket = std::nullopt) {
        return b_.call("PUT", path("file", id),
                       ticket.value_or(mover(b_, move("node-a", "node-b"))),
                       {{"x-ostrel-storage-metadata", header_value(description)},
                        {"x-ostrel-storage-move", kMoveId}},
                       bytes);
    }

    DevCoordinator coordinator_;
    RunningNode a_{options("node-a", coordinator_)};
    RunningNode b_{options("node-b", coordinator_)};
};

TEST_F(StorageMoves, AFileMovesFromAToBAndLeavesA) {
    const std::string bytes = patterned_bytes(200'000);
    const std::string id = id_of(TusClient(a_, a_.owner_ticket())
                                     .upload(kPrivateFiles, bytes,
                                             metadata_pair("filename", "clip.mp4") + "," +
                                                 metadata_pair("filetype", "video/mp4")));
    const StorageMoveGrant grant = move("node-a", "node-b");

    // The source serves the file to the mover through its download route; the target does not.
    HttpAnswer fetched = a_.call("GET", "/v1/spaces/private/content/" + id, mover(a_, grant));
    ASSERT_EQ(fetched.status, 200) << fetched.reason;
    ASSERT_EQ(fetched.body, bytes);
    expect_error(b_.call("GET", "/v1/spaces/private/content/" + id, mover(b_, grant)), 403,
                 kReadOnly);

    const json::Json description = description_on(a_, id);
    expect_ok(push(id, description, fetched.body));
    HttpAnswer downloaded = b_.call("GET", "/v1/files/" + id, b_.owner_ticket());
    EXPECT_EQ(downloaded.body, bytes);
    EXPECT_EQ(downloaded.header("content-disposition"), "inline; filename=\"clip.mp4\"");
    EXPECT_EQ(downloaded.header("content-type"), "video/mp4");
    // B lists the same description, so the file could move on again.
    EXPECT_EQ(description_on(b_, id), description);

    // The push can be repeated; another owner's file under the same id cannot be pushed.
    expect_ok(push(id, description, fetched.body));
    json::Json other_owner = description;
    other_owner["owner"] = "mallory";
    expect_error(push(id, other_owner, fetched.body), 409, "Message already exists.");

    // A cleanup grant can no longer push, and the target exports nothing.
    expect_error(push(id, description, fetched.body, mover(b_, move("node-a", "node-b", true))),
                 403, kReadOnly);
    expect_error(b_.call("GET", path("zuno-post", id), mover(b_, grant)), 403, kReadOnly);

    // Removal from the source, repeatable.
    const std::string cleanup = mover(a_, move("node-a", "node-b", true));
    expect_ok(a_.call("DELETE", path("file", id), cleanup));
    expect_ok(a_.call("DELETE", path("file", id), cleanup));
    EXPECT_TRUE(json::Json::parse(
                    a_.call("GET", "/v1/storage/items/private", a_.owner_ticket()).body)["items"]
                    .empty());
    EXPECT_EQ(b_.call("GET", "/v1/files/" + id, b_.owner_ticket()).body, bytes);
}

TEST_F(StorageMoves, GrantAndRoleAreCheckedBeforeTheMethod) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string bystander = mover(a_, move("node-x", "node-y"));
    const std::string spaced =
        mover(a_, move("node-a", "node-b", false, std::string(kMoveId) + " "));
    const std::string no_move = a_.owner_ticket();
    for (const char* method : {"GET", "PUT", "POST", "DELETE", "PATCH"}) {
        for (const std::string& ticket : {bystander, spaced, no_move})
            expect_error(a_.call(method, path("file", id), ticket), 403, kReadOnly, method);
    }
    // Source only: it may export and remove, but not receive.
    const std::string as_source = mover(a_, move("node-a", "node-b"));
    expect_error(a_.call("PATCH", path("file", id), as_source), 405, "Method not allowed.");
    expect_error(a_.call("PUT", path("file", id), as_source, {}, "x"), 403, kReadOnly);
    expect_error(a_.call("POST", path("zuno-post", id), as_source,
                         {{"Content-Type", "application/json"}}, "{}"),
                 403, kReadOnly);
    expect_error(a_.call("GET", path("file", id), as_source), 404, "File not found.");
    expect_error(a_.call("GET", path("folder", id), as_source), 404, "Storage item not found.");
    // Only files are received with PUT.
    const std::string as_target = mover(b_, move("node-a", "node-b"));
    expect_error(b_.call("PUT", path("zuno-post", id), as_target, {}, "x"), 403, kReadOnly);
    // A path whose segments are not plain is no move route at all.
    expect_error(a_.call("GET", "/v1/storage/move/private/file/" + id + "/more", as_source), 404,
                 "Not found.");
}

TEST_F(StorageMoves, AMissingItemIsExportedAsItsKindsNotFound) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string as_source = mover(a_, move("node-a", "node-b"));
    expect_error(a_.call("GET", path("zuno-post", id), as_source), 404, "Post not found.");
    expect_error(a_.call("GET", path("mivo-envelope", id), as_source), 404, "Message not found.");
    expect_error(a_.call("GET", path("kesta-message", id + "." + id + "." + id), as_source), 404,
                 "Message not found.");
    expect_error(a_.call("GET", path("kesta-message", id + "." + id), as_source), 404,
                 "Message not found.");
}

TEST_F(StorageMoves, ImportsCheckTheContentTypeBeforeTheBody) {
    const std::string as_target = mover(b_, move("node-a", "node-b"));
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    expect_error(b_.call("POST", path("zuno-post", id), as_target, {{"Content-Type", "text/plain"}},
                         std::string(300'000, 'x')),
                 415, "JSON is required.");
    expect_error(b_.call("POST", path("zuno-post", id), as_target,
                         {{"Content-Type", "application/json; charset=utf-8"}}, ""),
                 400, "Request body is invalid.");
    expect_error(b_.call("POST", path("zuno-post", id), as_target,
                         {{"Content-Type", "application/json"}}, std::string(262'145, ' ')),
                 400, "Request body is invalid.");
    expect_error(b_.call("POST", path("zuno-post", id), as_target,
                         {{"Content-Type", "application/json"}}, "{"),
                 400, "Storage metadata is invalid.");
    expect_error(
        b_.call("POST", path("file", id), as_target, {{"Content-Type", "application/json"}}, "{}"),
        400, "Storage item not found.");
}

TEST_F(StorageMoves, AnInterruptedPushLeavesNothingThatBlocksTheNext) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const json::Json description = {{"createdAt", 7}, {"name", "notes.txt"}, {"owner", "owner"}};
    const std::string head =
        build_request("PUT", path("file", id),
                      {{"Authorization", "Bearer " + mover(b_, move("node-a", "node-b"))},
                       {"x-ostrel-storage-metadata", header_value(description)},
                       {"Content-Length", "1000"}});
    HttpAnswer cut = exchange_then_stop_sending(b_.port(), head + std::string(10, 'x'));
    expect_error(cut, 400, "Upload payload is incomplete.");

    // A process that ended mid-receive leaves its temporary; the next push replaces it.
    const fs::path files = data_file(b_, "private", id).parent_path();
    std::ofstream(files / ("." + id + ".move.tmp")) << "half of it";
    expect_ok(push(id, description, std::string(1000, 'y')));
    EXPECT_EQ(b_.call("GET", "/v1/files/" + id, b_.owner_ticket()).body, std::string(1000, 'y'));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(files))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{id + ".data"});
}

TEST_F(StorageMoves, ALargeRepeatedPushIsAnsweredBeforeItsBodyIsRead) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const json::Json description = {{"createdAt", 7}, {"name", "big.bin"}, {"owner", ""}};
    const std::string bytes = patterned_bytes(8 << 20);
    expect_ok(push(id, description, bytes));
    // The node answers at once and closes; the client is still sending and must get the answer.
    expect_ok(push(id, description, bytes));
}

}  // namespace
}  // namespace vesk::testing
