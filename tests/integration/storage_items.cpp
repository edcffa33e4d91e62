// The storage-item listing and deletion through the real binary: what the owner and another
// account see, who may delete what, the error answers and the transfer-direction gates.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "support/file_contents.hpp"
#include "support/loopback.hpp"
#include "support/node_fixture.hpp"
#include "support/numbered_ids.hpp"
#include "support/space_room.hpp"
#include "support/tus_client.hpp"
#include "support/upload_copies.hpp"

namespace vesk::testing {
namespace {

// Drives the storage-item routes of a running node over HTTP and compares statuses, error texts
// and bodies with what each ticket should get. The fixtures build on each other: the first starts
// a node and mints tickets, the next fills the public area with posts, envelopes and room
// messages, and the last rewrites stored records on disk and compares the whole answer. Tests
// share the node through the fixture's members, so the order of creations and deletions inside a
// test matters. The last two tests start nodes of their own and use the private area, one for the
// transfer switches and one for a write among overlapping listings.
constexpr const char* kReadOnly = "This space is read-only for your account.";
constexpr const char* kItemNotFound = "Storage item not found.";

// The reservation id is built from the username, and `create` rebuilds the same text for its
// header; change the pattern in both places, and in the unfinished upload further down.
VerifyResponse uploader_grant(const std::string& username) {
    VerifyResponse grant = DevCoordinator::grant(username);
    grant.public_reservation = PublicReservation{"reservation-" + username, 1 << 20};
    return grant;
}

class StorageItems : public ::testing::Test {
  protected:
    void SetUp() override {
        ana_ = node_.ticket_for(uploader_grant("ana"));
        bob_ = node_.ticket_for(uploader_grant("bob"));
        owner_ = node_.owner_ticket();
    }

    // The id cut from the upload's location serves as both `id` and `storageKey` of a file in the
    // listing, so callers can pass it straight to `remove`.
    std::string upload_as(const std::string& ticket, const std::string& bytes,
                          const std::string& metadata) {
        return id_of(TusClient(node_, ticket).upload(kPublicFiles, bytes, metadata));
    }

    // Uses EXPECT because GoogleTest's fatal assertions only work in functions returning void; a
    // wrong status is recorded and the test goes on.
    json::Json listing(const std::string& ticket) {
        HttpAnswer answer = node_.call("GET", "/v1/storage/items/public", ticket);
        EXPECT_EQ(answer.status, 200) << answer.raw;
        return json::Json::parse(answer.body)["items"];
    }

    // Kind and key go into the path as they are, without escaping, so callers pass plain segments.
    // The answer comes back unjudged because callers expect successes and refusals alike.
    HttpAnswer remove(const std::string& ticket, const std::string& kind, const std::string& key) {
        return node_.call("DELETE", "/v1/storage/items/public/" + kind + "/" + key, ticket);
    }

