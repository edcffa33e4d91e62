// tus uploads through the real binary: creation, offsets, appends, termination, the gates in
// front of them and what the node leaves on disk.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/json.hpp"
#include "support/eventually.hpp"
#include "support/node_fixture.hpp"
#include "support/shared_node.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// Header lists are compared as ordered sequences, so these three must come first in an answer and
// in exactly this order.
const HeaderPairs kTusHeaders = {{"Tus-Resumable", "1.0.0"},
                                 {"Tus-Version", "1.0.0"},
                                 {"Tus-Extension", "creation,termination"}};

// The node's own headers, before the content length and the cross-origin headers.
HeaderPairs leading_headers(const HttpAnswer& answer, std::size_t count) {
    // The count is clamped to the number of headers present, so an answer with too few gives a
    // shorter list and a failed comparison instead of an iterator past the end.
    return {
        answer.header_list.begin(),
        answer.header_list.begin() + static_cast<long>(std::min(count, answer.header_list.size()))};
}

// The result has three tus headers plus those given, so the count passed to leading_headers must
// be 3 plus the size of `more`: Location, Upload-Offset and Content-Length make it 6.
HeaderPairs tus_headers_and(HeaderPairs more) {
    HeaderPairs headers = kTusHeaders;
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

// Checks the first four headers, three for tus and the content type, and the body byte for byte.
// Later headers are not compared, so callers that expect an Upload-Offset on a 409 check it
// themselves. The message is pasted into the JSON unescaped and must hold nothing that JSON would
// escape.
void expect_tus_error(const HttpAnswer& answer, int status, const std::string& message) {
    EXPECT_EQ(answer.status, status) << answer.raw;
    EXPECT_EQ(answer.reason, "Tus Error");
    EXPECT_EQ(leading_headers(answer, 4),
              tus_headers_and({{"Content-Type", "application/json; charset=utf-8"}}));
    EXPECT_EQ(answer.body, R"({"error":")" + message + R"("})");
}

// A refused HEAD has the headers the GET-style answer would have, its length included, and no body.
void expect_tus_head_error(const HttpAnswer& answer, int status, const std::string& message) {
    EXPECT_EQ(answer.status, status) << answer.raw;
    EXPECT_EQ(answer.reason, "Tus Error");
    EXPECT_EQ(leading_headers(answer, 4),
              tus_headers_and({{"Content-Type", "application/json; charset=utf-8"}}));
    // The length is worked out from the body that is not sent: for "Upload not found." that is 10
    // + 17 + 2 = 29 bytes.
    EXPECT_EQ(answer.header("content-length"),
              std::to_string(std::string(R"({"error":")" + message + R"("})").size()));
    EXPECT_EQ(answer.body, "");
}

// A refusal from the gates in front of the tus handler has the same JSON shape as a tus error, so
// the reason phrase is what tells the two apart. Tests use this or expect_tus_error to pin down
// which layer answered.
void expect_storage_refusal(const HttpAnswer& answer, int status, const std::string& message) {
    EXPECT_EQ(answer.status, status) << answer.raw;
    EXPECT_NE(answer.reason, "Tus Error");
    EXPECT_EQ(answer.body, R"({"error":")" + message + R"("})");
}

// Reads the file anew on each call, so it shows what the node has written by that moment. The
// store is named "private" or "public" here, not by its URL path.
json::Json record_on_disk(RunningNode& node, const std::string& store, const std::string& id) {
    return json::Json::parse(read_file(record_file(node, store, id)));
}

// The tests work on uploads they create themselves and take reservation ids of their own, because
// lengths charged to a reservation in one test would count against the same id in another.
class Uploads : public SharedNodeTest {
  protected:
    // A caller with a public reservation, sending its header as clients do.
    TusClient reserved(const std::string& username, const std::string& reservation,
                       std::uint64_t limit, bool is_owner = false) {
        // The reservation's id travels twice, in the grant behind the ticket and in the request
        // header, while the limit is part of the grant alone.
        VerifyResponse grant = DevCoordinator::grant(username, is_owner);
        grant.public_reservation = PublicReservation{reservation, limit};
        return TusClient(node(), node().ticket_for(grant),
                         {{"x-ostrel-public-reservation", reservation}});
    }
};

TEST_F(Uploads, CreateReportAppendAndComplete) {
    TusClient client = owner();
    // Two pairs joined by a comma, so the later comparisons also show that the node keeps the
    // separator and the order.
    const std::string metadata =
        metadata_pair("filename", "notes.txt") + "," + metadata_pair("filetype", "text/plain");
    HttpAnswer created = client.create(kPrivateFiles, 10, metadata);
    ASSERT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(created.reason, "Created");
    const std::string location = created.header("location").value_or("");
    const std::string id = id_of(location);
    // The Location is a bare path without scheme or host, made of the path posted to and the new
    // id.
    EXPECT_EQ(location, std::string(kPrivateFiles) + "/" + id);
    EXPECT_EQ(
        leading_headers(created, 6),
        tus_headers_and({{"Location", location}, {"Upload-Offset", "0"}, {"Content-Length", "0"}}));
    // Connection is checked from the back of the list because other headers may stand between it
    // and the leading six.
    EXPECT_EQ(created.header_list.back(),
              (std::pair<std::string, std::string>{"Connection", "close"}));
    EXPECT_TRUE(created.body.empty());

    // A HEAD reports the upload's size in Upload-Length; its own Content-Length stays 0.
    HttpAnswer fresh = client.head(location);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.reason, "OK");
    EXPECT_EQ(leading_headers(fresh, 7), tus_headers_and({{"Upload-Length", "10"},
                                                          {"Upload-Offset", "0"},
                                                          {"Upload-Metadata", metadata},
                                                          {"Content-Length", "0"}}));

    // The answer carries the new offset, 0 + 4 = 4, which is where the next chunk has to start.
    HttpAnswer first = client.patch(location, 0, "0123");
    EXPECT_EQ(first.status, 204) << first.raw;
    EXPECT_EQ(first.reason, "No Content");
    EXPECT_EQ(leading_headers(first, 5),
              tus_headers_and({{"Upload-Offset", "4"}, {"Content-Length", "0"}}));
    // With 4 of 10 bytes stored, the record on disk must already exist and still say the upload is
    // unfinished.
    EXPECT_EQ(record_on_disk(node(), "private", id)["complete"], false);

    HttpAnswer last = client.patch(location, 4, "456789");
    EXPECT_EQ(last.status, 204) << last.raw;
    EXPECT_EQ(last.header("upload-offset"), "10");
    EXPECT_EQ(client.head(location).header("upload-offset"), "10");
    EXPECT_EQ(read_file(data_file(node(), "private", id)), "0123456789");

    // The record keeps its members in a fixed order and the metadata exactly as sent.
    const std::string record = read_file(record_file(node(), "private", id));
    // Only the two times can't be known beforehand, so they are taken from the record itself.
    // Everything else is compared as text, which a comparison of parsed JSON could not replace: it
    // would miss a changed member order or added whitespace.
    const json::Json parsed = json::Json::parse(record);
    const std::string expected = R"({"complete":true,"createdAt":)" +
                                 std::to_string(parsed["createdAt"].get<std::int64_t>()) +
                                 R"(,"id":")" + id + R"(","length":10,"metadata":")" + metadata +
                                 R"(","offset":10,"updatedAt":)" +
                                 std::to_string(parsed["updatedAt"].get<std::int64_t>()) +
                                 R"(,"createdBy":"owner","publicReservationId":null})";
    EXPECT_EQ(record, expected);
    EXPECT_GE(parsed["updatedAt"].get<std::int64_t>(), parsed["createdAt"].get<std::int64_t>());

    // The offset sent is the right one, but the upload is full: 10 + 1 exceeds its length of 10.
    // The refusal uses the same message as a wrong offset and still reports the current one.
    HttpAnswer again = client.patch(location, 10, "x");
    expect_tus_error(again, 409, "Upload offset does not match.");
    EXPECT_EQ(again.header("upload-offset"), "10");
}

