// Real clients on the feed and the messenger: tus-js-client uploads attachments under a public
// reservation, curl creates, pages, filters and deletes posts and envelopes, and Node's crypto
// checks the state hash the node reports.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/real_clients.hpp"
#include "platform/json.hpp"
#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// One curl exchange as the tests see it; `body` is what curl printed without the status line that
// `curl` has it append.
struct CurlAnswer {
    int status = 0;
    std::string body;
};

class RealClients : public ::testing::Test {
  protected:
    // Stops each test early, with a hint on how to install the packages, when the upload script
    // could not load its client library.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(fs::path(E2E_DIRECTORY) / "node_modules" / "tus-js-client"))
            << "run scripts/install-deps to install the packages of tests/e2e";
    }

    std::string origin() { return "http://127.0.0.1:" + std::to_string(node.port()); }

    // Asks for a grant on behalf of `username` and has the node fixture turn it into a ticket.
    // With a reservation the grant also covers 1 << 20 bytes (1,048,576) of public storage under
    // that name. Without one it is left as the coordinator fixture makes it, which is enough for
    // the readers below.
    std::string ticket(const std::string& username, const std::optional<std::string>& reservation) {
        VerifyResponse grant = DevCoordinator::grant(username);
        if (reservation) grant.public_reservation = PublicReservation{*reservation, 1 << 20};
        return node.ticket_for(grant);
    }

    // Builds the argument list piece by piece, runs curl to its end and splits its output into
    // body and status. An HTTP error such as 404 still counts as a finished run and comes back as
    // a status. An exception means that curl itself failed, for instance because it could not
    // connect.
    CurlAnswer curl(const std::string& method, const std::string& path, const std::string& ticket,
                    const std::optional<std::string>& reservation = std::nullopt,
                    const std::optional<std::string>& body = std::nullopt) {
        // The write-out text goes to standard output after the body and starts with its own
        // newline, so the status stands alone on the last line even when the body does not end in
        // one.
        std::vector<std::string> arguments = {"--silent",    "--show-error",
                                              "--header",    "Authorization: Bearer " + ticket,
                                              "--write-out", "\n%{http_code}"};
        // A HEAD request must not wait for a body, which only --head tells curl.
        if (method == "HEAD")
            arguments.push_back("--head");
        else
            arguments.insert(arguments.end(), {"--request", method});
        // The ticket already carries the grant, but the reservation in use has to be named on the
        // request itself as well.
        if (reservation)
            arguments.insert(arguments.end(),
                             {"--header", "x-ostrel-public-reservation: " + *reservation});
        if (body)
            arguments.insert(arguments.end(), {"--header", "Content-Type: application/json",
                                               "--data-binary", *body});
        arguments.push_back(origin() + path);
        Finished finished = run(CURL_EXECUTABLE, arguments, node.home());
        if (finished.exit_code != 0) throw std::runtime_error("curl failed: " + finished.err);
        // Searching from the end keeps newlines inside the body intact: "a\nb\n201" splits at the
        // second newline into the body "a\nb" and the status 201. An empty body leaves "\n204",
        // where the newline is at 0 and the body comes out empty.
        const std::size_t last_line = finished.out.rfind('\n');
        return {std::stoi(finished.out.substr(last_line + 1)), finished.out.substr(0, last_line)};
    }

    // Uploads `bytes` with tus-js-client under the reservation; returns the upload id.
    std::string upload(const std::string& ticket, const std::string& reservation,
                       const std::string& bytes) {
        // The same file name serves every upload of a test. Truncating it keeps a shorter
        // attachment from ending in bytes of a longer one, and since `run` waits for the client,
        // no earlier upload is still reading it.
        const fs::path file = node.home().root() / "attachment.bin";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        // The "4" is the chunk size, so even these tiny attachments travel in several requests:
        // ten bytes go as 4, 4 and 2.
        Finished client = run(NODE_EXECUTABLE,
                              {e2e_script("tus_upload.mjs"), "whole", origin() + kPublicFiles,
                               ticket, file.string(), "4", reservation},
                              node.home());
        if (client.exit_code != 0) throw std::runtime_error("tus upload failed: " + client.err);
        return id_of(json::Json::parse(client.out)["uploadUrl"].get<std::string>());
    }

    // Hands the pairs as one JSON argument to a Node.js script and returns the first line it
    // prints. The expected hash thus comes from an implementation independent of the node's own
    // code.
    std::string state_hash_computed_by_node_js(const json::Json& pairs) {
        Finished hasher =
            run(NODE_EXECUTABLE, {e2e_script("state_hash.mjs"), pairs.dump()}, node.home());
        if (hasher.exit_code != 0) throw std::runtime_error("state_hash.mjs: " + hasher.err);
        return hasher.out.substr(0, hasher.out.find('\n'));
    }

    // A fresh node for each test, so counts and hashes start from an empty feed.
    RunningNode node;
};

