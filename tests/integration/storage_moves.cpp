// Moving items between two real nodes on one development coordinator, with the test as the
// mover: it exports from node A with a grant naming A as source, pushes to node B with a ticket
// minted for B, and removes the item from A afterwards.

#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/loopback.hpp"
#include "support/node_fixture.hpp"
#include "support/space_room.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// B gives up on a silent client this soon, so a stalled push ends within the test.
constexpr auto kReceiveTimeout = 2000ms;
constexpr const char* kReadOnly = "This space is read-only for your account.";
constexpr const char* kMoveId = "5d0f5b27-8f5e-4c57-9a55-0d4b1c6f1f2a";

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
    StorageMoves() {
        b_.home().environment["OSTREL_VESK_TEST_RECEIVE_TIMEOUT_MS"] =
            std::to_string(kReceiveTimeout.count());
        a_.start();
        b_.start();
    }

    static NodeOptions options(const std::string& id, DevCoordinator& coordinator) {
        NodeOptions options;
        options.node_id = id;
        options.shared_coordinator = &coordinator;
        options.start = false;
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

    // What the source exports for one item, which the mover passes on to the target unchanged.
    std::string exported(const std::string& kind, const std::string& key) {
        HttpAnswer answer = a_.call("GET", path(kind, key), mover(a_, move("node-a", "node-b")));
        EXPECT_EQ(answer.status, 200) << kind << "\n" << answer.raw;
        return answer.body;
    }

    HttpAnswer import(const std::string& kind, const std::string& key, const std::string& body) {
        return b_.call("POST", path(kind, key), mover(b_, move("node-a", "node-b")),
                       {{"Content-Type", "application/json"}}, body);
    }

    // The upload moves the way the mover moves every file: fetched from A, pushed to B.
    void move_file(const std::string& id) {
        HttpAnswer fetched =
            a_.call("GET", "/v1/spaces/private/content/" + id, mover(a_, move("node-a", "node-b")));
        ASSERT_EQ(fetched.status, 200) << fetched.raw;
        expect_ok(push(id, description_on(a_, id), fetched.body));
    }

    bool logged_storage_failure(RunningNode& node) {
        return node.process().collected_errors().find("Storage I/O error") != std::string::npos;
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

TEST_F(StorageMoves, APostEnvelopeAndRoomMessageMoveFromAToBAndLeaveA) {
    // On A: a post with an attached image, an envelope to bo, and cy's message in a room.
    const std::string image = patterned_bytes(5000, 3);
    const std::string upload = id_of(TusClient(a_, a_.owner_ticket())
                                         .upload(kPrivateFiles, image,
                                                 metadata_pair("filename", "p.png") + "," +
                                                     metadata_pair("filetype", "image/png")));
    HttpAnswer posted = a_.call("POST", "/v1/zuno/posts", a_.owner_ticket(), {},
                                json::Json{{"attachments",
                                            {{{"id", upload},
                                              {"kind", "image"},
                                              {"mimeType", "image/png"},
                                              {"name", "p.png"},
                                              {"size", image.size()}}}},
                                           {"body", "moving day"}}
                                    .dump());
    ASSERT_EQ(posted.status, 201) << posted.raw;
    const json::Json post = json::Json::parse(posted.body)["post"];
    const std::string envelope_id = "3c9a4e1b-7d2f-4a6b-9e8c-1f0d2b3a4c5d";
    HttpAnswer sent = a_.call("POST", "/v1/mivo/envelopes", a_.owner_ticket(), {},
                              json::Json{{"attachments", json::Json::array()},
                                         {"body", "see you there"},
                                         {"id", envelope_id},
                                         {"recipient", "bo"},
                                         {"sender", "x"}}
                                  .dump());
    ASSERT_EQ(sent.status, 201) << sent.raw;
    const json::Json envelope = json::Json::parse(sent.body)["envelope"];
    const SpaceRoom room{"0b5a3f60-1c1d-4e4e-9a9a-5e2f3c4d5e6f",
                         "7d9e8f70-2a2b-4c4c-8b8b-6f7a8b9c0d1e", "private"};
    HttpAnswer said = room_call(
        a_, room, room_ticket(a_, room, {"cy"}), "POST", room.messages_path(),
        json::Json{{"author", "x"}, {"body", "first!"}, {"createdAt", 1}, {"id", "x"}}.dump());
    ASSERT_EQ(said.status, 201) << said.raw;
    const json::Json message = json::Json::parse(said.body)["message"];

    const auto post_id = post["id"].get<std::string>();
    const std::string message_key =
        room.space_id + "." + room.room_id + "." + message["id"].get<std::string>();
    const std::vector<std::pair<std::string, std::string>> items = {
        {"zuno-post", post_id}, {"mivo-envelope", envelope_id}, {"kesta-message", message_key}};

    // The post needs its attachment on B first; the mover then moves the file and tries again.
    const std::string exported_post = exported("zuno-post", post_id);
    expect_error(import("zuno-post", post_id, exported_post), 404, "File or message not found.");
    move_file(upload);

    for (const auto& [kind, key] : items) {
        const std::string item = exported(kind, key);
        expect_ok(import(kind, key, item), kind);
        expect_ok(import(kind, key, item), kind + " repeated");
    }

    const std::string cleanup = mover(a_, move("node-a", "node-b", true));
    for (const auto& [kind, key] : items) {
        expect_ok(a_.call("DELETE", path(kind, key), cleanup), kind);
        expect_ok(a_.call("DELETE", path(kind, key), cleanup), kind + " repeated");
    }
    const std::string as_source = mover(a_, move("node-a", "node-b"));
    expect_error(a_.call("GET", path("zuno-post", post_id), as_source), 404, "Post not found.");
    expect_error(a_.call("GET", path("mivo-envelope", envelope_id), as_source), 404,
                 "Message not found.");
    expect_error(a_.call("GET", path("kesta-message", message_key), as_source), 404,
                 "Message not found.");
    EXPECT_TRUE(json::Json::parse(
                    a_.call("GET", "/v1/storage/items/private", a_.owner_ticket()).body)["items"]
                    .empty())
        << "the post's attachment went with it";

    // B serves each of them through its own routes, as A did.
    HttpAnswer feed = b_.call("GET", "/v1/zuno/posts", b_.owner_ticket());
    ASSERT_EQ(feed.status, 200) << feed.raw;
    EXPECT_EQ(json::Json::parse(feed.body)["posts"], json::Json::array({post}));
    EXPECT_EQ(b_.call("GET", "/v1/files/" + upload, b_.owner_ticket()).body, image);
    HttpAnswer fetched = b_.call("GET", "/v1/mivo/envelopes/" + envelope_id,
                                 b_.ticket_for(DevCoordinator::grant("bo")));
    ASSERT_EQ(fetched.status, 200) << fetched.raw;
    EXPECT_EQ(json::Json::parse(fetched.body)["envelope"], envelope);
    HttpAnswer page =
        room_call(b_, room, room_ticket(b_, room, {"cy"}), "GET", room.messages_path());
    ASSERT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(json::Json::parse(page.body)["messages"], json::Json::array({message}));
}

TEST_F(StorageMoves, ImportsAnswerTheirErrors) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string other = "6e2d1b63-1d1e-4b9f-8b66-4c2b5d503021";
    const json::Json post = {{"attachments", json::Json::array()},
                             {"author", "ana"},
                             {"body", "moved"},
                             {"createdAt", 5},
                             {"id", id}};
    json::Json authorless = post;
    authorless["author"] = "";
    struct Case {
        std::string kind;
        std::string key;
        std::string content_type;
        std::string body;
        int status;
        std::string error;
    };
    const Case cases[] = {
        // The content type is judged before the size of the body, which is never read.
        {"zuno-post", id, "text/plain", std::string(300'000, 'x'), 415, "JSON is required."},
        {"zuno-post", id, "", "{}", 415, "JSON is required."},
        {"zuno-post", id, "application/json-seq", "{}", 415, "JSON is required."},
        {"zuno-post", id, "application/json; charset=utf-8", "", 400, "Request body is invalid."},
        {"zuno-post", id, "application/json", std::string(262'145, ' '), 400,
         "Request body is invalid."},
        {"zuno-post", id, "application/json", "{", 400, "Storage metadata is invalid."},
        {"zuno-post", id, "application/json", "[1]", 400, "Storage metadata is invalid."},
        {"zuno-post", id, "application/json", json::Json{{"envelope", post}}.dump(), 400,
         "Storage metadata is invalid."},
        {"zuno-post", other, "application/json", json::Json{{"post", post}}.dump(), 400,
         "Storage key is invalid."},
        {"zuno-post", id, "application/json", json::Json{{"post", authorless}}.dump(), 400,
         "Post payload is invalid."},
        {"kesta-message", id + "." + id, "application/json",
         json::Json{{"message", {{"author", "cy"}, {"body", "hi"}, {"createdAt", 1}, {"id", id}}},
                    {"roomId", id},
                    {"spaceId", id}}
             .dump(),
         400, "Storage key is invalid."},
        {"file", id, "application/json", "{}", 400, "Storage item not found."},
    };
    for (const Case& c : cases) {
        HeaderPairs headers;
        if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
        expect_error(b_.call("POST", path(c.kind, c.key), mover(b_, move("node-a", "node-b")),
                             headers, c.body),
                     c.status, c.error, c.content_type + " " + c.body.substr(0, 80));
    }

    // A body that stops short of its length is as invalid as a missing one.
    const std::string cut =
        build_request("POST", path("zuno-post", id),
                      {{"Authorization", "Bearer " + mover(b_, move("node-a", "node-b"))},
                       {"Content-Type", "application/json"},
                       {"Content-Length", "100"}});
    expect_error(exchange_then_stop_sending(b_.port(), cut + "{\"post\":"), 400,
                 "Request body is invalid.");

    // Once a post is in, another one under its id is a conflict.
    expect_ok(import("zuno-post", id, json::Json{{"post", post}}.dump()));
    json::Json edited = post;
    edited["body"] = "edited on the way";
    expect_error(import("zuno-post", id, json::Json{{"post", edited}}.dump()), 409,
                 "Message already exists.");
    EXPECT_FALSE(logged_storage_failure(b_)) << b_.process().collected_errors();
}

// Whatever a node accepted from its clients moves to another node: a time before 1970 is kept
// on both sides.
TEST_F(StorageMoves, ItemsDatedBeforeTheEpochMove) {
    HttpAnswer posted = a_.call("POST", "/v1/zuno/posts", a_.owner_ticket(), {},
                                json::Json{{"attachments", json::Json::array()},
                                           {"body", "from the archive"},
                                           {"createdAt", -86'400'000}}
                                    .dump());
    ASSERT_EQ(posted.status, 201) << posted.raw;
    const json::Json post = json::Json::parse(posted.body)["post"];
    const std::string post_id = post["id"];
    const std::string envelope_id = "3c9a4e1b-7d2f-4a6b-9e8c-1f0d2b3a4c5d";
    HttpAnswer sent = a_.call("POST", "/v1/mivo/envelopes", a_.owner_ticket(), {},
                              json::Json{{"attachments", json::Json::array()},
                                         {"body", "an old letter"},
                                         {"createdAt", -1},
                                         {"id", envelope_id},
                                         {"recipient", "bo"},
                                         {"sender", "x"}}
                                  .dump());
    ASSERT_EQ(sent.status, 201) << sent.raw;

    for (const auto& [kind, key] :
         {std::pair{"zuno-post", post_id}, {"mivo-envelope", envelope_id}})
        expect_ok(import(kind, key, exported(kind, key)), kind);
    HttpAnswer feed = b_.call("GET", "/v1/zuno/posts", b_.owner_ticket());
    EXPECT_EQ(json::Json::parse(feed.body)["posts"], json::Json::array({post})) << feed.raw;
}

// An envelope's attachments are judged one after the other, form and then presence, as a post's
// are: the same two attachments get the same answer for both kinds.
TEST_F(StorageMoves, EnvelopeAndPostImportsJudgeAttachmentsInTurn) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string absent = "6e2d1b63-1d1e-4b9f-8b66-4c2b5d503021";
    const json::Json missing = {{"id", absent},
                                {"kind", "image"},
                                {"mimeType", "image/png"},
                                {"name", "a.png"},
                                {"size", 4}};
    json::Json malformed = missing;
    malformed["id"] = "7a1b2c3d-0000-4000-8000-000000000001";
    malformed["name"] = "";
    const auto post_with = [&](const json::Json& attachments) {
        return json::Json{{"post",
                           {{"attachments", attachments},
                            {"author", "ana"},
                            {"body", "x"},
                            {"createdAt", 5},
                            {"id", id}}}}
            .dump();
    };
    const auto envelope_with = [&](json::Json attachments) {
        for (json::Json& attachment : attachments) attachment.erase("kind");
        return json::Json{{"envelope",
                           {{"attachments", attachments},
                            {"body", "x"},
                            {"createdAt", 5},
                            {"id", id},
                            {"recipient", "bo"},
                            {"sender", "ana"}}}}
            .dump();
    };
    const std::pair<json::Json, std::pair<int, std::string>> cases[] = {
        {json::Json::array({missing, malformed}), {404, "File or message not found."}},
        {json::Json::array({malformed, missing}), {400, ""}},
    };
    for (const auto& [attachments, expected] : cases) {
        const auto& [status, text] = expected;
        expect_error(import("zuno-post", id, post_with(attachments)), status,
                     text.empty() ? "Post payload is invalid." : text, attachments.dump());
        expect_error(import("mivo-envelope", id, envelope_with(attachments)), status,
                     text.empty() ? "Message envelope is invalid." : text, attachments.dump());
    }
}

// An item whose file is there but cannot be read is a failing disk, not a missing item: the source
// neither exports it as absent nor reports a post or envelope removed while its file stays.
TEST_F(StorageMoves, AnUnreadableItemIsAStorageFailureNotAnAbsence) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string space = "0b5a3f60-1c1d-4e4e-9a9a-5e2f3c4d5e6f";
    const std::string room = "7d9e8f70-2a2b-4c4c-8b8b-6f7a8b9c0d1e";
    const fs::path store = a_.home().data_dir() / "private";
    struct Case {
        std::string kind;
        std::string key;
        fs::path file;
        int removal;  // a room message's file goes whatever it holds
    };
    const Case cases[] = {
        {"zuno-post", id, store / "zuno-posts" / (id + ".post.json"), 500},
        {"mivo-envelope", id, store / "mivo-envelopes" / (id + ".envelope.json"), 500},
        {"kesta-message", space + "." + room + "." + id,
         store / "kesta-spaces" / space / room / (id + ".message.json"), 200},
    };
    const std::string as_source = mover(a_, move("node-a", "node-b"));
    const std::string cleanup = mover(a_, move("node-a", "node-b", true));
    for (const Case& c : cases) {
        fs::create_directories(c.file.parent_path());
        fs::create_symlink(c.file.filename(), c.file);  // a link to itself cannot be opened
        expect_no_answer(a_, a_.call("GET", path(c.kind, c.key), as_source),
                         "Too many levels of symbolic links");
        const HttpAnswer removed = a_.call("DELETE", path(c.kind, c.key), cleanup);
        EXPECT_EQ(removed.status, c.removal) << c.kind << "\n" << removed.raw;
        EXPECT_EQ(fs::is_symlink(c.file), c.removal != 200) << c.kind;
    }
}

// A room message is removed by a key of three storage ids, and goes whatever its file holds.
TEST_F(StorageMoves, RemovingARoomMessageNeedsThreeIdsAndTakesAnUnreadableFile) {
    const std::string cleanup = mover(a_, move("node-a", "node-b", true));
    const std::string space = "0b5a3f60-1c1d-4e4e-9a9a-5e2f3c4d5e6f";
    const std::string room = "7d9e8f70-2a2b-4c4c-8b8b-6f7a8b9c0d1e";
    const std::string message = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const std::string& key :
         {std::string("a.b.c"), space + "." + room + ".x", space + "." + room})
        expect_error(a_.call("DELETE", path("kesta-message", key), cleanup), 400,
                     "Storage key is invalid.", key);

    const fs::path file = a_.home().data_dir() / "private" / "kesta-spaces" / space / room /
                          (message + ".message.json");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{\"author\":";
    expect_ok(
        a_.call("DELETE", path("kesta-message", space + "." + room + "." + message), cleanup));
    EXPECT_FALSE(fs::exists(file));
}

// Every way a pushed body can stop short is the client's doing: the client is told so when it
// still listens, nothing of the file stays on B, and no storage failure is logged.
TEST_F(StorageMoves, APushWhoseBodyStopsEarlyLeavesNothing) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const json::Json description = {{"createdAt", 7}, {"name", "notes.txt"}, {"owner", "owner"}};
    const std::string request =
        build_request("PUT", path("file", id),
                      {{"Authorization", "Bearer " + mover(b_, move("node-a", "node-b"))},
                       {"x-ostrel-storage-metadata", header_value(description)},
                       {"Content-Length", "1000"}}) +
        std::string(10, 'x');
    const fs::path files = data_file(b_, "private", id).parent_path();
    const fs::path temporary = files / ("." + id + ".move.tmp");
    const std::string incomplete = error_body("Upload payload is incomplete.");

    struct Way {
        std::string name;
        std::function<std::optional<HttpAnswer>()> send;
    };
    const Way ways[] = {
        {"ends", [&] { return exchange_then_stop_sending(b_.port(), request); }},
        {"stalls",
         [&] {
             RawConnection stalled(b_.port());
             stalled.send_all(request);
             return stalled.read_answer(kReceiveTimeout + 10s);
         }},
        {"resets",
         [&]() -> std::optional<HttpAnswer> {
             UniqueFd socket = test::connect_loopback(b_.port());
             test::send_text(socket, request);
             EXPECT_TRUE(test::eventually([&] { return fs::exists(temporary); }));
             const linger abort{.l_onoff = 1, .l_linger = 0};
             ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             return std::nullopt;  // closing sends a reset; there is nobody left to answer
         }},
    };
    for (const Way& way : ways) {
        const std::optional<HttpAnswer> answer = way.send();
        if (answer) {
            EXPECT_EQ(answer->status, 400) << way.name << "\n" << answer->raw;
            EXPECT_EQ(answer->body, incomplete) << way.name;
        }
        EXPECT_TRUE(test::eventually([&] { return fs::is_empty(files); }))
            << way.name << " left something in " << files;
        EXPECT_FALSE(fs::exists(record_file(b_, "private", id))) << way.name;
    }
    EXPECT_FALSE(logged_storage_failure(b_)) << b_.process().collected_errors();
}

// A process that ended mid-receive leaves its temporary, or, killed between moving the data into
// place and writing its record, a data file that nothing lists. The mover's next push replaces
// either: a conflict would tell it the file had arrived, and it would delete its source copy.
TEST_F(StorageMoves, WhatAnEndedReceiveLeftIsReplacedByTheNextPush) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const json::Json description = {{"createdAt", 7}, {"name", "notes.txt"}, {"owner", "owner"}};
    const fs::path files = data_file(b_, "private", id).parent_path();
    for (const fs::path& leftover : {files / ("." + id + ".move.tmp"), files / (id + ".data")}) {
        const std::string bytes(1000, leftover.extension() == ".tmp" ? 'y' : 'z');
        std::ofstream(leftover) << "half of it";
        expect_ok(push(id, description, bytes), leftover.filename());
        EXPECT_EQ(b_.call("GET", "/v1/files/" + id, b_.owner_ticket()).body, bytes);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(files))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{id + ".data"});
        // The next leftover is left by the same file's next move.
        expect_ok(b_.call("DELETE", path("file", id), mover(b_, move("node-b", "node-c", true))));
    }
}

