// Room messages through the real node: members of one space room post, page and delete with
// tickets whose space grants the development coordinator reports for the room they name.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "storage/storage_id.hpp"
#include "support/file_contents.hpp"
#include "support/space_room.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// The node sends this one text both when a member deletes another author's message and when a
// ticket's grant names a different room, so tests that expect it rely on their setup to tell the
// two causes apart.
constexpr const char* kReadOnly = "This space is read-only for your account.";

const SpaceRoom kRoom{"0b5a3f60-1c1d-4e4e-9a9a-5e2f3c4d5e6f",
                      "7d9e8f70-2a2b-4c4c-8b8b-6f7a8b9c0d1e"};

// Only the text counts: the answer carries the node's own author, time and id in place of the
// three placeholders. They still have to be sent, since a body without createdAt fails the
// request.
std::string message_body(const std::string& text) {
    return json::Json{{"author", "x"}, {"body", text}, {"createdAt", 1}, {"id", "x"}}.dump();
}

class RoomMessages : public ::testing::Test {
  protected:
    // Returns the message as the node stored it, so tests compare later pages with the node's id
    // and time and not with what was sent.
    json::Json post(const std::string& ticket, const std::string& text) {
        HttpAnswer answer =
            room_call(node, kRoom, ticket, "POST", kRoom.messages_path(), message_body(text));
        EXPECT_EQ(answer.status, 201) << answer.raw;
        return json::Json::parse(answer.body).at("message");
    }

    // The query is appended as it stands, so the caller supplies the leading "?"; an empty string
    // asks for the default page.
    json::Json page(const std::string& ticket, const std::string& query) {
        HttpAnswer answer = room_call(node, kRoom, ticket, "GET", kRoom.messages_path() + query);
        EXPECT_EQ(answer.status, 200) << query << "\n" << answer.raw;
        return json::Json::parse(answer.body);
    }

    // Hands back the raw answer without checking it, because callers expect refusals as often as
    // success.
    HttpAnswer remove(const std::string& ticket, const std::string& id) {
        return room_call(node, kRoom, ticket, "DELETE", kRoom.messages_path() + "/" + id);
    }

    // Must stay declared before the tickets: members are initialised in declaration order, and
    // both tickets are obtained from this node. GoogleTest builds a new fixture for each test, so
    // no test sees another's messages.
    RunningNode node;
    std::string ana = room_ticket(node, kRoom, {"ana"});
    std::string bo = room_ticket(node, kRoom, {"bo"});
};