// The Location keeps the prefix the client used, but the data lands in the private store, so the
// same id also answers under the private path.
TEST_F(Uploads, LegacyPathAddressesThePrivateStore) {
    TusClient client = owner();
    const std::string location = client.upload("/files", "legacy");
    EXPECT_EQ(location, "/files/" + id_of(location));
    EXPECT_EQ(read_file(data_file(node(), "private", id_of(location))), "legacy");
    EXPECT_EQ(
        client.head(std::string(kPrivateFiles) + "/" + id_of(location)).header("upload-offset"),
        "6");
}

TEST_F(Uploads, ZeroLengthUploadIsCompleteAtOnce) {
    TusClient client = owner();
    HttpAnswer created = client.create(kPrivateFiles, 0);
    ASSERT_EQ(created.status, 201);
    EXPECT_EQ(created.header("upload-offset"), "0");
    const std::string location = *created.header("location");
    // No PATCH has been sent: with a length of 0 the creation itself completes the upload.
    EXPECT_EQ(record_on_disk(node(), "private", id_of(location))["complete"], true);
    // The data file must exist even with nothing in it, since file_size throws when the path is
    // missing.
    EXPECT_EQ(std::filesystem::file_size(data_file(node(), "private", id_of(location))), 0u);

    HttpAnswer head = client.head(location);
    EXPECT_EQ(head.header("upload-length"), "0");
    EXPECT_FALSE(head.header("upload-metadata")) << "empty metadata is not announced";

    // An empty chunk at the right offset is refused here because the upload is complete. On an
    // unfinished upload the same request succeeds, as EmptyPatchRefreshesTheUpload shows.
    HttpAnswer patched = client.patch(location, 0, "");
    expect_tus_error(patched, 409, "Upload offset does not match.");
    EXPECT_EQ(patched.header("upload-offset"), "0");
}