constexpr const char* kPosts = "/v1/spaces/public/zuno/posts";
constexpr const char* kEnvelopes = "/v1/spaces/public/mivo/envelopes";

// One post with two attachments and twenty older text posts make 21 in all. That is one more than
// a default page holds, so paging, the author filter, the state hash and the removal of
// attachments can be checked on the same data.
TEST_F(RealClients, PostsWithAttachmentsPageFilterHashAndDelete) {
    const std::string ana = ticket("ana", "res-ana");
    const std::string photo = upload(ana, "res-ana", "ten bytes!");
    const std::string clip = upload(ana, "res-ana", "eleven byte");
    // The sizes must agree with the uploaded texts: "ten bytes!" is 10 bytes and "eleven byte" is
    // 11.
    const json::Json attachments = {{{"id", photo},
                                     {"kind", "image"},
                                     {"mimeType", "image/png"},
                                     {"name", "p.png"},
                                     {"size", 10}},
                                    {{"id", clip},
                                     {"kind", "audio"},
                                     {"mimeType", "audio/ogg"},
                                     {"name", "c.ogg"},
                                     {"size", 11}}};
    // No "createdAt" is sent here, so the node supplies the time. The posts that follow carry
    // times from September 2020, which makes this one the newest and puts it first in the feed.
    CurlAnswer with_attachments =
        curl("POST", kPosts, ana, "res-ana",
             json::Json{{"attachments", attachments}, {"body", "look"}}.dump());
    ASSERT_EQ(with_attachments.status, 201) << with_attachments.body;
    const json::Json post = json::Json::parse(with_attachments.body)["post"];

    // The array has to be explicit: in plain braces a pair that begins with a string would be read
    // as an object member, and the later `push_back` calls would then add members too.
    json::Json pairs = json::Json::array({{post["id"], post["createdAt"]}});
    // Even numbers post as "Bo" and odd ones as "bo", ten each, so a filter that respects case
    // would find at most half of them.
    for (int n = 0; n < 20; ++n) {
        const std::string author = n % 2 == 0 ? "Bo" : "bo";
        const json::Json text = {{"attachments", json::Json::array()},
                                 {"body", "post " + std::to_string(n)},
                                 {"createdAt", 1'600'000'000'000 + n}};
        CurlAnswer created =
            curl("POST", kPosts, ticket(author, "res-" + author), "res-" + author, text.dump());
        ASSERT_EQ(created.status, 201) << created.body;
        const json::Json stored = json::Json::parse(created.body)["post"];
        // The pair is taken from the node's answer and not from the request, because the id is
        // known only from there.
        pairs.push_back({stored["id"], stored["createdAt"]});
    }

    const std::string reader = ticket("zed", std::nullopt);
    // The first page has 20 of the 21 posts and the cursor "20"; asking from there gives the one
    // left over and a null cursor, which marks the end.
    const json::Json first = json::Json::parse(curl("GET", kPosts, reader).body);
    ASSERT_EQ(first["posts"].size(), 20u);
    EXPECT_EQ(first["posts"][0], post);
    EXPECT_EQ(first["nextCursor"], "20");
    const json::Json second =
        json::Json::parse(curl("GET", std::string(kPosts) + "?cursor=20", reader).body);
    ASSERT_EQ(second["posts"].size(), 1u);
    EXPECT_TRUE(second["nextCursor"].is_null());

    // The limit of 50 matters: with the default page of 20, a filter that let Ana's post through
    // would still return 20 posts and go unnoticed.
    const json::Json by_bo =
        json::Json::parse(curl("GET", std::string(kPosts) + "?author=BO&limit=50", reader).body);
    EXPECT_EQ(by_bo["posts"].size(), 20u);
    // The query decodes to "Bö". Ignoring case must not go as far as ignoring accents, so this
    // author matches nobody.
    const json::Json by_bo_with_accent =
        json::Json::parse(curl("GET", std::string(kPosts) + "?author=B%C3%B6", reader).body);
    EXPECT_TRUE(by_bo_with_accent["posts"].empty());

    const json::Json state = json::Json::parse(curl("GET", "/v1/zuno/state", reader).body);
    EXPECT_EQ(state["spaces"]["public"]["postCount"], 21);
    EXPECT_EQ(state["spaces"]["public"]["stateHash"], state_hash_computed_by_node_js(pairs));
    // Nothing was posted to the private space, so its hash must be that of an empty list.
    EXPECT_EQ(state["spaces"]["private"]["stateHash"],
              state_hash_computed_by_node_js(json::Json::array()));

    // Seeing the file before the deletion proves that the 404 afterwards comes from deleting the
    // post.
    EXPECT_EQ(curl("HEAD", std::string(kPublicFiles) + "/" + photo, reader).status, 200);
    CurlAnswer deleted =
        curl("DELETE", std::string(kPosts) + "/" + post["id"].get<std::string>(), ana);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    for (const std::string& id : {photo, clip})
        EXPECT_EQ(curl("HEAD", std::string(kPublicFiles) + "/" + id, reader).status, 404);
}