// While one push trickles its file in a byte every 200 ms, the target answers everyone else at
// once: the file arrives without the node state lock.
TEST_F(StorageMoves, ATricklingPushHoldsUpNobody) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const json::Json description = {{"createdAt", 7}, {"name", "slow.txt"}, {"owner", "owner"}};
    const std::string bytes = "fifteen bytes!!";
    const std::string head =
        build_request("PUT", path("file", id),
                      {{"Authorization", "Bearer " + mover(b_, move("node-a", "node-b"))},
                       {"x-ostrel-storage-metadata", header_value(description)},
                       {"Content-Length", std::to_string(bytes.size())}});
    const fs::path temporary =
        data_file(b_, "private", id).parent_path() / ("." + id + ".move.tmp");
    const std::string owner = b_.owner_ticket();
    ASSERT_EQ(b_.call("GET", "/v1/status", owner).status, 200);  // the owner's grant is cached

    auto trickle = std::async(std::launch::async, [&] {
        RawConnection connection(b_.port());
        connection.send_all(head);
        for (char byte : bytes) {
            std::this_thread::sleep_for(200ms);
            connection.send_all(std::string(1, byte));
        }
        return connection.read_answer();
    });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(temporary); }));

    // Under the sanitizers on a busy machine an answer may take a while, but never the seconds the
    // rest of the body takes.
    constexpr auto kBound = 1000ms;
    const std::pair<std::string, std::string> calls[] = {{"posts", "/v1/zuno/posts"},
                                                         {"status", "/v1/status"}};
    std::map<std::string, std::chrono::steady_clock::duration> slowest;
    int rounds = 0;
    while (trickle.wait_for(0ms) != std::future_status::ready) {
        for (const auto& [name, target] : calls) {
            const auto start = std::chrono::steady_clock::now();
            const HttpAnswer answer = b_.call("GET", target, owner);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(answer.status, 200) << name << "\n" << answer.raw;
            slowest[name] = std::max(slowest[name], took);
        }
        ++rounds;
    }
    for (const auto& [name, took] : slowest)
        EXPECT_LT(took, kBound) << name << " waited for the trickling push";
    RecordProperty("rounds", rounds);
    for (const auto& [name, took] : slowest)
        RecordProperty("slowest_" + name + "_us",
                       std::chrono::duration_cast<std::chrono::microseconds>(took).count());

    expect_ok(trickle.get());
    EXPECT_EQ(b_.call("GET", "/v1/files/" + id, owner).body, bytes);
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