    // GoogleTest builds a new fixture object for each test, so each test has its own node and can
    // assert exact listing sizes.
    RunningNode node_;
    std::string ana_, bob_, owner_;
};

TEST_F(StorageItems, OwnerAndUploadersSeeFilesNewestFirstWithTheirRights) {
    const std::string photo = upload_as(
        ana_, "png bytes",
        metadata_pair("filename", "cat.png") + "," + metadata_pair("filetype", "image/png"));
    const std::string page = upload_as(
        bob_, "<html>",
        metadata_pair("filename", "page.html") + "," + metadata_pair("filetype", "text/html"));

    const json::Json for_ana = listing(ana_);
    // Fatal, because the lines below index entries 0 and 1.
    ASSERT_EQ(for_ana.size(), 2u) << for_ana.dump();
    // Same millisecond or not, bob's upload came last; ties order by id, so compare by id.
    const json::Json& first = for_ana[0]["id"] == photo ? for_ana[0] : for_ana[1];
    const json::Json& second = for_ana[0]["id"] == photo ? for_ana[1] : for_ana[0];
    EXPECT_EQ(first["kind"], "file");
    EXPECT_EQ(first["storageKey"], photo);
    EXPECT_EQ(first["name"], "cat.png");
    EXPECT_EQ(first["mimeType"], "image/png");
    EXPECT_EQ(first["owner"], "ana");
    // "png bytes" is nine bytes long.
    EXPECT_EQ(first["sizeBytes"], 9);
    EXPECT_EQ(first["completed"], true);
    EXPECT_EQ(first["deletable"], true);
    // Only text items carry a preview; a file leaves the member out instead of sending it empty.
    EXPECT_FALSE(first.contains("preview"));
    EXPECT_EQ(second["name"], "page.html");
    EXPECT_FALSE(second.contains("mimeType")) << "a declared text/html is never passed on";
    // Ana sees bob's file although she may not delete it: being listed and being deletable are
    // separate rights.
    EXPECT_EQ(second["deletable"], false);
    // Not strictly greater, because both uploads can fall in the same millisecond.
    EXPECT_GE(for_ana[0]["createdAt"].get<std::int64_t>(),
              for_ana[1]["createdAt"].get<std::int64_t>());

    // The members go out in byte order of their names.
    HttpAnswer raw = node_.call("GET", "/v1/storage/items/public", owner_);
    // Searched in the raw text, since looking members up by name would not show their order.
    // "completed" comes before "createdAt" because 'o' sorts before 'r' at the second character.
    EXPECT_NE(raw.body.find(R"({"completed":true,"createdAt":)"), std::string::npos) << raw.body;
    // This loop would also pass over an empty list, so the size check after it is needed.
    for (const json::Json& item : listing(owner_)) EXPECT_EQ(item["deletable"], true);
    EXPECT_EQ(listing(owner_).size(), 2u);
    // Both uploads went to the public area, and the private listing must not pick them up.
    EXPECT_TRUE(
        json::Json::parse(node_.call("GET", "/v1/storage/items/private", owner_).body)["items"]
            .empty());
}

TEST_F(StorageItems, DeletionAnswersByKindOfFailure) {
    const std::string ana_file = upload_as(ana_, "abc", metadata_pair("filename", "a.txt"));
    // The refused attempt comes first, so the successful deletion after it also shows that the
    // refusal left the file in place.
    expect_error(remove(bob_, "file", ana_file), 403, kReadOnly);
    HttpAnswer removed = remove(ana_, "file", ana_file);
    EXPECT_EQ(removed.status, 200) << removed.raw;
    EXPECT_EQ(removed.body, R"({"ok":true})");
    EXPECT_TRUE(listing(owner_).empty());
    // A second deletion is an error here, whereas the move route's DELETE answers ok when
    // repeated.
    expect_error(remove(ana_, "file", ana_file), 404, kItemNotFound);

    // Well formed, but nothing in this test is stored under it.
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // An unknown kind, a malformed id, a message key with two parts instead of three, and a post
    // and an envelope that do not exist all get the same answer. The owner asks, so missing rights
    // cannot be the reason.
    for (const auto& [kind, key] :
         std::vector<std::pair<std::string, std::string>>{{"folder", id},
                                                          {"file", "not-an-id"},
                                                          {"kesta-message", id + "." + id},
                                                          {"zuno-post", id},
                                                          {"mivo-envelope", id}})
        expect_error(remove(owner_, kind, key), 404, kItemNotFound, kind + " " + key);

    // The owner may delete what anyone uploaded.
    const std::string bob_file = upload_as(bob_, "xyz", metadata_pair("filename", "b.txt"));
    EXPECT_EQ(remove(owner_, "file", bob_file).status, 200);
}

// Posts, envelopes and room messages of the public store, written through their own routes: who
// sees which, who may delete which, and what a failed deletion answers.
class TextItems : public StorageItems {
  protected:
    // GoogleTest calls only the most derived SetUp, so the base one must be called by hand, and
    // first: the posts and envelopes below need its tickets. Cy gets a grant without a
    // reservation, which is enough for listing and deleting; `say` mints room tickets itself.
    void SetUp() override {
        StorageItems::SetUp();
        cy_ = node_.ticket_for(DevCoordinator::grant("cy"));
        ana_post_ =
            create("zuno/posts", ana_, "ana",
                   {{"attachments", json::Json::array()}, {"body", long_body_}})["post"]["id"]
                .get<std::string>();
        bob_post_ =
            create("zuno/posts", bob_, "bob",
                   {{"attachments", json::Json::array()}, {"body", "bob's post"}})["post"]["id"]
                .get<std::string>();
        // Ana takes part in the first envelope only, cy in the second only and bob in both, so
        // each envelope has an outsider to test with.
        ana_to_bob_ = envelope(ana_, "ana", "bob", "3c9a4e1b-7d2f-4a6b-9e8c-1f0d2b3a4c5d");
        bob_to_cy_ = envelope(bob_, "bob", "cy", "4d0b5f2c-8e3a-4b7c-8f9d-2a1e3c4b5d6e");
        ana_says_ = say("ana", "hello room");
        cy_says_ = say("cy", "hi ana");
    }