TEST_F(Uploads, TusVersionIsCheckedFirst) {
    TusClient client = owner();
    // Without Upload-Length, too: the version decides before the length is looked at.
    HttpAnswer old_version =
        node().call("POST", kPrivateFiles, node().owner_ticket(), {{"Tus-Resumable", "1.0"}});
    expect_tus_error(old_version, 412, "Unsupported tus version.");
    // The reverse of the request above: the length is valid and the version header is absent,
    // which counts as a wrong version.
    HttpAnswer no_version =
        node().call("POST", kPrivateFiles, node().owner_ticket(), {{"Upload-Length", "5"}});
    expect_tus_error(no_version, 412, "Unsupported tus version.");

    const std::string location = client.create_location(kPrivateFiles, 5);
    // Both the version and the content type are wrong: the version answers.
    HttpAnswer patched = client.patch(location, 0, "abc",
                                      {{"Tus-Resumable", "0.2.2"}, {"Content-Type", "text/plain"}});
    expect_tus_error(patched, 412, "Unsupported tus version.");
    // The refused PATCH must leave the offset where it was.
    EXPECT_EQ(client.head(location).header("upload-offset"), "0");
}

TEST_F(Uploads, PatchContentTypeMustMatchExactly) {
    TusClient client = owner();
    // A length of 100 leaves ample room for the three accepted chunks of two bytes, so a full
    // upload can't be the reason for a refusal.
    const std::string location = client.create_location(kPrivateFiles, 100);
    struct Case {
        std::optional<std::string> content_type;
        bool accepted;
    };
    // The type must match with its case, and may be followed by nothing or by a semicolon with
    // anything or nothing after it. The entry ending in "stream2" catches a check that merely
    // compares the beginning.
    const Case cases[] = {
        {"application/offset+octet-stream", true},
        {"application/offset+octet-stream; charset=binary", true},
        {"application/offset+octet-stream;", true},
        {"Application/Offset+Octet-Stream", false},
        {"application/octet-stream", false},
        {"application/offset+octet-stream2", false},
        {std::nullopt, false},
    };
    // Follows the node's offset: 2, 4 and 6 after the accepted cases, then unchanged. Every
    // refused request therefore carries the correct offset, and the content type is the only thing
    // wrong with it.
    std::uint64_t offset = 0;
    for (const Case& c : cases) {
        // The headers are put together here so that the last case can go out with no Content-Type
        // at all.
        HeaderPairs headers = {{"Tus-Resumable", "1.0.0"}};
        if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
        HttpAnswer answer = client.patch(location, offset, "ab", headers);
        if (c.accepted) {
            EXPECT_EQ(answer.status, 204) << c.content_type.value_or("(none)");
            offset += 2;
        } else {
            SCOPED_TRACE(c.content_type.value_or("(none)"));
            expect_tus_error(answer, 415, "PATCH requires application/offset+octet-stream.");
        }
    }
    // The refused chunks must have added nothing, so the offset ends at 6.
    EXPECT_EQ(client.head(location).header("upload-offset"), std::to_string(offset));
}

TEST_F(Uploads, UnparsableNumbersGetNoAnswer) {
    TusClient client = owner();
    expect_no_answer(
        node(),
        node().call("POST", kPrivateFiles, node().owner_ticket(), {{"Tus-Resumable", "1.0.0"}}),
        "Upload-Length is required.");
    // A negative length is treated like an absent one, down to the message.
    expect_no_answer(node(),
                     node().call("POST", kPrivateFiles, node().owner_ticket(),
                                 {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "-5"}}),
                     "Upload-Length is required.");
    // A leading plus sign is accepted, and "+3" is stored as a plain 3.
    HttpAnswer plus = node().call("POST", kPrivateFiles, node().owner_ticket(),
                                  {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "+3"}});
    ASSERT_EQ(plus.status, 201);
    const std::string location = *plus.header("location");
    EXPECT_EQ(client.head(location).header("upload-length"), "3");
    expect_no_answer(node(),
                     node().call("PATCH", location, node().owner_ticket(),
                                 {{"Tus-Resumable", "1.0.0"},
                                  {"Content-Type", "application/offset+octet-stream"},
                                  {"Upload-Offset", "zero"}},
                                 "abc"),
                     "Upload-Offset is required.");
    // Besides the unchanged offset, this shows that the node still answers after the requests it
    // left unanswered.
    EXPECT_EQ(client.head(location).header("upload-offset"), "0");
}

