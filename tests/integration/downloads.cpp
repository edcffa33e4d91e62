// Downloads of completed uploads through the real binary: ranges, entity tags, names, media
// types, HEAD and the gates in front of them.

#include <gtest/gtest.h>

#include "support/node_fixture.hpp"
#include "support/shared_node.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

// Starts a shared node, uploads one ten-byte file before the first test and reads it back in many
// forms, so its id is state the tests share and none of them may delete or change that upload.
// Tests that need other bytes or metadata upload their own file, and the download switch is tested
// on a node of its own because it needs another configuration. Requests go through get(), which
// carries the owner's ticket, or straight through the node when the caller's identity is what is
// being tested.
const std::string kCacheControl = "private, max-age=31536000, immutable";

// The address that names its store. The shorter /v1/files/ reads the private store, so a public
// upload is fetched through this one.
std::string content_path(const std::string& store, const std::string& id) {
    return "/v1/spaces/" + store + "/content/" + id;
}

class Downloads : public SharedNodeTest {
  protected:
    // Runs once, before the first test of the suite. The node has to be up before the upload. Each
    // byte of the file is the digit of its own offset, so a body shows which range was sent: "789"
    // can only be bytes 7 to 9.
    static void SetUpTestSuite() {
        start_shared_node();
        ten_bytes_id_ = id_of(
            owner().upload(kPrivateFiles, "0123456789", metadata_pair("filename", "digits.txt")));
    }

    // Asks as the owner, so a refusal seen through here comes from the request and not from the
    // caller's rights. The method is a parameter so that HEAD takes the same way as GET.
    HttpAnswer get(const std::string& path, HeaderPairs headers = {},
                   const std::string& method = "GET") {
        return node().call(method, path, node().owner_ticket(), std::move(headers));
    }
    // The download headers of an answer, without the server's trailing ones.
    static HeaderPairs download_headers(const HttpAnswer& answer) {
        // The order is kept and everything not named here passes through, so a comparison with an
        // expected list also fails on an additional or misplaced header.
        HeaderPairs headers;
        for (const auto& header : answer.header_list) {
            if (header.first.starts_with("Access-Control-") || header.first == "Connection")
                continue;
            headers.push_back(header);
        }
        return headers;
    }
    // Static because the suite's setup is static and GoogleTest builds a new fixture object for
    // each test.
    static std::string ten_bytes_id_;
};

std::string Downloads::ten_bytes_id_;

TEST_F(Downloads, WholeFileWithHeadersInOrder) {
    HttpAnswer answer = get("/v1/files/" + ten_bytes_id_);
    ASSERT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.reason, "OK");
    EXPECT_EQ(answer.body, "0123456789");
    // Compared as a list, so order counts. The entity tag is the upload id, a hyphen and the
    // length in bytes, all inside the quotes.
    const HeaderPairs expected = {
        {"ETag", "\"" + ten_bytes_id_ + "-10\""},
        {"Cache-Control", kCacheControl},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "application/octet-stream"},
        {"Content-Length", "10"},
        {"Content-Disposition", "inline; filename=\"digits.txt\""},
    };
    EXPECT_EQ(download_headers(answer), expected);
    // download_headers() drops this header, so its place at the very end is checked on the full
    // list.
    EXPECT_EQ(answer.header_list.back().first, "Connection");
    // A script from another origin can read Content-Range only when this header names it. A
    // missing header becomes an empty string here and fails the check.
    EXPECT_EQ(answer.header("access-control-expose-headers").value_or("").find("Content-Range") !=
                  std::string::npos,
              true);
    // The private store is reachable by its long path, too.
    EXPECT_EQ(get(content_path("private", ten_bytes_id_)).body, "0123456789");
}