    // `username` must be the account behind `ticket`, because it selects the reservation named in
    // the header. The whole answer is returned, and callers pick out the member they need, such as
    // `post`.
    json::Json create(const std::string& collection, const std::string& ticket,
                      const std::string& username, const json::Json& body) {
        HttpAnswer answer =
            node_.call("POST", "/v1/spaces/public/" + collection, ticket,
                       {{"x-ostrel-public-reservation", "reservation-" + username}}, body.dump());
        EXPECT_EQ(answer.status, 201) << answer.raw;
        return json::Json::parse(answer.body);
    }

    // The sender chooses an envelope's id, so the id passed in is already the storage key and the
    // answer need not be read. Posts and room messages take theirs from the answer.
    std::string envelope(const std::string& ticket, const std::string& sender,
                         const std::string& recipient, const std::string& id) {
        create("mivo/envelopes", ticket, sender,
               {{"attachments", json::Json::array()},
                {"body", sender + " to " + recipient},
                {"id", id},
                {"recipient", recipient},
                {"sender", sender}});
        return id;
    }

    // The storage key of a message `username` posted in the room.
    std::string say(const std::string& username, const std::string& text) {
        // The author and id sent as "x" are fillers: the listing is expected to name the ticket's
        // user as owner, and the id is read from the answer.
        HttpAnswer answer = room_call(
            node_, room_, room_ticket(node_, room_, {username}), "POST", room_.messages_path(),
            json::Json{{"author", "x"}, {"body", text}, {"createdAt", 1}, {"id", "x"}}.dump());
        EXPECT_EQ(answer.status, 201) << answer.raw;
        const auto id = json::Json::parse(answer.body)["message"]["id"].get<std::string>();
        // Three ids joined by dots, space then room then message. The ids contain no dots, so the
        // text after the last one is the message id, which the tests cut out with `rfind`.
        return room_.space_id + "." + room_.room_id + "." + id;
    }

    using Seen = std::set<std::tuple<std::string, std::string, bool>>;  // kind, key, deletable

    // Collecting into a set drops the order, so the comparisons check only which items appear and
    // with what right; order is checked separately.
    Seen seen_by(const std::string& ticket) {
        Seen seen;
        for (const json::Json& item : listing(ticket))
            seen.emplace(item["kind"], item["storageKey"], item["deletable"]);
        return seen;
    }