TEST_F(Uploads, OffsetAndSizeMismatchesWriteNothing) {
    TusClient client = owner();
    // Half the upload is filled so that there is room on both sides: the chunks at 0 and at 150
    // would both end within the 200 bytes, and only their offsets are wrong.
    const std::string location = client.create_location(kPrivateFiles, 200);
    ASSERT_EQ(client.patch(location, 0, std::string(100, 'a')).status, 204);

    HttpAnswer behind = client.patch(location, 0, "zz");
    expect_tus_error(behind, 409, "Upload offset does not match.");
    EXPECT_EQ(behind.header("upload-offset"), "100");
    HttpAnswer ahead = client.patch(location, 150, "zz");
    EXPECT_EQ(ahead.status, 409);
    EXPECT_EQ(ahead.header("upload-offset"), "100");

    // Here the offset is right but the chunk is too big: 15 + 10 = 25 exceeds 20. The node must
    // refuse the whole chunk and not store the 5 bytes that would fit.
    const std::string short_location = client.create_location(kPrivateFiles, 20);
    ASSERT_EQ(client.patch(short_location, 0, "012345678901234").status, 204);
    HttpAnswer too_long = client.patch(short_location, 15, "0123456789");
    expect_tus_error(too_long, 409, "Upload offset does not match.");
    EXPECT_EQ(too_long.header("upload-offset"), "15");
    // Looks at the file as well as the offset, since stray bytes past 15 would not show in the
    // header.
    EXPECT_EQ(std::filesystem::file_size(data_file(node(), "private", id_of(short_location))), 15u);
}

TEST_F(Uploads, ARefusedLargeChunkStillReachesItsClient) {
    // The node answers before reading the body; the client is still sending it and must get the
    // answer, not a reset.
    TusClient client = owner();
    // A zero-length upload is complete from the start, so any PATCH to it can be refused on its
    // headers alone.
    const std::string location = client.create_location(kPrivateFiles, 0);
    // 3 MiB keeps the client busy sending while the refusal is already on its way.
    HttpAnswer refused = client.patch(location, 0, std::string(3 << 20, 'x'));
    expect_tus_error(refused, 409, "Upload offset does not match.");
    EXPECT_EQ(refused.header("upload-offset"), "0");
}

TEST_F(Uploads, EmptyPatchRefreshesTheUpload) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 8);
    ASSERT_EQ(client.patch(location, 0, "abc").status, 204);
    // Taken after the first chunk, so that only the empty PATCH can account for a later time.
    const auto before =
        record_on_disk(node(), "private", id_of(location))["updatedAt"].get<std::int64_t>();
    // The record's times count milliseconds: the refresh must fall in a later one.
    ASSERT_TRUE(test::eventually([&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() > before;
    }));
    // The upload holds 3 of 8 bytes, so an empty chunk is accepted: the offset stays at 3 and only
    // the update time moves.
    HttpAnswer empty = client.patch(location, 3, "");
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.header("upload-offset"), "3");
    // The strict comparison holds only because of the wait above; within the same millisecond the
    // two times could be equal.
    EXPECT_GT(record_on_disk(node(), "private", id_of(location))["updatedAt"].get<std::int64_t>(),
              before);
}

TEST_F(Uploads, ChunkLengthHeadersStandInForContentLength) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 10);
    // Each header name carries one half of the upload, the first at offset 0 and the second at 5,
    // so both must work for the file to come out whole.
    for (const auto& [header, offset] :
         {std::pair{"x-ostrel-chunk-length", 0}, std::pair{"x-movaquintero-chunk-length", 5}}) {
        // The request is assembled from an explicit header list without a Content-Length, which
        // leaves the chunk length header to say how many body bytes follow.
        const std::string head =
            build_request("PATCH", location,
                          {{"Authorization", "Bearer " + node().owner_ticket()},
                           {"Tus-Resumable", "1.0.0"},
                           {"Content-Type", "application/offset+octet-stream"},
                           {"Upload-Offset", std::to_string(offset)},
                           {header, "5"}});
        HttpAnswer answer = exchange(node().port(), head + (offset == 0 ? "abcde" : "fghij"));
        EXPECT_EQ(answer.status, 204) << header << answer.raw;
        EXPECT_EQ(answer.header("upload-offset"), std::to_string(offset + 5));
    }
    EXPECT_EQ(read_file(data_file(node(), "private", id_of(location))), "abcdefghij");
}

TEST_F(Uploads, IncompleteChunkKeepsThePreviousOffset) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 1000);
    ASSERT_EQ(client.patch(location, 0, std::string(100, 'a')).status, 204);

    // The request announces 400 bytes, but only 200 are sent before the client stops sending.
    const std::string chunk = patterned_bytes(400);
    HttpAnswer cut = exchange_then_stop_sending(
        node().port(), client.patch_request(location, 100, chunk.size()) + chunk.substr(0, 200));
    expect_tus_error(cut, 400, "Upload chunk is incomplete.");
    // The 200 bytes that arrived are not counted: both the answer to HEAD and the record stay at
    // 100. This differs from a PATCH displaced by a newer one, which commits the part it has.
    EXPECT_EQ(client.head(location).header("upload-offset"), "100");
    EXPECT_EQ(record_on_disk(node(), "private", id_of(location))["offset"], 100);

    // The client resumes from the reported offset; the rewritten bytes replace the stray ones.
    HttpAnswer resumed = client.patch(location, 100, chunk);
    EXPECT_EQ(resumed.status, 204);
    EXPECT_EQ(resumed.header("upload-offset"), "500");
    // 100 + 400 = 500 bytes in all. Comparing the whole content shows that nothing of the cut
    // chunk was left behind or stored twice.
    EXPECT_EQ(read_file(data_file(node(), "private", id_of(location))),
              std::string(100, 'a') + chunk);
}

