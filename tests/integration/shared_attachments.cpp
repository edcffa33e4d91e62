// Uploads carried by several items, through the real binary: a picture in a post and in an
// envelope stays as long as either of them does, whichever way the other one goes, and a post
// replaced by its author lets go of the files it no longer carries and is charged only its growth.

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/loopback.hpp"
#include "support/node_fixture.hpp"
#include "support/numbered_ids.hpp"
#include "support/shared_node.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// The author's posts and envelopes go to different collections of the same public store, which is
// how one upload comes to be carried from two places.
constexpr const char* kPublicPosts = "/v1/spaces/public/zuno/posts";
constexpr const char* kPublicEnvelopes = "/v1/spaces/public/mivo/envelopes";
// 1 MiB, used as the private quota, the public quota and the default limit of a reservation, so
// space runs out only where a test asks for a smaller limit.
constexpr std::uint64_t kQuota = 1ull << 20;

// The same number gives the same id, which the replacement tests rely on: posting again under a
// number replaces the earlier post. Tests that share a node therefore need numbers of their own.
std::string item_id(int n) {
    return testing::numbered_id("5d3c1b2a-7e6f-4d8c-9b0a-", n);
}

std::string content_path(const std::string& upload_id) {
    return "/v1/spaces/public/content/" + upload_id;
}

// `size` has to be the byte count of the upload; the callers pass the length they uploaded.
json::Json photo(const std::string& upload_id, std::size_t size) {
    return {{"id", upload_id},
            {"kind", "image"},
            {"mimeType", "image/png"},
            {"name", "photo.png"},
            {"size", size}};
}

json::Json post_of(int n, const std::string& body, const json::Json& attachments) {
    return {{"attachments", attachments}, {"body", body}, {"id", item_id(n)}};
}

// Takes the same attachment list as post_of() and drops `kind`, so one photo() can go into both
// items. The body names a sender who is not the caller, and the tests expect the envelope to be
// accepted all the same.
json::Json envelope_of(int n, const std::string& recipient, const json::Json& attachments) {
    json::Json envelope_attachments = json::Json::array();
    for (const json::Json& attachment : attachments)
        envelope_attachments.push_back({{"id", attachment["id"]},
                                        {"mimeType", attachment["mimeType"]},
                                        {"name", attachment["name"]},
                                        {"size", attachment["size"]}});
    return {{"attachments", envelope_attachments},
            {"body", "look"},
            {"id", item_id(n)},
            {"recipient", recipient},
            {"sender", "forged"}};
}

// A caller as the coordinator would verify them, sending the reservation header when they hold one.
struct Caller {
    // Handed to the node separately from the headers, so a removal can use the ticket alone.
    std::string ticket;
    // Empty for a caller without a reservation.
    HeaderPairs headers;
};

class SharedAttachments : public SharedNodeTest {
  protected:
    // One node serves the whole suite, so what a test leaves behind stays for the next one; item
    // numbers and picture bytes differ between tests for that reason. The heartbeat settings are
    // fractions of a second because the jobs in order_by_heartbeat() travel in replies and are
    // confirmed in a later report.
    static void SetUpTestSuite() {
        NodeOptions options;
        options.private_quota_bytes = kQuota;
        options.public_quota_bytes = kQuota;
        start_shared_node(options, {
                                       {"OSTREL_VESK_TEST_HEARTBEAT_REPLY_FLOOR_MS", "150"},
                                       {"OSTREL_VESK_TEST_HEARTBEAT_REPLY_CAP_MS", "300"},
                                       {"OSTREL_VESK_TEST_HEARTBEAT_QUICK_FOLLOW_UP_MS", "100"},
                                   });
    }

    // Public, for the table of removals below.
  public:
    using SharedNodeTest::node;