    // These two ids form the first two parts of each message key and also name the folders in
    // which the messages are stored.
    const SpaceRoom room_{"0b5a3f60-1c1d-4e4e-9a9a-5e2f3c4d5e6f",
                          "7d9e8f70-2a2b-4c4c-8b8b-6f7a8b9c0d1e"};
    // 200 characters of two bytes each: the preview keeps 180 characters, the size counts bytes.
    std::string long_body_ = [] {
        std::string text;
        // The two bytes are one UTF-8 character, so the body has 200 characters and 400 bytes.
        // Counting in the wrong unit would show: the size would be 200, or the preview would end
        // after 180 bytes instead of 360.
        for (int i = 0; i < 200; ++i) text += "\xc3\xa9";
        return text;
    }();
    std::string cy_;
    // Posts and envelopes are held by their plain id, the last two by their full three-part
    // message key.
    std::string ana_post_, bob_post_, ana_to_bob_, bob_to_cy_, ana_says_, cy_says_;
};

TEST_F(TextItems, EachCallerSeesWhatTheyMayAndMayDeleteWhatIsTheirs) {
    // The owner neither wrote the posts and messages nor takes part in the envelopes, yet sees and
    // may delete all six items.
    EXPECT_EQ(seen_by(owner_), (Seen{{"zuno-post", ana_post_, true},
                                     {"zuno-post", bob_post_, true},
                                     {"mivo-envelope", ana_to_bob_, true},
                                     {"mivo-envelope", bob_to_cy_, true},
                                     {"kesta-message", ana_says_, true},
                                     {"kesta-message", cy_says_, true}}));
    // Every post is public; envelopes only to their two participants; messages only to authors.
    EXPECT_EQ(seen_by(ana_), (Seen{{"zuno-post", ana_post_, true},
                                   {"zuno-post", bob_post_, false},
                                   {"mivo-envelope", ana_to_bob_, true},
                                   {"kesta-message", ana_says_, true}}));
    // Cy may delete the envelope as its recipient, not its author.
    EXPECT_EQ(seen_by(cy_), (Seen{{"zuno-post", ana_post_, false},
                                  {"zuno-post", bob_post_, false},
                                  {"mivo-envelope", bob_to_cy_, true},
                                  {"kesta-message", cy_says_, true}}));

    const json::Json items = listing(owner_);
    for (std::size_t i = 1; i < items.size(); ++i)
        EXPECT_GE(items[i - 1]["createdAt"].get<std::int64_t>(),
                  items[i]["createdAt"].get<std::int64_t>());
    // Looks items up by storage key, because a message's `id` is only the last part of its key.
    // Yields a copy, or a null value when nothing matches.
    const auto entry = [&](const std::string& key) {
        for (const json::Json& item : items)
            if (item["storageKey"] == key) return item;
        return json::Json();
    };
    const json::Json post = entry(ana_post_);
    EXPECT_EQ(post["name"], "Zuno post");
    EXPECT_EQ(post["owner"], "ana");
    EXPECT_EQ(post["id"], ana_post_);
    EXPECT_EQ(post["completed"], true);
    EXPECT_EQ(post["sizeBytes"], long_body_.size());
    // 360 bytes are 180 two-byte characters, so the cut falls between characters.
    EXPECT_EQ(post["preview"], long_body_.substr(0, 360));
    EXPECT_FALSE(post.contains("mimeType"));
    const json::Json letter = entry(bob_to_cy_);
    EXPECT_EQ(letter["name"], "Mivo message");
    EXPECT_EQ(letter["owner"], "bob");
    EXPECT_EQ(letter["preview"], "bob to cy");
    EXPECT_EQ(letter["sizeBytes"], 9);
    const json::Json message = entry(cy_says_);
    EXPECT_EQ(message["name"], "Kesta message");
    // The message was sent with author "x"; the owner shown comes from the room ticket.
    EXPECT_EQ(message["owner"], "cy");
    EXPECT_EQ(message["id"], cy_says_.substr(cy_says_.rfind('.') + 1));
    EXPECT_EQ(message["preview"], "hi ana");
    EXPECT_EQ(message["sizeBytes"], 6);
}

// The rows run in order against one node, and later rows depend on what earlier ones deleted: a
// 404 straight after a 200 for the same key shows that the item is really gone. Reordering the
// rows changes the expected statuses.
TEST_F(TextItems, DeletionsAnswerByWhoAsksAndWhatIsThere) {
    struct Case {
        std::string who;
        std::string ticket;
        std::string kind;
        std::string key;
        int status;
    };
    // A refused post or message answers 403, while an envelope between two others answers 404,
    // just like one that does not exist.
    const Case cases[] = {
        // Someone else's post or message, and an envelope between others, stay.
        {"ana", ana_, "zuno-post", bob_post_, 403},
        {"ana", ana_, "kesta-message", cy_says_, 403},
        {"ana", ana_, "mivo-envelope", bob_to_cy_, 404},
        // Authors delete their own; either participant deletes an envelope.
        {"ana", ana_, "zuno-post", ana_post_, 200},
        {"ana", ana_, "zuno-post", ana_post_, 404},
        {"ana", ana_, "kesta-message", ana_says_, 200},
        {"bob", bob_, "mivo-envelope", ana_to_bob_, 200},
        {"ana", ana_, "mivo-envelope", ana_to_bob_, 404},
        // The node's owner deletes any post, message or envelope, as the listing offers.
        {"owner", owner_, "zuno-post", bob_post_, 200},
        {"owner", owner_, "kesta-message", cy_says_, 200},
        {"owner", owner_, "kesta-message", cy_says_, 404},
        {"owner", owner_, "mivo-envelope", bob_to_cy_, 200},
        {"owner", owner_, "mivo-envelope", bob_to_cy_, 404},
        {"cy", cy_, "mivo-envelope", bob_to_cy_, 404},
    };
    for (const Case& c : cases) {
        const std::string context = c.who + " deletes " + c.kind + " " + c.key;
        HttpAnswer answer = remove(c.ticket, c.kind, c.key);
        if (c.status == 200) {
            EXPECT_EQ(answer.status, 200) << context << "\n" << answer.raw;
            EXPECT_EQ(answer.body, R"({"ok":true})") << context;
        } else {
            // The status alone decides the expected text, so a row with a status other than 200,
            // 403 or 404 would need its own message here.
            expect_error(answer, c.status, c.status == 403 ? kReadOnly : kItemNotFound, context);
        }
    }
    // Six rows expect 200, one for each item the fixture created, so nothing may be left.
    EXPECT_TRUE(listing(owner_).empty()) << listing(owner_).dump();
}

// The listing's answer, byte for byte: every kind of item, names and bodies with escapes and
// characters beyond ASCII, members left out when absent, ties of createdAt within and across
// kinds, and enough entries to need several chunks.
class ListingAnswer : public TextItems {
  protected:
    // The defaults describe someone else's public item, which ana sees but may not delete. The two
    // flags matter only when the body is built for ana.
    struct Expected {
        json::Json entry;      // as the owner sees it
        bool ana_sees = true;  // everything else the owner alone sees
        bool ana_deletes = false;
    };