TEST_F(Uploads, MetadataLimits) {
    TusClient client = owner();
    // 8192 characters is the longest metadata accepted; the same string with one more is refused.
    const std::string longest(8192, 'm');
    EXPECT_EQ(client.create(kPrivateFiles, 1, longest).status, 201);
    expect_tus_error(client.create(kPrivateFiles, 1, longest + "m"), 400,
                     "Upload metadata is invalid.");
    // A carriage return inside the value survives header parsing and is refused.
    const std::string head = build_request("POST", kPrivateFiles,
                                           {{"Authorization", "Bearer " + node().owner_ticket()},
                                            {"Tus-Resumable", "1.0.0"},
                                            {"Upload-Length", "1"},
                                            {"Upload-Metadata", "filename a\rb"}});
    expect_tus_error(exchange(node().port(), head), 400, "Upload metadata is invalid.");
}

TEST_F(Uploads, ReservationLimitCountsEveryUploadUnderIt) {
    TusClient alice = reserved("alice", "res-limit", 1000);
    const std::string first = alice.create_location(kPublicFiles, 600);
    EXPECT_EQ(record_on_disk(node(), "public", id_of(first))["publicReservationId"], "res-limit");
    EXPECT_EQ(record_on_disk(node(), "public", id_of(first))["createdBy"], "alice");
    // The limit counts declared lengths, although no byte has been sent yet: 600 + 401 = 1001 is
    // over 1000, while 600 + 400 fills it exactly. After that not even one byte fits.
    expect_tus_error(alice.create(kPublicFiles, 401), 413, "Allocated storage is full.");
    EXPECT_EQ(alice.create(kPublicFiles, 400).status, 201);
    expect_tus_error(alice.create(kPublicFiles, 1), 413, "Allocated storage is full.");
    // Another reservation has its own limit.
    EXPECT_EQ(reserved("alice", "res-other", 1000).create(kPublicFiles, 1000).status, 201);
    // In the private store no reservation applies, even when one is presented.
    const std::string own =
        reserved("owner", "res-limit", 1000, true).create_location(kPrivateFiles, 5000);
    EXPECT_TRUE(record_on_disk(node(), "private", id_of(own))["publicReservationId"].is_null());
}

TEST_F(Uploads, WriteRightsOfOwnersAndOtherAccounts) {
    // The limits of 1 MiB are far above anything created here, so a refusal can't come from a full
    // reservation. The two plain clients present no reservation.
    TusClient alice = reserved("alice", "res-alice", 1 << 20);
    TusClient bob = reserved("bob", "res-bob", 1 << 20);
    TusClient owner_reserved = reserved("owner", "res-owner", 1 << 20, true);
    TusClient owner_plain = owner();
    TusClient bob_plain(node(), node().ticket_for(DevCoordinator::grant("bob")));

    const std::string location = alice.create_location(kPublicFiles, 30);
    // Bob's reservation gets him past the gate of the public store, so it is the upload route that
    // refuses him, with a tus error. Without one he would be stopped earlier, by a storage
    // refusal.
    expect_tus_error(bob.patch(location, 0, "bob"), 403, "This upload belongs to another account.");
    // The owner needs a reservation to write into the public store at all...
    expect_storage_refusal(owner_plain.patch(location, 0, "own"), 403,
                           "This space is read-only for your account.");
    // ...and with one may append to anyone's upload.
    EXPECT_EQ(owner_reserved.patch(location, 0, "own").status, 204);
    // Alice goes on at 3, right after the owner's bytes: one upload can hold pieces from different
    // accounts.
    EXPECT_EQ(alice.patch(location, 3, "alice").status, 204);
    // HEAD has no gate and does not look at the creator.
    EXPECT_EQ(bob_plain.head(location).header("upload-offset"), "8");

    expect_storage_refusal(owner_plain.create(kPublicFiles, 1), 403,
                           "This space is read-only for your account.");
    expect_storage_refusal(bob_plain.create(kPrivateFiles, 1), 403,
                           "This space is read-only for your account.");
    // The same account is refused in two places: without a reservation at the gate, and with one
    // by the check of who created the upload.
    expect_storage_refusal(bob_plain.remove(location), 403,
                           "This space is read-only for your account.");
    expect_tus_error(bob.remove(location), 403, "This upload belongs to another account.");
    EXPECT_TRUE(std::filesystem::exists(data_file(node(), "public", id_of(location))));

    // Deleting needs no tus header, and the owner may delete without a reservation.
    HttpAnswer removed = node().call("DELETE", location, node().owner_ticket());
    EXPECT_EQ(removed.status, 204) << removed.raw;
    EXPECT_EQ(leading_headers(removed, 4), tus_headers_and({{"Content-Length", "0"}}));
    EXPECT_FALSE(std::filesystem::exists(data_file(node(), "public", id_of(location))));
    EXPECT_FALSE(std::filesystem::exists(record_file(node(), "public", id_of(location))));
    // After the deletion, even the account that created the upload gets a 404 from HEAD, PATCH and
    // DELETE alike.
    expect_tus_head_error(alice.head(location), 404, "Upload not found.");
    expect_tus_error(alice.patch(location, 8, "x"), 404, "Upload not found.");
    expect_tus_error(alice.remove(location), 404, "Upload not found.");

    // The creator deletes their own upload with their reservation.
    const std::string second = alice.create_location(kPublicFiles, 3);
    EXPECT_EQ(alice.remove(second).status, 204);
}