// A range that can be used gives 206 and is cut to the file: "-3" starts at 10 - 3 = 7, "-30" is
// longer than the file and starts at 0, and "2-100" ends at 9. A range that is malformed,
// reversed, multiple or in another unit is ignored and the whole file is sent with 200. The
// twenty-digit start does not fit into 64 bits and counts as malformed, not as a start past the
// end.
TEST_F(Downloads, RangeForms) {
    struct Case {
        std::string range;
        std::optional<std::string> content_range;  // absent: the whole file with 200
        std::string body;
    };
    const Case cases[] = {
        {"bytes=0-0", "bytes 0-0/10", "0"},
        {"bytes=-3", "bytes 7-9/10", "789"},
        {"bytes=-30", "bytes 0-9/10", "0123456789"},
        {"bytes=9-", "bytes 9-9/10", "9"},
        {"bytes=3-", "bytes 3-9/10", "3456789"},
        {"bytes=2-100", "bytes 2-9/10", "23456789"},
        {"bytes=+2-+4", "bytes 2-4/10", "234"},
        {"bytes=4-4", "bytes 4-4/10", "4"},
        {"bytes=5-2", std::nullopt, "0123456789"},
        {"bytes=0-1,4-5", std::nullopt, "0123456789"},
        {"bytes=-0", std::nullopt, "0123456789"},
        {"bytes=-", std::nullopt, "0123456789"},
        {"bytes=5", std::nullopt, "0123456789"},
        {"bytes=a-3", std::nullopt, "0123456789"},
        {"bytes=-+", std::nullopt, "0123456789"},
        {"bytes=99999999999999999999-", std::nullopt, "0123456789"},
        {"items=0-1", std::nullopt, "0123456789"},
        {"Bytes=0-1", std::nullopt, "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        HttpAnswer answer = get("/v1/files/" + ten_bytes_id_, {{"Range", c.range}});
        EXPECT_EQ(answer.status, c.content_range ? 206 : 200);
        EXPECT_EQ(answer.reason, c.content_range ? "Partial Content" : "OK");
        // Both sides are optional, so for a whole file this also demands that the header is
        // absent.
        EXPECT_EQ(answer.header("content-range"), c.content_range);
        // The length of the part, not of the file: 3 for "bytes=-3".
        EXPECT_EQ(answer.header("content-length"), std::to_string(c.body.size()));
        EXPECT_EQ(answer.body, c.body);
        // The six headers of a whole answer come first, at 0 to 5, which puts this one at 6.
        if (c.content_range) {
            EXPECT_EQ(answer.header_list.at(6).first, "Content-Range");
        }
    }
}

// A client resuming a download it already has whole (curl -C -, wget -c) learns so from a 416.
TEST_F(Downloads, ARangeStartingPastTheEndIsNotSatisfiable) {
    // The last byte is at 9, so 10 is the first start that cannot be met. The start is judged
    // before the order of the two ends: "20-5" is answered 416, while the equally reversed "5-2"
    // starts inside the file and is ignored.
    for (const std::string range : {"bytes=10-", "bytes=20-", "bytes=10-15", "bytes=20-5"}) {
        SCOPED_TRACE(range);
        HttpAnswer answer = get("/v1/files/" + ten_bytes_id_, {{"Range", range}});
        EXPECT_EQ(answer.status, 416);
        EXPECT_EQ(answer.reason, "Range Not Satisfiable");
        // No range follows the unit, only the size, which a client can compare with what it
        // already holds.
        EXPECT_EQ(answer.header("content-range"), "bytes */10");
        EXPECT_EQ(answer.body, R"({"error":"Requested range is not satisfiable."})");
    }
    // The tag still decides first.
    EXPECT_EQ(get("/v1/files/" + ten_bytes_id_,
                  {{"Range", "bytes=10-"}, {"If-None-Match", "\"" + ten_bytes_id_ + "-10\""}})
                  .status,
              304);
}

// Offset 0 already lies past the end of a file of 0 bytes, yet this is answered 200 and not 416.
// The empty file is an exception to the rule tested above.
TEST_F(Downloads, EmptyFileIsAlwaysWhole) {
    const std::string id = id_of(owner().upload(kPrivateFiles, ""));
    HttpAnswer answer = get("/v1/files/" + id, {{"Range", "bytes=0-0"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-length"), "0");
    EXPECT_FALSE(answer.header("content-range"));
    EXPECT_EQ(answer.header("etag"), "\"" + id + "-0\"");
    EXPECT_EQ(answer.body, "");
}

TEST_F(Downloads, IfNoneMatchOnlyForTheExactTag) {
    const std::string tag = "\"" + ten_bytes_id_ + "-10\"";
    // A matching tag wins over the range sent with it: the answer is 304 and not 206.
    HttpAnswer unchanged =
        get("/v1/files/" + ten_bytes_id_, {{"If-None-Match", tag}, {"Range", "bytes=0-1"}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.reason, "Not Modified");
    EXPECT_EQ(
        download_headers(unchanged),
        (HeaderPairs{{"ETag", tag}, {"Cache-Control", kCacheControl}, {"Content-Length", "0"}}));
    EXPECT_EQ(unchanged.body, "");

    // The header is compared as one exact string. A weak tag, a tag without quotes, the star and a
    // list holding the right tag twice all count as different, which costs a full download but
    // never a wrong 304. The last one has the right id with the wrong length. The star is made a
    // std::string because a braced list in a loop needs elements of one type.
    for (const std::string& other : {"W/" + tag, ten_bytes_id_ + "-10", std::string("*"),
                                     tag + ", " + tag, "\"" + ten_bytes_id_ + "-11\""}) {
        SCOPED_TRACE(other);
        HttpAnswer answer = get("/v1/files/" + ten_bytes_id_, {{"If-None-Match", other}});
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "0123456789");
    }
}

// Spaces, quotes, slashes and bytes outside ASCII are dropped from the name, which is sent between
// quotes in a header. When nothing is left, or the name cannot be decoded, the upload id with
// ".bin" takes its place. Bytes that are not UTF-8 discard the whole name, so the sixth case does
// not end up as ".png".
TEST_F(Downloads, FileNamesKeepOnlySafeCharacters) {
    struct Case {
        std::string metadata;
        std::string expected;  // "{id}" stands for the upload id
    };
    // Longer than the 180 characters that are kept, so the expected name is cut and not replaced.
    const std::string long_name(200, 'n');
    const Case cases[] = {
        {metadata_pair("filename", "my \"holiday\"/photo\\1.JPG"), "myholidayphoto1.JPG"},
        {metadata_pair("filename", " \"/\\ "), "{id}.bin"},
        {metadata_pair("filename", "caf\xc3\xa9.png"), "caf.png"},
        {"filename " + std::string("/w=="), "{id}.bin"},          // not canonical base64
        {"filename " + std::string("/w==="), "{id}.bin"},         // not base64 at all
        {metadata_pair("filename", "\xff\xfe.png"), "{id}.bin"},  // not UTF-8
        {metadata_pair("filename", long_name), std::string(180, 'n')},
        {"  " + metadata_pair("filename", "spaced.gif") + "  ", "spaced.gif"},
        {metadata_pair("filetype", "image/png") + "," + metadata_pair("filename", "second.png"),
         "second.png"},
        {metadata_pair("filenames", "wrong.png"), "{id}.bin"},
        {"", "{id}.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        const std::string id = id_of(owner().upload(
            kPrivateFiles, "x", c.metadata.empty() ? std::nullopt : std::optional(c.metadata)));
        std::string expected = c.expected;
        // The id exists only after the upload, so the placeholder is filled in here.
        if (expected == "{id}.bin") expected = id + ".bin";
        HttpAnswer answer = get("/v1/files/" + id, {}, "HEAD");
        EXPECT_EQ(answer.header("content-disposition"), "inline; filename=\"" + expected + "\"");
    }
}

// A declared image, video or audio type wins over the extension and is lowercased. Others, such as
// text/html, are passed over and the extension decides, then application/octet-stream. The file is
// sent inline, so a text/html let through would be shown by a browser as a page. The limit is 120
// characters: "audio/" and 114 more fit, 115 more do not. A name without a dot is taken as its own
// extension, hence "m4a".
TEST_F(Downloads, MediaTypesFromMetadataOrExtension) {
    struct Case {
        std::string metadata;
        std::string type;
    };
    const Case cases[] = {
        {metadata_pair("filetype", "IMAGE/PNG"), "image/png"},
        {metadata_pair("filetype", "video/mp4") + "," + metadata_pair("filename", "a.mp3"),
         "video/mp4"},
        {metadata_pair("filetype", "text/html") + "," + metadata_pair("filename", "a.mp3"),
         "audio/mpeg"},
        {metadata_pair("filetype", "application/pdf") + "," + metadata_pair("filename", "a.webm"),
         "video/webm"},
        {metadata_pair("filetype", "audio/") + "," + metadata_pair("filename", "a.ogg"), "audio/"},
        {metadata_pair("filetype", "image/p g") + "," + metadata_pair("filename", "a.gif"),
         "image/gif"},
        {metadata_pair("filetype", "audio/" + std::string(114, 'x')),
         "audio/" + std::string(114, 'x')},
        {metadata_pair("filetype", "audio/" + std::string(115, 'x')) + "," +
             metadata_pair("filename", "a.flac"),
         "audio/flac"},
        {metadata_pair("filename", "Photo.JPG"), "image/jpeg"},
        {metadata_pair("filename", "clip.MoV"), "video/quicktime"},
        {metadata_pair("filename", "voice.opus"), "audio/opus"},
        {metadata_pair("filename", "m4a"), "audio/mp4"},
        {metadata_pair("filename", "archive.tar.gz"), "application/octet-stream"},
        {metadata_pair("filename", "trailing."), "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        const std::string id = id_of(owner().upload(
            kPrivateFiles, "x", c.metadata.empty() ? std::nullopt : std::optional(c.metadata)));
        EXPECT_EQ(get("/v1/files/" + id, {}, "HEAD").header("content-type"), c.type);
    }
}

TEST_F(Downloads, HeadSendsTheSameHeadersWithoutBody) {
    for (const std::string range : {"", "bytes=2-5"}) {
        SCOPED_TRACE(range);
        HeaderPairs headers;
        // The empty entry stands for a request without the header, not for an empty header.
        if (!range.empty()) headers.emplace_back("Range", range);
        HttpAnswer full = get("/v1/files/" + ten_bytes_id_, headers);
        HttpAnswer head = get("/v1/files/" + ten_bytes_id_, headers, "HEAD");
        EXPECT_EQ(head.status, full.status);
        // The full lists are compared, so no header may differ between two requests for the same
        // file.
        EXPECT_EQ(head.header_list, full.header_list);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.header("content-length"), std::to_string(full.body.size()));
    }
}

// An unfinished upload, an id from the other store, an unknown id and a malformed one get the same
// answer, so a caller cannot tell which it was.
TEST_F(Downloads, OnlyCompletedUploadsOfTheAddressedStore) {
    TusClient client = owner();
    const std::string partial = client.create_location(kPrivateFiles, 10);
    // Five of the ten announced bytes, so the upload exists but is not complete.
    ASSERT_EQ(client.patch(partial, 0, "01234").status, 204);
    const std::string not_found = R"({"error":"File not found."})";
    const std::vector<std::string> paths = {"/v1/files/" + id_of(partial),
                                            content_path("public", ten_bytes_id_),
                                            "/v1/files/00000000-0000-4000-8000-000000000000",
                                            "/v1/files/not-an-id", content_path("private", "zz")};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        HttpAnswer answer = get(path);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.reason, "Not Found");
        EXPECT_EQ(answer.body, not_found);
    }
    // A lost data file makes a completed upload unavailable, too.
    const std::string lost = id_of(client.upload(kPrivateFiles, "gone"));
    // Taken away behind the node's back. The file was uploaded just for this, so the shared one
    // stays intact.
    std::filesystem::remove(data_file(node(), "private", lost));
    EXPECT_EQ(get("/v1/files/" + lost).body, not_found);
}

