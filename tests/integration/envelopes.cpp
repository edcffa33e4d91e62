// Message envelopes through the real binary: only the sender and the recipient see one, either
// of them deletes it together with its attachments, and the rules answer with their texts.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json.hpp"
#include "support/node_fixture.hpp"
#include "support/numbered_ids.hpp"
#include "support/shared_node.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

// Sends envelopes under the names of different users and checks who can then fetch or delete them.
// A caller's identity lies in the ticket made for each request, not in the JSON. The envelopes
// live on one shared node and stay there between tests, so each test keeps to its own id numbers.
// A refused envelope must not use up its id, and several tests send the same number again to rely
// on that.
constexpr const char* kPublicEnvelopes = "/v1/spaces/public/mivo/envelopes";
constexpr const char* kInvalid = "Message envelope is invalid.";
constexpr const char* kNotFound = "Message not found.";

std::string envelope_id(int n) {
    return testing::numbered_id("9c4f2d6a-1e3b-4a5c-b7d9-", n);
}

// The sender is deliberately wrong: the node has to replace it with the name in the ticket. The
// default recipient is "bo", so "ana" can send this without writing to herself.
json::Json envelope(int n, const std::string& body, const std::string& recipient = "bo") {
    return {{"attachments", json::Json::array()},
            {"body", body},
            {"id", envelope_id(n)},
            {"recipient", recipient},
            {"sender", "forged"}};
}

// Sending and uploading go with a public reservation, while fetching and deleting are done without
// one, which shows that a participant needs none for them.
class Envelopes : public SharedNodeTest {
  protected:
    // The reservation id is built from the user name here and in reservation_of(). The two must
    // stay alike, as the header has to name the reservation that the ticket grants.
    std::string ticket(const std::string& username, bool with_reservation = true) {
        VerifyResponse grant = DevCoordinator::grant(username);
        if (with_reservation)
            grant.public_reservation = PublicReservation{"res-" + username, 1 << 20};
        return node().ticket_for(grant);
    }
    HeaderPairs reservation_of(const std::string& username) {
        return {{"x-ostrel-public-reservation", "res-" + username}};
    }
    HttpAnswer send(const std::string& sender, const json::Json& body,
                    const std::string& path = kPublicEnvelopes) {
        return node().call("POST", path, ticket(sender), reservation_of(sender), body.dump());
    }
    HttpAnswer fetch(const std::string& caller, int n) {
        return node().call("GET", std::string(kPublicEnvelopes) + "/" + envelope_id(n),
                           ticket(caller, false));
    }
    HttpAnswer remove(const std::string& caller, int n) {
        return node().call("DELETE", std::string(kPublicEnvelopes) + "/" + envelope_id(n),
                           ticket(caller, false));
    }
    // Uploads as the sender, because an attachment must belong to the one who sends the envelope.
    std::string attachment_from(const std::string& sender, const std::string& bytes) {
        TusClient client(node(), ticket(sender), reservation_of(sender));
        return id_of(client.upload(kPublicFiles, bytes));
    }
};

TEST_F(Envelopes, OnlyTheParticipantsSeeIt) {
    json::Json sent = envelope(1, "hello bo");
    // The client's time is not taken over either. The node sets its own, in milliseconds but cut
    // to whole seconds, and the lower bound below rules out this 0.
    sent["createdAt"] = 0;
    HttpAnswer created = send("ana", sent);
    ASSERT_EQ(created.status, 201) << created.raw;
    const json::Json stored = json::Json::parse(created.body)["envelope"];
    EXPECT_EQ(stored["sender"], "ana");
    EXPECT_EQ(stored["createdAt"].get<std::int64_t>() % 1000, 0);
    EXPECT_GT(stored["createdAt"].get<std::int64_t>(), 1'700'000'000'000);

    HttpAnswer by_recipient = fetch("bo", 1);
    EXPECT_EQ(by_recipient.status, 200);
    EXPECT_EQ(by_recipient.body, created.body);
    EXPECT_EQ(fetch("ana", 1).status, 200);
    // A stranger gets the very answer given for an envelope that does not exist, so it does not
    // reveal that there is one.
    const HttpAnswer stranger = fetch("cy", 1);
    const HttpAnswer missing = fetch("bo", 2);
    expect_error(stranger, 404, kNotFound);
    EXPECT_EQ(stranger.body, missing.body);
    expect_error(remove("cy", 1), 404, kNotFound);
    // The stranger's refused deletion has removed nothing.
    EXPECT_EQ(fetch("bo", 1).status, 200);
}