    // The node's owner writing to the public store under a reservation of their own.
    Caller owner(const std::string& reservation = "res-owner", std::uint64_t limit = kQuota) {
        // The reservation is named twice, in the grant behind the ticket and in the request
        // header, and both come from the same argument so that they agree. A test that counts
        // bytes passes a name and limit of its own to start with an unused reservation.
        VerifyResponse grant = DevCoordinator::grant(node().owner(), true);
        grant.public_reservation = PublicReservation{reservation, limit};
        return {node().ticket_for(grant), {{"x-ostrel-public-reservation", reservation}}};
    }
    Caller plain(const std::string& username) {
        return {node().ticket_for(DevCoordinator::grant(username)), {}};
    }

    // Returns the id of the upload, which no item carries yet.
    std::string upload(const Caller& caller, const std::string& bytes) {
        return id_of(TusClient(node(), caller.ticket, caller.headers).upload(kPublicFiles, bytes));
    }
    HttpAnswer send(const Caller& caller, const std::string& path, const json::Json& body) {
        return node().call("POST", path, caller.ticket, caller.headers, body.dump());
    }
    // Sends no reservation header, even for a caller who has one: removing needs only the ticket.
    HttpAnswer remove(const Caller& caller, const std::string& path) {
        return node().call("DELETE", path, caller.ticket);
    }
    // Asks as a third user, neither the author nor the envelope's recipient, so the answer does
    // not rest on a tie to one of the two items.
    HttpAnswer download(const std::string& upload_id) {
        return node().call("GET", content_path(upload_id), plain("reader").ticket);
    }

    // Carries out one heartbeat reply's jobs and waits until a report lists `id` under `key`.
    void order_by_heartbeat(HeartbeatReply reply, const std::string& key, const std::string& id) {
        // Cases fill in only their jobs; the node id and quotas are set here so that the reply
        // repeats the node's present identity and limits while it brings the job.
        reply.node_id = node().node_id();
        reply.private_quota_bytes = kQuota;
        reply.public_quota_bytes = kQuota;
        node().coordinator().script_heartbeat(reply, true);
        // The job is carried out after the reply arrives, so its id can appear only in a later
        // report. All reports so far are searched on each try, which means an id must be used for
        // one job only: an earlier report naming it would end the wait too soon.
        EXPECT_TRUE(test::eventually([&] {
            for (const json::Json& report : node().coordinator().heartbeat_reports())
                for (const json::Json& listed : report.at(key))
                    if (listed == id) return true;
            return false;
        })) << key;
    }

  protected:
};

// One of the two items carrying the picture going first, by one of the ways items leave a store.
struct FirstRemoval {
    const char* what;
    int items;  // the post is item_id(items), the envelope item_id(items + 1)
    // Decides which id is handed to `remove` and which item the test deletes second.
    bool takes_the_envelope;
    // Gets the fixture as a parameter because the table is built before any fixture exists. It
    // must return only when the item is gone, since the test looks at the picture right
    // afterwards.
    std::function<void(SharedAttachments&, const std::string& item)> remove;
};

// Names the case in test listings; the bytes gtest would print otherwise hold addresses.
void PrintTo(const FirstRemoval& removal, std::ostream* out) { *out << removal.what; }

void expect_ok(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.raw;
}