TEST_F(Downloads, AnyVerifiedCallerReadsButNobodyWritesThere) {
    // Alice's upload to the public store goes with a reservation of 1 MiB, whose id is both in her
    // ticket and in the header her client sends. The stranger has neither and still reads.
    VerifyResponse reservation = DevCoordinator::grant("alice");
    reservation.public_reservation = PublicReservation{"res-dl", 1 << 20};
    TusClient alice(node(), node().ticket_for(reservation),
                    {{"x-ostrel-public-reservation", "res-dl"}});
    const std::string id = id_of(alice.upload(kPublicFiles, "public bytes"));
    const std::string stranger = node().ticket_for(DevCoordinator::grant("stranger"));
    EXPECT_EQ(node().call("GET", content_path("public", id), stranger).body, "public bytes");
    for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        HttpAnswer refused = node().call(method, content_path("public", id), stranger);
        EXPECT_EQ(refused.status, 405);
        EXPECT_EQ(refused.body, R"({"error":"Method not allowed."})");
        EXPECT_EQ(node().call(method, "/v1/files/" + ten_bytes_id_, node().owner_ticket()).status,
                  405);
    }
    // The refused DELETE and the other refused methods have left the file as it was.
    EXPECT_EQ(node().call("GET", content_path("public", id), stranger).body, "public bytes");
    // The ticket may also travel in the query. Without one in either place the answer is 401.
    EXPECT_EQ(
        node()
            .call("GET", content_path("public", id) + "?access_token=" + stranger, std::nullopt)
            .body,
        "public bytes");
    EXPECT_EQ(node().call("GET", content_path("public", id), std::nullopt).status, 401);
}