TEST_F(Envelopes, TheRecipientsDeletionTakesTheSendersAttachment) {
    const std::string file = attachment_from("ana", "attached bytes");
    // An empty body is accepted here because there is an attachment; without one, a blank body is
    // refused. The size given is the real one, 14 bytes.
    json::Json sent = envelope(3, "");
    sent["attachments"].push_back(
        {{"id", file}, {"mimeType", "text/plain"}, {"name", "note.txt"}, {"size", 14}});
    ASSERT_EQ(send("ana", sent).status, 201);
    HttpAnswer deleted = remove("bo", 3);
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(deleted.body, R"({"ok":true})");
    EXPECT_EQ(TusClient(node(), ticket("ana")).head(std::string(kPublicFiles) + "/" + file).status,
              404);
    expect_error(fetch("ana", 3), 404, kNotFound);
    expect_error(remove("ana", 3), 404, kNotFound);
}

// An envelope file that is there but cannot be read is a failing disk: neither reading nor
// deleting it may answer as if there were no such envelope.
TEST_F(Envelopes, AnUnreadableEnvelopeIsAStorageFailureNotAnAbsence) {
    const std::filesystem::path file = node().home().data_dir() / "public" / "mivo-envelopes" /
                                       (envelope_id(30) + ".envelope.json");
    // The target is the link's own name, resolved in its own directory, so opening it goes round
    // in circles until the system gives up. This fails even for a privileged process, which file
    // permissions would not stop.
    std::filesystem::create_symlink(file.filename(), file);  // a link to itself cannot be opened
    expect_no_answer(node(), fetch("bo", 30), "Too many levels of symbolic links");
    expect_error(remove("bo", 30), 500, "Vesk storage could not complete the request.");
    // Looks at the link itself, since following it would fail. The failed deletion must leave it
    // in place.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    // The node is shared, so the broken entry must not stay for later tests.
    std::filesystem::remove(file);
}