// Takes the half-open range from..to, so slice(posted, 5, 45) holds 40 messages. Neither bound is
// checked; both must lie within the vector.
std::vector<json::Json> slice(const std::vector<json::Json>& all, std::size_t from,
                              std::size_t to) {
    return {all.begin() + static_cast<std::ptrdiff_t>(from),
            all.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<json::Json> messages_of(const json::Json& page) {
    return page.at("messages").get<std::vector<json::Json>>();
}

// A cursor is the index just past the page's last message, counted from the oldest. With 45
// messages and the default limit of 40, the first page covers 5 to 44 and gives cursor "5"; asking
// with 5 returns 0 to 4 and a null cursor, as nothing older is left.
TEST_F(RoomMessages, FortyFiveMessagesPageBackwardsByCursor) {
    std::vector<json::Json> posted;
    for (int i = 0; i < 45; ++i) {
        const json::Json message = post(i % 2 ? bo : ana, "message " + std::to_string(i));
        EXPECT_EQ(message.at("author"), i % 2 ? "bo" : "ana");
        EXPECT_EQ(message.at("body"), "message " + std::to_string(i));
        EXPECT_TRUE(is_storage_id(message.at("id").get<std::string>()));
        // Times come in steps of 1000, so posts sent in quick succession often share one, and the
        // order of posting is not the order of listing.
        EXPECT_EQ(message.at("createdAt").get<std::int64_t>() % 1000, 0);
        posted.push_back(message);
    }
    // Oldest first: by time, and by id within the same second.
    std::sort(posted.begin(), posted.end(), [](const json::Json& a, const json::Json& b) {
        return std::pair(a.at("createdAt").get<std::int64_t>(), a.at("id").get<std::string>()) <
               std::pair(b.at("createdAt").get<std::int64_t>(), b.at("id").get<std::string>());
    });

    const json::Json newest = page(ana, "");
    EXPECT_EQ(messages_of(newest), slice(posted, 5, 45));
    EXPECT_EQ(newest.at("nextCursor"), "5");
    const json::Json oldest = page(bo, "?cursor=5");
    EXPECT_EQ(messages_of(oldest), slice(posted, 0, 5));
    EXPECT_TRUE(oldest.at("nextCursor").is_null());
    // A cursor beyond the end is brought back to the message count, so 100 acts like 45 here.
    EXPECT_EQ(page(ana, "?cursor=100"), newest);
    EXPECT_EQ(page(ana, "?cursor=45&limit=40"), newest);
    // 50 is the largest limit accepted, as 51 is refused below, and it takes in all 45 messages at
    // once.
    const json::Json all = page(ana, "?limit=50");
    EXPECT_EQ(messages_of(all), posted);
    EXPECT_TRUE(all.at("nextCursor").is_null());
    // The page ends before index 44 and holds one message, index 43, which is also the next
    // cursor.
    const json::Json one = page(ana, "?limit=1&cursor=44");
    EXPECT_EQ(messages_of(one), slice(posted, 43, 44));
    EXPECT_EQ(one.at("nextCursor"), "43");
    // Nothing lies before index 0, so this is an empty page and not an error.
    const json::Json none = page(ana, "?cursor=0");
    EXPECT_TRUE(none.at("messages").empty());
    EXPECT_TRUE(none.at("nextCursor").is_null());

    // Bad query values fail the request: the node closes without an answer.
    for (const char* query :
         {"?limit=0", "?limit=51", "?limit=abc", "?limit=", "?cursor=-1", "?cursor=x"})
        EXPECT_EQ(room_call(node, kRoom, ana, "GET", kRoom.messages_path() + query).status, 0)
            << query;
}

TEST_F(RoomMessages, AuthorsDeleteTheirOwnAndTheSpaceOwnerAnyone) {
    // The second value makes olga the owner of the space, which is what lets her delete bo's
    // message below.
    const std::string owner = room_ticket(node, kRoom, {"olga", true});
    const std::string by_ana = post(ana, "from ana").at("id");
    const std::string by_bo = post(bo, "from bo").at("id");

    expect_error(remove(bo, by_ana), 403, kReadOnly);
    // This success also shows that bo's refused attempt left the message in place.
    const HttpAnswer own = remove(ana, by_ana);
    EXPECT_EQ(own.status, 200) << own.raw;
    EXPECT_EQ(own.body, R"({"ok":true})");
    // Deleting twice is not treated as success: the second call finds no message.
    expect_error(remove(ana, by_ana), 404, "Message not found.");
    EXPECT_EQ(remove(owner, by_bo).status, 200);
    EXPECT_TRUE(page(ana, "").at("messages").empty());

    // These three get the general "Not found." and not "Message not found.": a malformed id, a
    // method the room does not offer, and reading a single message by its id.
    expect_error(remove(ana, "not-a-message-id"), 404, "Not found.");
    expect_error(room_call(node, kRoom, ana, "PUT", kRoom.messages_path()), 404, "Not found.");
    expect_error(room_call(node, kRoom, ana, "GET", kRoom.messages_path() + "/" + by_bo), 404,
                 "Not found.");
}

TEST_F(RoomMessages, SpaceLimitRefusesWhileTheStoreHasRoom) {
    // The limit of 300 comes with cy's ticket but is measured against what the whole space holds.
    // Two messages take about 260 bytes, ana's included, so a third at about 390 would pass it.
    const std::string tight = room_ticket(node, kRoom, {"cy", false, 300});
    post(tight, "first");  // about 130 bytes stored
    post(ana, "second");
    expect_error(
        room_call(node, kRoom, tight, "POST", kRoom.messages_path(), message_body("third")), 413,
        "Allocated storage is full.");
    post(ana, "third");  // the same space under a larger limit still takes it
    // Two posts by ana and one by cy; the refused one left nothing behind.
    EXPECT_EQ(page(ana, "").at("messages").size(), 3u);
}

TEST_F(RoomMessages, BodiesAreCheckedAndOnlyTheTextIsTheClients) {
    // Text made only of whitespace counts as empty.
    expect_error(room_call(node, kRoom, ana, "POST", kRoom.messages_path(), message_body(" \n\t ")),
                 400, "Message payload is invalid.");
    // The limit is inclusive: 4001 characters are refused and 4000 are stored whole.
    expect_error(room_call(node, kRoom, ana, "POST", kRoom.messages_path(),
                           message_body(std::string(4001, 'x'))),
                 400, "Message payload is invalid.");
    EXPECT_EQ(post(ana, std::string(4000, 'x')).at("body").get<std::string>().size(), 4000u);

    const std::string without_time = R"({"author":"ana","body":"hi","id":"x"})";
    const std::string oversized = message_body(std::string(16400, 'x'));
    // A status of 0 means the connection closed without an answer. A missing field, a far too
    // large body and broken JSON end this way, while a well-formed message with unacceptable text
    // gets a 400.
    for (const std::string& body : {without_time, oversized, std::string("not json")})
        EXPECT_EQ(room_call(node, kRoom, ana, "POST", kRoom.messages_path(), body).status, 0)
            << body;

    const json::Json spoofed =
        json::Json::parse(room_call(node, kRoom, ana, "POST", kRoom.messages_path(),
                                    json::Json{{"author", "bo"},
                                               {"body", "hi"},
                                               {"createdAt", 5},
                                               {"id", "00000000-0000-4000-8000-000000000000"}}
                                        .dump())
                              .body)
            .at("message");
    EXPECT_EQ(spoofed.at("author"), "ana");
    EXPECT_NE(spoofed.at("id"), "00000000-0000-4000-8000-000000000000");
    // The bound lies far above the 5 the client sent, so the time must be the node's own.
    EXPECT_GT(spoofed.at("createdAt").get<std::int64_t>(), 1'600'000'000'000);
}

TEST_F(RoomMessages, GrantMustNameThisRoomExactly) {
    // Same space, different room: a grant for one room of a space must not open its neighbour,
    // even for an owner.
    const SpaceRoom other{kRoom.space_id, "7d9e8f70-2a2b-4c4c-8b8b-000000000000"};
    const std::string elsewhere = room_ticket(node, other, {"dan", true});
    const std::string plain = node.ticket_for(DevCoordinator::grant("eve"));
    // The message really exists, so the refused DELETE below cannot be explained by a missing one.
    const std::string id = post(ana, "hello").at("id");
    for (const std::string& ticket : {elsewhere, plain}) {
        // The headers name the room that was granted while the path names kRoom; that mismatch is
        // what the node has to notice.
        expect_error(node.call("GET", kRoom.messages_path(), ticket, other.headers()), 403,
                     kReadOnly);
        expect_error(
            node.call("POST", kRoom.messages_path(), ticket, other.headers(), message_body("x")),
            403, kReadOnly);
        expect_error(node.call("DELETE", kRoom.messages_path() + "/" + id, ticket, other.headers()),
                     403, kReadOnly);
        expect_error(node.call("GET", kRoom.voice_path("peek"), ticket, other.headers()), 403,
                     kReadOnly);
    }
    // The segments are compared as sent: an escaped spelling of the same id is another room.
    std::string escaped = kRoom.messages_path();
    // The room id begins with "7", and %37 is its percent-encoded form, so a decoding comparison
    // would find the two equal.
    escaped.replace(escaped.find(kRoom.room_id), 1, "%37");
    expect_error(room_call(node, kRoom, ana, "GET", escaped), 403, kReadOnly);
}

TEST_F(RoomMessages, GrantedIdsThatAreNotStorageIdsNeverReachAPath) {
    // The request reader refuses ".." itself; escapes are never decoded, so they are mere text.
    const SpaceRoom dots{"%2e%2e", "%2e%2e%2fetc"};
    // The grant names exactly these odd ids, so the room check passes and the refusals below come
    // from the ids themselves.
    const std::string ticket = room_ticket(node, dots, {"mal"});
    expect_error(
        room_call(node, dots, ticket, "POST", dots.messages_path(), message_body("escape")), 400,
        "Message payload is invalid.");
    EXPECT_EQ(room_call(node, dots, ticket, "GET", dots.messages_path()).status, 0);
    const fs::path data = node.home().data_dir();
    // Searches the whole data directory, so a message file written under any folder there fails
    // the test, not just one in the expected place.
    for (const auto& entry : fs::recursive_directory_iterator(data))
        EXPECT_FALSE(entry.is_regular_file() && entry.path().string().ends_with(".message.json"))
            << entry.path();
}

TEST_F(RoomMessages, TheGrantChoosesTheStore) {
    // Both ids equal those of kRoom; only the third value differs, so the same URL leads to
    // another store.
    const SpaceRoom private_room{kRoom.space_id, kRoom.room_id, "private"};
    const std::string member = room_ticket(node, private_room, {"ana"});
    const std::string id =
        json::Json::parse(room_call(node, private_room, member, "POST", kRoom.messages_path(),
                                    message_body("inside"))
                              .body)
            .at("message")
            .at("id");
    const fs::path room_folder = fs::path("kesta-spaces") / kRoom.space_id / kRoom.room_id;
    EXPECT_TRUE(
        fs::exists(node.home().data_dir() / "private" / room_folder / (id + ".message.json")));
    EXPECT_TRUE(page(ana, "").at("messages").empty());  // the public store holds none
}

// A room lists only regular files under UTF-8 names, as posts and envelopes do: neither a
// message under a name that is not UTF-8 nor a link to a message file is shown.
TEST_F(RoomMessages, OnlyRegularFilesUnderUtf8NamesAreListed) {
    const json::Json posted = post(ana, "listed");
    const fs::path room_folder =
        node.home().data_dir() / "public" / "kesta-spaces" / kRoom.space_id / kRoom.room_id;
    // Copies a genuine message and changes only its id, so the contents are acceptable and only
    // the file's name or kind can keep it off the page.
    const auto stored = [&](const std::string& id) {
        json::Json message = posted;
        message["id"] = id;
        return message.dump();
    };
    // The byte 0xff never occurs in valid UTF-8.
    write_file(room_folder / "\xff.message.json", stored("1c6a6a2e-0b4f-4d8e-9f00-000000000001"));
    // Lacks the ".message.json" ending, so it serves only as the target of the link below, whose
    // own name is well formed.
    write_file(room_folder / "elsewhere.json", stored("1c6a6a2e-0b4f-4d8e-9f00-000000000002"));
    fs::create_symlink("elsewhere.json",
                       room_folder / "1c6a6a2e-0b4f-4d8e-9f00-000000000002.message.json");
    EXPECT_EQ(messages_of(page(ana, "")), std::vector<json::Json>{posted});
}

}  // namespace
}  // namespace vesk::testing