TEST_F(Downloads, StorageMoveGrantsReadOnlyFromTheirSourceNode) {
    // A ticket for a storage move in which only the source node varies. Its id has to be the one
    // in the request header, or the test would not show that the source decides.
    auto mover = [&](const std::string& source) {
        VerifyResponse grant = DevCoordinator::grant("mover");
        grant.storage_move = StorageMoveGrant{.cleanup = false,
                                              .id = "move-1",
                                              .source_node_id = source,
                                              .target_node_id = "target-node"};
        return node().ticket_for(grant);
    };
    HttpAnswer elsewhere =
        node().call("GET", "/v1/files/" + ten_bytes_id_, mover("some-other-node"),
                    {{"x-ostrel-storage-move", "move-1"}});
    EXPECT_EQ(elsewhere.status, 403);
    EXPECT_EQ(elsewhere.body, R"({"error":"This space is read-only for your account."})");
    // The source check comes before the id check.
    EXPECT_EQ(node()
                  .call("GET", "/v1/files/not-an-id", mover("some-other-node"),
                        {{"x-ostrel-storage-move", "move-1"}})
                  .status,
              403);
    HttpAnswer here = node().call("GET", "/v1/files/" + ten_bytes_id_, mover(node().node_id()),
                                  {{"x-ostrel-storage-move", "move-1"}});
    EXPECT_EQ(here.status, 200);
    EXPECT_EQ(here.body, "0123456789");
}