TEST_F(Uploads, PathsThatAreNotUploadRoutesFallThrough) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 3);
    const std::string ticket = node().owner_ticket();
    // A POST with a tail is not a creation; an item that is not an id is not an upload.
    expect_storage_refusal(
        node().call("POST", location, ticket, {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "1"}}),
        404, "Not found.");
    // The answer to a HEAD has no body, so expect_storage_refusal, which compares the body, can't
    // be used; status and reason phrase have to do.
    const HttpAnswer not_an_id =
        node().call("HEAD", std::string(kPrivateFiles) + "/not-an-id", ticket);
    EXPECT_EQ(not_an_id.status, 404);
    EXPECT_NE(not_an_id.reason, "Tus Error");
    // The id is real, so only the unknown space name in the path can cause the 404.
    expect_storage_refusal(
        node().call("PATCH", "/v1/spaces/shared/files/" + id_of(location), ticket), 404,
        "Not found.");
    expect_storage_refusal(node().call("GET", location, ticket), 404, "Not found.");
    // A well-formed id that names nothing is the upload route's own 404.
    expect_tus_head_error(
        client.head(std::string(kPrivateFiles) + "/00000000-0000-4000-8000-000000000000"), 404,
        "Upload not found.");
}

// Writers of one upload take turns: a newer PATCH stops the one still receiving, which commits
// the part it has. Every committed piece lands where it was sent, the pieces tile the file without
// gaps or overlaps, and the record never runs ahead of the data file.
TEST_F(Uploads, ConcurrentAppendersCannotCorruptAnUpload) {
    // The upload takes twelve full chunks of 48 KiB, and more pieces whenever a displaced writer
    // commits just a part of its chunk.
    constexpr std::size_t kChunk = 48 * 1024;
    constexpr std::size_t kLength = 12 * kChunk;
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, kLength);
    const std::string id = id_of(location);

    struct Accepted {
        std::uint64_t offset;
        std::string bytes;
    };
    // Guards the ledger, which all writers append to. The flag and the counter are atomic and need
    // no lock.
    std::mutex ledger_lock;
    std::vector<Accepted> ledger;
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};

    auto writer = [&](unsigned seed) {
        TusClient mine = owner();
        // The bound ends the test even if the writers keep displacing one another without
        // progress.
        for (int attempt = 0; attempt < 60 && !done; ++attempt) {
            HttpAnswer head = mine.head(location);
            const std::uint64_t offset = std::stoull(head.header("upload-offset").value_or("0"));
            if (offset >= kLength) break;
            // The last chunk is cut to what is left. Attempts stay below 100, so seed * 100 +
            // attempt differs for every request: writer 1 uses 100 to 159, writer 2 uses 200 to
            // 259. Bytes stored from the wrong request can then be told apart.
            const std::string chunk = patterned_bytes(
                std::min<std::uint64_t>(kChunk, kLength - offset), seed * 100 + attempt);
            // Half the chunk, a pause, the rest: the other writers try their luck meanwhile.
            HttpAnswer answer =
                exchange_in_pieces(node().port(),
                                   {mine.patch_request(location, offset, chunk.size()) +
                                        chunk.substr(0, chunk.size() / 2),
                                    chunk.substr(chunk.size() / 2)},
                                   15ms);
            const std::uint64_t committed =
                std::stoull(answer.header("upload-offset").value_or("0"));
            // A 204 commits the whole chunk; a 400 with a higher offset commits its beginning. If
            // a chunk sent at 49152 is stopped at 73728, the ledger gets its first 24576 bytes.
            if (answer.status == 204 || (answer.status == 400 && committed > offset)) {
                std::lock_guard lock(ledger_lock);
                ledger.push_back({offset, chunk.substr(0, committed - offset)});
            } else if (answer.status != 409 && answer.status != 400) {
                ++unexpected;
            }
        }
    };
    // Checks the order of writes from outside while the writers run: the record may lag behind the
    // data file but must never claim bytes the file lacks.
    auto watcher = [&] {
        while (!done) {
            // The record is read first: the data file only grows, so it must hold at least as much.
            const auto offset =
                record_on_disk(node(), "private", id)["offset"].get<std::uint64_t>();
            if (std::filesystem::file_size(data_file(node(), "private", id)) < offset) ++unexpected;
            std::this_thread::sleep_for(2ms);
        }
    };

    std::thread watching(watcher);
    std::vector<std::thread> writers;
    for (unsigned seed = 1; seed <= 4; ++seed) writers.emplace_back(writer, seed);
    for (auto& thread : writers) thread.join();
    // Set only once the writers have finished, so the watcher covers the whole run and can then be
    // joined.
    done = true;
    watching.join();

    EXPECT_EQ(unexpected, 0);
    // Entries are in the order in which the writers took the lock, which need not be the order of
    // the bytes in the file.
    std::sort(ledger.begin(), ledger.end(),
              [](const Accepted& a, const Accepted& b) { return a.offset < b.offset; });
    std::string expected;
    for (const Accepted& piece : ledger) {
        // `expected` grows piece by piece, so its size is where the next piece must begin. A
        // larger offset means a gap, a smaller one an overlap.
        EXPECT_EQ(piece.offset, expected.size())
            << "committed pieces must follow each other exactly";
        expected += piece.bytes;
    }
    EXPECT_EQ(expected.size(), kLength);
    // The ledger knows what each client was told; comparing it with the file shows that the node
    // stored exactly that.
    EXPECT_EQ(read_file(data_file(node(), "private", id)), expected);
    const json::Json record = record_on_disk(node(), "private", id);
    EXPECT_EQ(record["offset"], kLength);
    EXPECT_EQ(record["complete"], true);
}