TEST_F(Envelopes, RulesAndLimitsAnswerWithTheirTexts) {
    ASSERT_EQ(send("ana", envelope(4, "first")).status, 201);
    expect_error(send("ana", envelope(4, "again")), 409, "Message already exists.");
    // One character over the limit. The next line sends the longest body allowed under the same
    // id, which the refusal has left free.
    expect_error(send("ana", envelope(5, std::string(16001, 'x'))), 400, kInvalid);
    EXPECT_EQ(send("ana", envelope(5, std::string(16000, 'x'))).status, 201);
    expect_error(send("ana", envelope(6, "to myself", "ana")), 400, kInvalid);
    expect_error(send("ana", envelope(6, "  ")), 400, kInvalid);

    // The attachment exists, but "bo" uploaded it, so "ana" cannot send it. The answer does not
    // say that it belongs to somebody else.
    json::Json foreign = envelope(6, "");
    foreign["attachments"].push_back(
        {{"id", attachment_from("bo", "xyz")}, {"mimeType", "a/b"}, {"name", "n"}, {"size", 3}});
    expect_error(send("ana", foreign), 404, "File or message not found.");

    // Every control character is stored as a six-byte escape.
    expect_error(send("ana", envelope(6, std::string(12'000, '\x01'))), 413,
                 "Allocated storage is full.");

    // Called directly because send() takes a JSON value and could not carry a body of 81,921
    // spaces.
    expect_no_answer(node(),
                     node().call("POST", kPublicEnvelopes, ticket("ana"), reservation_of("ana"),
                                 std::string(81921, ' ')),
                     "Request body is invalid.");
    expect_no_answer(node(),
                     node().call("POST", kPublicEnvelopes, ticket("ana"), reservation_of("ana"),
                                 R"({"attachments":[]})"),
                     kInvalid);
}

// What another node would refuse to import is refused here in the first place, so that every
// envelope can move with its owner.
TEST_F(Envelopes, WhatCouldNotMoveIsRefused) {
    const std::string file = attachment_from("ana", "abc");
    // Builds envelope 20 with one attachment for each label, all naming the same upload. Two
    // labels therefore make the duplicate case, and one label isolates the fault in its name or
    // type.
    const auto with_attachments =
        [&](const std::vector<std::pair<std::string, std::string>>& labels) {
            json::Json sent = envelope(20, "labelled");
            for (const auto& [name, type] : labels)
                sent["attachments"].push_back(
                    {{"id", file}, {"mimeType", type}, {"name", name}, {"size", 3}});
            return sent;
        };
    // Lengths are limited to 180 bytes for a name and 120 for a type, and neither may be empty.
    // Control characters are refused beyond ASCII too: U+009B takes two bytes in UTF-8, so a check
    // of single bytes below 0x20 would miss it.
    const std::pair<std::string, json::Json> refused[] = {
        {"empty recipient", envelope(21, "to nobody", "")},
        {"empty name", with_attachments({{"", "text/plain"}})},
        {"name of 181 bytes", with_attachments({{std::string(181, 'n'), "text/plain"}})},
        {"tab in the name", with_attachments({{"a\tb.txt", "text/plain"}})},
        {"C1 control in the type", with_attachments({{"a.txt", "text/\u009bplain"}})},
        {"empty type", with_attachments({{"a.txt", ""}})},
        {"type of 121 bytes", with_attachments({{"a.txt", std::string(121, 't')}})},
        {"the same upload twice",
         with_attachments({{"a.txt", "text/plain"}, {"b.txt", "text/plain"}})},
    };
    for (const auto& [name, sent] : refused) expect_error(send("ana", sent), 400, kInvalid, name);
    // Both labels at their limits are accepted. That the id is still free shows that none of the
    // refusals above stored anything.
    EXPECT_EQ(
        send("ana", with_attachments({{std::string(180, 'n'), std::string(120, 't')}})).status,
        201);
}

TEST_F(Envelopes, ThePrivateAreaTakesTheOwnersEnvelopes) {
    const std::string owner = node().owner_ticket();
    json::Json sent = envelope(7, "private note");
    // The owner sends without a reservation header. The short path and the one naming the private
    // space lead to the same envelope, as the fetch below shows.
    HttpAnswer created = node().call("POST", "/v1/mivo/envelopes", owner, {}, sent.dump());
    ASSERT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(
        node()
            .call("GET", "/v1/spaces/private/mivo/envelopes/" + envelope_id(7), ticket("bo", false))
            .status,
        200);
    // The ticket does hold a public reservation, but that gives no right to write to the private
    // area.
    expect_error(
        node().call("POST", "/v1/mivo/envelopes", ticket("bo"), {}, envelope(8, "x", "ana").dump()),
        403, "This space is read-only for your account.");
    expect_error(node().call("PATCH", "/v1/mivo/envelopes/" + envelope_id(7), owner), 404,
                 "Not found.");
}

// With both directions off, the fetch is refused before any lookup, as no envelope 1 was ever
// stored on this node. The deletion gets as far as the lookup and answers 404, which shows that
// neither switch stops it.
TEST(EnvelopeGates, FetchNeedsDownloadsWhileDeletionNeedsNothing) {
    NodeOptions options;
    options.config_overrides = {{"allowDownloads", false}, {"allowUploads", false}};
    RunningNode node(options);
    const std::string owner = node.owner_ticket();
    const std::string path = "/v1/mivo/envelopes/" + envelope_id(1);
    expect_error(node.call("GET", path, owner), 403, "This transfer direction is disabled.");
    expect_error(node.call("POST", "/v1/mivo/envelopes", owner, {}, envelope(1, "x").dump()), 403,
                 "This space is read-only for your account.");
    expect_error(node.call("DELETE", path, owner), 404, kNotFound);
}

}  // namespace
}  // namespace vesk::testing