TEST_F(Downloads, LargeFileWholeAndByRange) {
    // 5 MiB. The range below starts six bytes before the 1 MiB mark and ends on the last byte
    // before 3 MiB, so it is 2,097,158 bytes long and crosses block boundaries.
    const std::string bytes = patterned_bytes(5 << 20, 3);
    const std::string id =
        id_of(owner().upload(kPrivateFiles, bytes, metadata_pair("filename", "big.bin")));
    HttpAnswer whole = get("/v1/files/" + id);
    EXPECT_EQ(whole.header("content-length"), std::to_string(bytes.size()));
    // Not EXPECT_EQ, which would print megabytes when it fails.
    EXPECT_TRUE(whole.body == bytes);
    HttpAnswer middle = get("/v1/files/" + id, {{"Range", "bytes=1048570-3145727"}});
    EXPECT_EQ(middle.status, 206);
    EXPECT_TRUE(middle.body == bytes.substr(1048570, 3145727 - 1048570 + 1));
}

TEST(DownloadPolicy, DownloadsSwitchedOffAnswerNotFound) {
    NodeOptions options;
    options.config_overrides = {{"allowDownloads", false}};
    RunningNode node(options);
    const std::string id =
        id_of(TusClient(node, node.owner_ticket()).upload(kPrivateFiles, "kept"));
    // The upload was taken, since only downloads are off. The answer is the one for a missing
    // file, so it does not tell that the file is there.
    HttpAnswer answer = node.call("GET", "/v1/files/" + id, node.owner_ticket());
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"error":"File not found."})");
}

}  // namespace
}  // namespace vesk::testing