// A node that dies while a chunk arrives comes back with the last offset it vouched for, and the
// client finishes the upload from there.
TEST_F(Uploads, NodeKilledMidChunkResumesFromTheRecordedOffset) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 3 << 20);
    const std::string id = id_of(location);
    const std::string bytes = patterned_bytes(3 << 20, 7);
    // The first MiB is acknowledged in full, which makes it the offset the node has to come back
    // with.
    ASSERT_EQ(client.patch(location, 0, bytes.substr(0, 1 << 20)).status, 204);

    {
        RawConnection hanging(node().port());
        // Announces 2 MiB but sends only one, so the node is still waiting for the rest when it is
        // killed. The connection stays open until the end of the block, since closing it earlier
        // would end the chunk in an orderly way.
        ASSERT_TRUE(hanging.send_all(client.patch_request(location, 1 << 20, 2 << 20) +
                                     bytes.substr(1 << 20, 1 << 20)));
        // 3 << 19 is 1.5 MiB, half a MiB past the recorded offset. Waiting for it makes sure that
        // bytes of the unfinished chunk are on disk before the kill.
        ASSERT_TRUE(test::eventually([&] {
            return std::filesystem::file_size(data_file(node(), "private", id)) >= (3u << 19);
        }));
        // SIGKILL can't be caught, so the node has no chance to tidy up or to write a last record.
        kill(node().process().pid(), SIGKILL);
        node().stop();
    }
    node().start();

    HttpAnswer head = client.head(location);
    EXPECT_EQ(head.header("upload-offset"), std::to_string(1 << 20));
    // Only a lower bound is certain: bytes past the recorded offset may still be in the file, and
    // the resumed chunk overwrites them.
    EXPECT_GE(std::filesystem::file_size(data_file(node(), "private", id)), 1u << 20);
    HttpAnswer resumed = client.patch(location, 1 << 20, bytes.substr(1 << 20));
    EXPECT_EQ(resumed.status, 204) << resumed.raw;
    EXPECT_EQ(resumed.header("upload-offset"), std::to_string(3 << 20));
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print 3 MiB of data.
    EXPECT_TRUE(read_file(data_file(node(), "private", id)) == bytes);
}

// tus clients look for "Tus-Resumable" on every answer of an upload path, refusals included.
TEST_F(Uploads, RefusalsOnUploadPathsSpeakTus) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 3);
    TusClient stranger(node(), node().ticket_for(DevCoordinator::grant("stranger")));
    // The first three characters of each name are the expected status, which the loop below reads
    // back with stoi; a new entry must start the same way.
    const std::pair<std::string, HttpAnswer> refusals[] = {
        {"401", node().call("POST", kPrivateFiles, std::nullopt, {{"Tus-Resumable", "1.0.0"}})},
        {"401 on an item", node().call("HEAD", location, std::nullopt)},
        {"403", stranger.create(kPrivateFiles, 1)},
        {"403 on an item", stranger.patch(location, 0, "abc")},
        {"404 fall-through", node().call("GET", location, node().owner_ticket())},
        {"404 for a tail that is no id", client.head(std::string(kPrivateFiles) + "/not-an-id")},
        {"401 on the legacy path", node().call("POST", "/files", std::nullopt)},
    };
    for (const auto& [name, answer] : refusals) {
        SCOPED_TRACE(name);
        EXPECT_EQ(answer.status, std::stoi(name.substr(0, 3))) << answer.raw;
        EXPECT_EQ(answer.header("tus-resumable"), "1.0.0");
    }
    // The header belongs to upload paths alone. Neither a known route nor an unknown one outside
    // them may carry it.
    EXPECT_FALSE(node().call("GET", "/v1/status", std::nullopt).header("tus-resumable"));
    EXPECT_FALSE(node().call("GET", "/v1/nothing", node().owner_ticket()).header("tus-resumable"));
}