    std::filesystem::path store() { return node_.home().data_dir() / "public"; }

    // Gives the item stored in `file` another createdAt, behind the node's back.
    void set_created_at(const std::filesystem::path& file, std::int64_t created_at) {
        // The whole record is read and written back, so its other members survive. This relies on
        // the listing taking `createdAt` from the stored file.
        json::Json record = json::Json::parse(read_file(file));
        record["createdAt"] = created_at;
        write_file(file, record.dump());
    }

    // Holds the members every item has, as the owner sees them. `mimeType` and `preview` are left
    // to the callers, because the answer omits them where they do not apply.
    static json::Json entry(const std::string& kind, const std::string& id, const std::string& key,
                            const std::string& name, const std::string& owner, std::uint64_t size,
                            std::int64_t created_at) {
        return {{"completed", true}, {"createdAt", created_at},
                {"deletable", true}, {"id", id},
                {"kind", kind},      {"name", name},
                {"owner", owner},    {"sizeBytes", size},
                {"storageKey", key}};
    }

    // {"items": [...]} as `ana` (or the owner) must see it: newest first, ties by id descending.
    static std::string expected_body(std::vector<Expected> all, bool as_owner) {
        // `all` is a copy, so erasing and editing here leaves the caller's vector whole for the
        // next viewer.
        std::erase_if(all, [&](const Expected& item) { return !as_owner && !item.ana_sees; });
        std::ranges::sort(all, [](const Expected& a, const Expected& b) {
            // Compares time first and id second, both descending: 1001 comes before 1000, and at
            // equal times an id starting with "b" comes before one starting with "a". For messages
            // this is the bare message id, not the full key.
            const auto key = [](const Expected& item) {
                return std::pair(item.entry["createdAt"].get<std::int64_t>(),
                                 item.entry["id"].get<std::string>());
            };
            return key(a) > key(b);
        });
        json::Json items = json::Json::array();
        for (Expected& item : all) {
            // `entry` sets this to true, which is right for the owner; any other viewer gets the
            // item's own flag.
            if (!as_owner) item.entry["deletable"] = item.ana_deletes;
            items.push_back(item.entry);
        }
        return json::dump(json::Json{{"items", items}});
    }
};

TEST_F(ListingAnswer, HoldsEveryEntryExactlyAndInOrder) {
    // So close to 1970 that the page and its copies, which keep their real upload time, sort ahead
    // of everything set from this value. After them come kTie + 2, kTie + 1, the ties, and last
    // kTie - 1.
    constexpr std::int64_t kTie = 1'000;
    std::vector<Expected> all;

    // The accented letter, spaces, control characters, quotes, backslash and emoji are all dropped
    // from the stored name, which leaves "na" + "ve" + "q" + ".png", the "naveq.png" expected
    // below.
    const std::string fancy_name = "na\xc3\xafve \x01\t\"q\" \\ \xf0\x9f\x98\x80.png";
    const std::string photo = upload_as(
        ana_, "png bytes",
        metadata_pair("filename", fancy_name) + "," + metadata_pair("filetype", "image/png"));
    set_created_at(store() / "records" / (photo + ".json"), kTie);
    // Names keep only characters safe in a file name; the escapes show in the bodies below.
    json::Json photo_entry = entry("file", photo, photo, "naveq.png", "ana", 9, kTie);
    photo_entry["mimeType"] = "image/png";
    all.push_back({photo_entry, true, true});

    const std::string page = upload_as(
        bob_, "<html>",
        metadata_pair("filename", "page.html") + "," + metadata_pair("filetype", "text/html"));
    // Read from the record rather than set, so the copies made from this upload share a time the
    // node itself assigned.
    const std::int64_t page_created_at =
        json::Json::parse(read_file(store() / "records" / (page + ".json")))["createdAt"];
    all.push_back({entry("file", page, page, "page.html", "bob", 6, page_created_at), true});
    // Copies share the page's createdAt, so they order by id alone.
    constexpr int kCopies = 700;
    copy_upload(store(), page, kCopies, "9a8b7c6d-5e4f-4a3b-8c2d-");
    for (int n = 0; n < kCopies; ++n) {
        // Must use the same prefix and numbering as `copy_upload`, or the expected ids would not
        // match the copied ones.
        const std::string copy = numbered_id("9a8b7c6d-5e4f-4a3b-8c2d-", n);
        all.push_back({entry("file", copy, copy, "page.html", "bob", 6, page_created_at), true});
    }

    // Unfinished: three of ten bytes, no type; its size is what its data file holds.
    TusClient ana_tus(node_, ana_, {{"x-ostrel-public-reservation", "reservation-ana"}});
    const std::string partial_location =
        ana_tus.create_location(kPublicFiles, 10, metadata_pair("filename", "part.bin"));
    // Three bytes of the declared ten are sent, so the upload stays unfinished and the listing
    // must show 3, not 10.
    ASSERT_EQ(ana_tus.patch(partial_location, 0, "abc").status, 204);
    const std::string partial = id_of(partial_location);
    set_created_at(store() / "records" / (partial + ".json"), kTie);
    json::Json partial_entry = entry("file", partial, partial, "part.bin", "ana", 3, kTie);
    partial_entry["completed"] = false;
    all.push_back({partial_entry, true, true});

    // No creator and no name: an empty owner and a name made of the id.
    const std::string nameless = upload_as(ana_, "", "");
    {
        const std::filesystem::path file = store() / "records" / (nameless + ".json");
        json::Json record = json::Json::parse(read_file(file));
        record["createdBy"] = nullptr;
        record["createdAt"] = kTie + 1;
        write_file(file, record.dump());
    }
    // Ana uploaded this file, but with the creator removed from its record it no longer counts as
    // hers: she sees it and may not delete it.
    all.push_back({entry("file", nameless, nameless, nameless + ".bin", "", 0, kTie + 1), true});

    // The posts, envelopes and messages of the fixture, half of them at the files' tie.
    const auto text = [&](const std::string& kind, const std::string& id, const std::string& key,
                          const std::string& name, const std::string& owner,
                          const std::string& body, const std::filesystem::path& file,
                          std::int64_t created_at) {
        // Changes the stored file and the expectation together, so the two times cannot drift
        // apart.
        set_created_at(file, created_at);
        json::Json item = entry(kind, id, key, name, owner, body.size(), created_at);
        // Right only for bodies of at most 180 characters; the long post replaces its preview
        // afterwards.
        item["preview"] = body;
        return item;
    };
    // Turns "space.room.message" into "message". A key without a dot would come back whole, since
    // `npos` + 1 is 0.
    const auto message_id = [](const std::string& key) { return key.substr(key.rfind('.') + 1); };
    const std::filesystem::path room_folder =
        store() / "kesta-spaces" / room_.space_id / room_.room_id;
    json::Json long_post = text("zuno-post", ana_post_, ana_post_, "Zuno post", "ana", long_body_,
                                store() / "zuno-posts" / (ana_post_ + ".post.json"), kTie);
    long_post["preview"] = long_body_.substr(0, 360);  // 180 characters of two bytes
    all.push_back({long_post, true, true});
    all.push_back({text("zuno-post", bob_post_, bob_post_, "Zuno post", "bob", "bob's post",
                        store() / "zuno-posts" / (bob_post_ + ".post.json"), kTie + 2),
                   true});
    all.push_back(
        {text("mivo-envelope", ana_to_bob_, ana_to_bob_, "Mivo message", "ana", "ana to bob",
              store() / "mivo-envelopes" / (ana_to_bob_ + ".envelope.json"), kTie),
         true, true});
    all.push_back({text("mivo-envelope", bob_to_cy_, bob_to_cy_, "Mivo message", "bob", "bob to cy",
                        store() / "mivo-envelopes" / (bob_to_cy_ + ".envelope.json"), kTie),
                   false});
    all.push_back(
        {text("kesta-message", message_id(ana_says_), ana_says_, "Kesta message", "ana",
              "hello room", room_folder / (message_id(ana_says_) + ".message.json"), kTie),
         true, true});
    // One below the tie, so this is the last entry in the owner's listing; ana does not see it at
    // all.
    all.push_back({text("kesta-message", message_id(cy_says_), cy_says_, "Kesta message", "cy",
                        "hi ana", room_folder / (message_id(cy_says_) + ".message.json"), kTie - 1),
                   false});

    // Escapes and characters beyond ASCII in a post's body, past its preview.
    const std::string odd_body =
        "tab\there \x01\x1f \"q\" \\ \xe2\x80\xa8 \xc3\xa9\xf0\x9f\x98\x80";
    const std::string odd_post =
        create("zuno/posts", ana_, "ana",
               {{"attachments", json::Json::array()}, {"body", odd_body}})["post"]["id"];
    all.push_back({text("zuno-post", odd_post, odd_post, "Zuno post", "ana", odd_body,
                        store() / "zuno-posts" / (odd_post + ".post.json"), kTie),
                   true, true});

    for (const auto& [who, ticket, as_owner] :
         {std::tuple{"owner", owner_, true}, std::tuple{"ana", ana_, false}}) {
        const HttpAnswer answer = node_.call("GET", "/v1/storage/items/public", ticket);
        ASSERT_EQ(answer.status, 200) << who << "\n" << answer.raw.substr(0, 2000);
        EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8") << who;
        // The listing goes out in chunks without announcing its length, so `body_complete` below
        // is what shows that it was not cut short.
        EXPECT_EQ(answer.header("transfer-encoding"), "chunked") << who;
        EXPECT_EQ(answer.header("content-length"), std::nullopt) << who;
        EXPECT_TRUE(answer.body_complete) << who;
        const std::string expected = expected_body(all, as_owner);
        // Finds the first differing byte for the failure message. If one text is a prefix of the
        // other, this is the end of the shorter one, so the position stays valid for both `substr`
        // calls.
        const auto [differs, _] = std::ranges::mismatch(answer.body, expected);
        const auto at = static_cast<std::size_t>(differs - answer.body.begin());
        // A plain comparison, because EXPECT_EQ would print both huge bodies. The message shows
        // 300 bytes starting 100 before the difference: a mismatch at 1000 prints from 900, one at
        // 50 from the start.
        EXPECT_TRUE(answer.body == expected)
            << who << ": the answer differs at byte " << at << " of " << answer.body.size()
            << "\nsent:     " << answer.body.substr(at < 100 ? 0 : at - 100, 300)
            << "\nexpected: " << expected.substr(at < 100 ? 0 : at - 100, 300);
    }
    // Written as the JSON of every other answer: escapes only where JSON needs them.
    const HttpAnswer answer = node_.call("GET", "/v1/storage/items/public", owner_);
    EXPECT_NE(answer.body.find(R"("preview":"tab\there \u0001\u001f \"q\" \\ )"
                               "\xe2\x80\xa8 \xc3\xa9\xf0\x9f\x98\x80\""),
              std::string::npos);
    // The bound is 131072 bytes. A copy's entry takes about 219 bytes, so the 700 copies alone
    // give some 153000; with far fewer copies this would fail.
    EXPECT_GT(answer.body.size(), 2 * 65536u) << "the answer should span several chunks";
}

TEST(StorageItemGates, EachDirectionHasItsOwnSwitch) {
    NodeOptions options;
    options.config_overrides = {{"allowDownloads", false}};
    RunningNode no_downloads(std::move(options));
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    expect_error(no_downloads.call("GET", "/v1/storage/items/private", no_downloads.owner_ticket()),
                 403, "This transfer direction is disabled.");
    // A 404 rather than a 403 shows that the deletion got past the switch and only then found no
    // item: turning downloads off does not stop it.
    expect_error(no_downloads.call("DELETE", "/v1/storage/items/private/file/" + id,
                                   no_downloads.owner_ticket()),
                 404, kItemNotFound);

    NodeOptions read_only;
    read_only.config_overrides = {{"allowUploads", false}};
    RunningNode no_uploads(std::move(read_only));
    // The same absent item now answers 403, so the switch is judged before the item is looked up.
    expect_error(no_uploads.call("DELETE", "/v1/storage/items/private/file/" + id,
                                 no_uploads.owner_ticket()),
                 403, "This transfer direction is disabled.");
    EXPECT_EQ(no_uploads.call("GET", "/v1/storage/items/private", no_uploads.owner_ticket()).status,
              200);
}

// Listings that overlap without a break must not keep a writer out for as long as they go on: the
// creation is answered while the listers are still at it, not once they give up.
TEST(StorageItemLoad, APostIsCreatedWhileSixteenClientsKeepListing) {
    using namespace std::chrono_literals;
    RunningNode node;
    const std::string owner = node.owner_ticket();
    // Long envelopes make every listing slow to read, so that the listings overlap.
    for (int n = 0; n < 40; ++n) {
        // Forty bodies of 15000 characters make 600000 characters of text in the store.
        const json::Json envelope = {{"attachments", json::Json::array()},
                                     {"body", std::string(15'000, 'x')},
                                     {"id", numbered_id("6a1d2f3e-4b5c-4d6e-8f70-", n)},
                                     {"recipient", "friend"},
                                     {"sender", "owner"}};
        ASSERT_EQ(node.call("POST", "/v1/mivo/envelopes", owner, {}, envelope.dump()).status, 201);
    }

    // The lister threads use these by reference, so they are declared before `listers` and outlive
    // the threads.
    std::atomic<bool> done{false};
    std::atomic<bool> gave_up{false};
    std::atomic<int> listings{0};
    // Far beyond what a fair lock makes a writer wait behind readers, on any machine.
    const auto give_up_at = std::chrono::steady_clock::now() + 3min;
    // A `jthread` joins when destroyed. If the assertion below ends the test early, `done` stays
    // false and the listers stop at the give-up time, which bounds the wait.
    std::vector<std::jthread> listers;
    for (int n = 0; n < 16; ++n)
        listers.emplace_back([&] {
            while (!done) {
                if (std::chrono::steady_clock::now() > give_up_at) {
                    // Set only when the time runs out while the creation is still unanswered or
                    // the test has not moved on, which is how a starved writer is recognised.
                    gave_up = true;
                    return;
                }
                if (node.call("GET", "/v1/storage/items/private", owner).status == 200) ++listings;
            }
        });
    // Waits for sixteen finished listings in total, not one from each client, so that the creation
    // starts under load.
    ASSERT_TRUE(test::eventually([&] { return listings >= 16; }, 60s));

    const json::Json post = {{"attachments", json::Json::array()}, {"body", "still writable"}};
    const HttpAnswer created = node.call("POST", "/v1/zuno/posts", owner, {}, post.dump());
    // Must be read right after the answer and before the listers are told to stop, so that it
    // describes the moment the creation returned.
    const bool listers_still_going = !gave_up;
    done = true;
    // Joins all sixteen threads. `done` has to be set first, or this would block until the give-up
    // time.
    listers.clear();
    EXPECT_EQ(created.status, 201) << created.raw;
    EXPECT_TRUE(listers_still_going) << "the creation waited until the listings stopped";
}

}  // namespace
}  // namespace vesk::testing