// Three ways take the envelope and three take the post. Numbers go up in tens because each case
// uses two of them, n and n + 1. The number also seeds the picture's bytes and names the test.
const FirstRemoval kFirstRemovals[] = {
    {"the friend deletes the envelope", 10, true,
     [](SharedAttachments& test, const std::string& envelope) {
         expect_ok(test.remove(test.plain("bo"), std::string(kPublicEnvelopes) + "/" + envelope));
     }},
    {"the owner deletes the envelope as a storage item", 20, true,
     [](SharedAttachments& test, const std::string& envelope) {
         expect_ok(test.remove(test.owner(), "/v1/storage/items/public/mivo-envelope/" + envelope));
     }},
    {"an erase job of the friend's account", 30, true,
     [](SharedAttachments& test, const std::string&) {
         // Names the account, not the envelope: the envelope goes because it is addressed to bo.
         // The post belongs to the node's owner and stays.
         HeartbeatReply reply;
         reply.erase_user_jobs = {{"job-bo", "bo"}};
         test.order_by_heartbeat(reply, "completedEraseJobIds", "job-bo");
     }},
    {"the author deletes the post", 40, false,
     [](SharedAttachments& test, const std::string& post) {
         expect_ok(test.remove(test.owner(), std::string(kPublicPosts) + "/" + post));
     }},
    {"the post moved away and removed by its mover", 50, false,
     [](SharedAttachments& test, const std::string& post) {
         // The mover is neither the author nor the owner; the right to delete comes from the
         // cleanup grant, with this node as the source. The grant's own id, item 999, is unrelated
         // to the post, which is named in the path.
         VerifyResponse grant = DevCoordinator::grant("mover");
         grant.storage_move = StorageMoveGrant{.cleanup = true,
                                               .id = item_id(999),
                                               .source_node_id = test.node().node_id(),
                                               .target_node_id = "elsewhere"};
         const std::string mover = test.node().ticket_for(grant);
         expect_ok(test.node().call("DELETE", "/v1/storage/move/public/zuno-post/" + post, mover));
     }},
    {"a deletion of the post ordered by the coordinator", 60, false,
     [](SharedAttachments& test, const std::string& post) {
         HeartbeatReply reply;
         // The id given to the coordinator is the one awaited in the reports, so the wait ends
         // with the deletion of this very post.
         reply.public_delete_post_ids = {post};
         test.order_by_heartbeat(reply, "deletedPublicPostIds", post);
     }},
};

class OneOfTwoItemsRemoved : public SharedAttachments,
                             public ::testing::WithParamInterface<FirstRemoval> {};

// One upload goes into a post and an envelope, then one item leaves by the way under test and the
// other by a plain deletion. The picture must outlast the first removal and not the second, so
// both an early deletion and a leftover file would show.
TEST_P(OneOfTwoItemsRemoved, TheOtherKeepsThePictureUntilItGoesToo) {
    const FirstRemoval& removal = GetParam();
    const Caller author = owner();
    const std::string bytes = patterned_bytes(300, static_cast<unsigned>(removal.items));
    const json::Json attachments = json::Json::array({photo(upload(author, bytes), bytes.size())});
    const std::string picture = attachments[0]["id"];
    const std::string post = item_id(removal.items);
    const std::string envelope = item_id(removal.items + 1);
    ASSERT_EQ(send(author, kPublicPosts, post_of(removal.items, "a picture", attachments)).status,
              201);
    ASSERT_EQ(
        send(author, kPublicEnvelopes, envelope_of(removal.items + 1, "bo", attachments)).status,
        201);

    removal.remove(*this, removal.takes_the_envelope ? envelope : post);
    const HttpAnswer shown = download(picture);
    EXPECT_EQ(shown.status, 200) << "the remaining item still shows it";
    // Compared inside EXPECT_TRUE so that a failure does not print 300 bytes of binary data.
    EXPECT_TRUE(shown.body == bytes);

    // The item that is left is deleted by someone entitled to it: the author for the post, the
    // recipient for the envelope.
    if (removal.takes_the_envelope) {
        expect_ok(remove(author, std::string(kPublicPosts) + "/" + post));
    } else {
        expect_ok(remove(plain("bo"), std::string(kPublicEnvelopes) + "/" + envelope));
    }
    EXPECT_EQ(download(picture).status, 404) << "the last item took it";
}

// gtest allows no spaces in these names and needs them to be unique, so the number is used instead
// of the description.
INSTANTIATE_TEST_SUITE_P(Removals, OneOfTwoItemsRemoved, ::testing::ValuesIn(kFirstRemovals),
                         [](const auto& info) { return std::to_string(info.param.items); });

