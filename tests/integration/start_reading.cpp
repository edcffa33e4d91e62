// A node that starts on a large store reads its figures in the background; what does not need
// them is answered meanwhile, even while a request that needs them waits.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/file_contents.hpp"
#include "support/http_exchange.hpp"
#include "support/node_fixture.hpp"
#include "support/numbered_ids.hpp"
#include "support/tus_client.hpp"
#include "support/upload_copies.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// Sends `request` from a thread and downloads `download` in a loop until it is answered; the
// number of downloads answered meanwhile, every one of which must succeed.
int downloads_answered_while(RunningNode& node, const std::string& request,
                             const std::string& download, const std::string& ticket,
                             int expected_status) {
    std::optional<HttpAnswer> sent;
    std::atomic<bool> answered{false};
    // Reading 5,000 files takes a sanitizer build on a busy machine longer than one request
    // usually waits for its answer.
    std::thread sender([&] {
        sent = exchange(node.port(), request, std::chrono::minutes(3));
        answered = true;
    });
    int answered_meanwhile = 0;
    int failed = 0;
    while (!answered) {
        const HttpAnswer downloaded = node.call("GET", download, ticket);
        if (downloaded.status != 200) ++failed;
        if (!answered) ++answered_meanwhile;
    }
    sender.join();
    EXPECT_TRUE(sent.has_value());
    if (sent) {
        EXPECT_EQ(sent->status, expected_status) << sent->raw;
    }
    EXPECT_EQ(failed, 0);
    return answered_meanwhile;
}

// A node with one upload of the owner's made through it; a test copies files in behind its back
// while it is stopped, many enough that a start's read of them takes a while.
class StartReading : public ::testing::Test {
  protected:
    static constexpr int kCopies = 5'000;
    RunningNode node;
    const std::string owner = node.owner_ticket();
    TusClient tus{node, owner};
};

// An upload creation after a start waits for the start's read of the store, which it needs for
// the quota; it must wait without holding back the downloads that arrive meanwhile.
TEST_F(StartReading, DownloadsAreAnsweredWhileAnUploadCreationWaitsForTheStartsRead) {
    const std::string id = id_of(tus.upload(kPrivateFiles, patterned_bytes(100)));
    node.stop();
    // Records the index saved at the stop does not know of: the start reads every one of them.
    copy_upload(node.home().data_dir() / "private", id, kCopies, "3d4e5f6a-7b8c-4d9e-8f0a-");
    node.start();

    const int answered_meanwhile =
        downloads_answered_while(node,
                                 build_request("POST", kPrivateFiles,
                                               {{"Authorization", "Bearer " + owner},
                                                {"Tus-Resumable", "1.0.0"},
                                                {"Upload-Length", "5"}}),
                                 "/v1/spaces/private/content/" + id, owner, 201);
    // Reading 5,000 records takes far longer than a few downloads; one that waited behind the
    // creation would be answered only after it.
    EXPECT_GE(answered_meanwhile, 3) << "downloads waited for the creation's read of the store";
}

// A post deletion asks whether other posts still carry the uploads of the post, which the first
// time after a start means reading every post; downloads must not wait for that read.
TEST_F(StartReading, DownloadsAreAnsweredWhileAPostDeletionWaitsForTheCountOfAttachments) {
    const std::string picture = id_of(tus.upload(kPrivateFiles, patterned_bytes(100)));
    const std::string post_id = "6b7c8d9e-0f1a-4b2c-8d3e-4f5a6b7c8d9e";
    const json::Json post = {{"attachments", json::Json::array({{{"id", picture},
                                                                 {"kind", "image"},
                                                                 {"mimeType", "image/png"},
                                                                 {"name", "photo.png"},
                                                                 {"size", 100}}})},
                             {"body", "a picture"},
                             {"id", post_id}};
    const HttpAnswer posted =
        node.call("POST", "/v1/spaces/private/zuno/posts", owner, {}, post.dump());
    ASSERT_EQ(posted.status, 201) << posted.raw;
    node.stop();
    const fs::path posts = node.home().data_dir() / "private" / "zuno-posts";
    const std::string text = read_file(posts / (post_id + ".post.json"));
    for (int n = 0; n < kCopies; ++n) {
        const std::string copy = numbered_id("5c6d7e8f-9a0b-4c1d-8e2f-", n);
        std::string copied = text;
        copied.replace(copied.find(post_id), post_id.size(), copy);
        write_file(posts / (copy + ".post.json"), copied);
    }
    node.start();
    // The store's figures are read by now: what the deletion still reads is the posts.
    ASSERT_EQ(node.call("GET", "/v1/status", owner).status, 200);

    const int answered_meanwhile =
        downloads_answered_while(node,
                                 build_request("DELETE", "/v1/spaces/private/zuno/posts/" + post_id,
                                               {{"Authorization", "Bearer " + owner}}),
                                 "/v1/spaces/private/content/" + picture, owner, 200);
    EXPECT_GE(answered_meanwhile, 3) << "downloads waited for the deletion's read of the posts";
}

}  // namespace
}  // namespace vesk::testing