// Empty uploads charge their reservation nothing, so its sum is zero while they remain: a
// reservation holder terminating them must not take the node down.
TEST(UploadReservations, TerminatedEmptyUploadsLeaveTheNodeAnswering) {
    RunningNode node;
    VerifyResponse grant = DevCoordinator::grant("ana");
    grant.public_reservation = PublicReservation{"res-empty", 1000};
    TusClient ana(node, node.ticket_for(grant), {{"x-ostrel-public-reservation", "res-empty"}});
    // Two uploads are needed: after the first is removed, the reservation's sum is zero while an
    // upload still stands under it.
    const std::string first = ana.create_location(kPublicFiles, 0);
    const std::string second = ana.create_location(kPublicFiles, 0);
    // Asking for the status after each step shows whether the node is still up and answering.
    const auto status = [&] { return node.call("GET", "/v1/status", node.owner_ticket()).status; };
    ASSERT_EQ(status(), 200) << "the node counts both uploads";
    EXPECT_EQ(ana.remove(first).status, 204);
    EXPECT_EQ(status(), 200);
    EXPECT_EQ(ana.remove(second).status, 204);

    EXPECT_EQ(status(), 200);
    // Takes the full limit of 1000, which fits only if the terminated uploads left no charge
    // behind.
    EXPECT_EQ(ana.create(kPublicFiles, 1000).status, 201) << "the whole reservation is free again";
}

// The quota counts the declared lengths of the uploads already in the store, so this one needs a
// store of its own.
TEST(UploadQuota, StoreQuotaIsEnforcedAtCreation) {
    NodeOptions options;
    options.private_quota_bytes = 1000;
    RunningNode node(options);
    TusClient client(node, node.owner_ticket());
    expect_tus_error(client.create(kPrivateFiles, 1001), 413, "Allocated storage is full.");
    // The largest 64-bit length must be refused like any other that is over the quota.
    expect_tus_error(client.create(kPrivateFiles, ~0ull), 413, "Allocated storage is full.");
    // This fits only if the two refused creations were not counted. Then 600 + 401 = 1001 is too
    // much and 600 + 400 = 1000 is just right.
    EXPECT_EQ(client.create(kPrivateFiles, 600).status, 201);
    expect_tus_error(client.create(kPrivateFiles, 401), 413, "Allocated storage is full.");
    EXPECT_EQ(client.create(kPrivateFiles, 400).status, 201) << "exactly the quota is admitted";
    expect_tus_error(client.create(kPrivateFiles, 1), 413, "Allocated storage is full.");
}

TEST(UploadPolicy, PausedTransfersSpeakTusOnUploadPaths) {
    NodeOptions options;
    options.config_overrides = {{"wifiOnly", true}};  // loopback test machines have no Wi-Fi
    RunningNode node(options);
    // The caller is the owner and the length is small, so the pause is what stands in the way of
    // this creation.
    HttpAnswer paused = TusClient(node, node.owner_ticket()).create(kPrivateFiles, 5);
    EXPECT_EQ(paused.status, 503) << paused.raw;
    EXPECT_EQ(paused.header("tus-resumable"), "1.0.0");
    // The pause doesn't spread the tus header to routes outside the upload paths.
    EXPECT_FALSE(node.call("GET", "/v1/zuno/state", node.owner_ticket()).header("tus-resumable"));
}

TEST(UploadPolicy, UploadsSwitchedOffRefuseWritesButNotOffsets) {
    NodeOptions options;
    options.config_overrides = {{"allowUploads", false}};
    RunningNode node(options);
    TusClient client(node, node.owner_ticket());
    expect_storage_refusal(client.create(kPrivateFiles, 5), 403,
                           "This space is read-only for your account.");
    // The id names no upload, yet the answer is 403 and not 404: the gate decides before the
    // upload is looked up, even for the owner.
    expect_storage_refusal(
        client.patch(std::string(kPrivateFiles) + "/00000000-0000-4000-8000-000000000000", 0, "x"),
        403, "This space is read-only for your account.");
    expect_storage_refusal(
        client.remove(std::string(kPrivateFiles) + "/00000000-0000-4000-8000-000000000000"), 403,
        "This space is read-only for your account.");
    // HEAD has no such gate, so it reaches the lookup and gets the upload route's own 404.
    expect_tus_head_error(
        client.head(std::string(kPrivateFiles) + "/00000000-0000-4000-8000-000000000000"), 404,
        "Upload not found.");
}

}  // namespace
}  // namespace vesk::testing