TEST_F(SharedAttachments, AReplacedPostLetsGoOfWhatItDropped) {
    // A reservation of 1000 bytes: the dropped photo's 600 must come back to it.
    const Caller author = owner("res-replace", 1000);
    const std::string dropped = upload(author, patterned_bytes(600, 1));
    const std::string kept = upload(author, patterned_bytes(100, 2));
    const std::string shared = upload(author, patterned_bytes(200, 3));
    const json::Json dropped_photo = photo(dropped, 600);
    const json::Json kept_photo = photo(kept, 100);
    const json::Json shared_photo = photo(shared, 200);
    ASSERT_EQ(
        send(author, kPublicPosts,
             post_of(70, "three", json::Json::array({dropped_photo, kept_photo, shared_photo})))
            .status,
        201);
    ASSERT_EQ(
        send(author, kPublicEnvelopes, envelope_of(71, "bo", json::Json::array({shared_photo})))
            .status,
        201);
    // The three photos take 600 + 100 + 200 = 900 of the 1000 bytes, so at most 100 are left and
    // 600 more are refused. This shows that the reservation is really used up before the
    // replacement frees part of it.
    expect_error(TusClient(node(), author.ticket, author.headers).create(kPublicFiles, 600), 413,
                 "Allocated storage is full.");

    // Item 70 again, now with one photo. The answer is 201, as for a new post.
    const HttpAnswer replaced =
        send(author, kPublicPosts, post_of(70, "one left", json::Json::array({kept_photo})));
    ASSERT_EQ(replaced.status, 201) << replaced.raw;
    EXPECT_EQ(download(dropped).status, 404);
    EXPECT_EQ(download(kept).body, patterned_bytes(100, 2));
    EXPECT_EQ(download(shared).body, patterned_bytes(200, 3)) << "the envelope still carries it";
    // With the 600 bytes returned, the kept and shared photos take 300 and up to 700 are free. The
    // shared photo is still charged because the envelope carries it.
    EXPECT_EQ(TusClient(node(), author.ticket, author.headers).create(kPublicFiles, 600).status,
              201);
}

// A separate node whose public store is nearly full.
TEST(PostReplacement, IsChargedOnlyItsGrowth) {
    // The sums below need every byte in the public store accounted for, which a node shared with
    // other tests could not offer.
    NodeOptions options;
    options.private_quota_bytes = 4096;
    options.public_quota_bytes = 4096;
    RunningNode node(options);
    VerifyResponse grant = DevCoordinator::grant("ana");
    // The reservation allows 1 MiB, far more than the quota of 4096 bytes, so the refusal below
    // comes from the quota.
    grant.public_reservation = PublicReservation{"res-ana", 1 << 20};
    const Caller ana{node.ticket_for(grant), {{"x-ostrel-public-reservation", "res-ana"}}};
    // Item 1 on each call: the first creates the post and the later ones replace it.
    const auto replace = [&](const std::string& body) {
        return node.call("POST", kPublicPosts, ana.ticket, ana.headers,
                         post_of(1, body, json::Json::array()).dump());
    };
    ASSERT_EQ(replace(std::string(1000, 'a')).status, 201);
    // The size is read from disk because the stored post is larger than its body, by the JSON
    // around it.
    const fs::path stored =
        node.home().data_dir() / "public" / "zuno-posts" / (item_id(1) + ".post.json");
    // An upload declares what is left of the quota but for 20 bytes.
    const std::uint64_t room = 20;
    // Creating the upload is enough to claim its declared size; no content is sent. With a post of
    // S bytes the store then holds S + (4096 - S - 20) = 4076, which leaves 20.
    ASSERT_EQ(TusClient(node, ana.ticket, ana.headers)
                  .create(kPublicFiles, 4096 - fs::file_size(stored) - room)
                  .status,
              201);

    // Each letter takes one byte, so body lengths give the growth. From 1000 to 1010 the room
    // falls from 20 to 10, and the cut to 500 raises it to 520. A body of 1021 would grow by 521
    // and is refused, while 1020 grows by exactly 520. That last step also shows that the refused
    // post left the old one and its charge in place.
    EXPECT_EQ(replace(std::string(1010, 'b')).status, 201) << "10 bytes more fit";
    EXPECT_EQ(replace(std::string(500, 'c')).status, 201) << "a shorter post frees 510";
    expect_error(replace(std::string(1021, 'd')), 413, "Allocated storage is full.");
    EXPECT_EQ(replace(std::string(1020, 'e')).status, 201) << "exactly the room that is left";
}

}  // namespace
}  // namespace vesk::testing