// Follows an envelope from sending to deletion, as seen by the sender, the recipient and a third
// user.
TEST_F(RealClients, AnEnvelopeFromAnaToBo) {
    const std::string ana = ticket("ana", "res-ana");
    const std::string file = upload(ana, "res-ana", "for bo only");
    // The sender chooses the envelope's id, so posting the same text again repeats the id and must
    // give 409.
    const std::string id = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
    const json::Json envelope = {
        {"attachments",
         {{{"id", file}, {"mimeType", "text/plain"}, {"name", "bo.txt"}, {"size", 11}}}},
        {"body", "hi bo"},
        {"id", id},
        {"recipient", "bo"},
        {"sender", "ana"}};
    CurlAnswer created = curl("POST", kEnvelopes, ana, "res-ana", envelope.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(curl("POST", kEnvelopes, ana, "res-ana", envelope.dump()).status, 409);
    // The long envelope gets an id of its own; with the old one a 409 for the duplicate could take
    // the place of the 400 for its body.
    json::Json long_one = envelope;
    long_one["id"] = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f71";
    long_one["body"] = std::string(16001, 'x');
    CurlAnswer refused = curl("POST", kEnvelopes, ana, "res-ana", long_one.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"Message envelope is invalid."})");

    const std::string bo = ticket("bo", std::nullopt);
    const std::string path = std::string(kEnvelopes) + "/" + id;
    CurlAnswer fetched = curl("GET", path, bo);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(json::Json::parse(fetched.body)["envelope"]["sender"], "ana");
    // A user who is neither sender nor recipient is told that the message does not exist, so the
    // answer does not reveal that the id is in use.
    CurlAnswer stranger = curl("GET", path, ticket("cy", std::nullopt));
    EXPECT_EQ(stranger.status, 404);
    EXPECT_EQ(stranger.body, R"({"error":"Message not found."})");

    // The recipient's deletion works for both sides: the attachment Ana uploaded is gone, and she
    // can no longer fetch the envelope either.
    EXPECT_EQ(curl("DELETE", path, bo).status, 200);
    EXPECT_EQ(curl("HEAD", std::string(kPublicFiles) + "/" + file, ana).status, 404);
    EXPECT_EQ(curl("GET", path, ana).status, 404);
}

}  // namespace
}  // namespace vesk::testing
