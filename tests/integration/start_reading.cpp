// A node that starts on a large store reads its figures in the background; what does not need
// them is answered meanwhile, even while a request that needs them waits.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_exchange.hpp"
#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"
#include "support/upload_copies.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// An upload creation after a start waits for the start's read of the store, which it needs for
// the quota; it must wait without holding back the downloads that arrive meanwhile.
TEST(StartReading, DownloadsAreAnsweredWhileAnUploadCreationWaitsForTheStartsRead) {
    constexpr int kCopies = 5'000;
    RunningNode node;
    const std::string owner = node.owner_ticket();
    TusClient tus(node, owner);
    const std::string id = id_of(tus.upload(kPrivateFiles, patterned_bytes(100)));
    const std::string download = "/v1/spaces/private/content/" + id;
    node.stop();
    // Records the index saved at the stop does not know of: the start reads every one of them.
    copy_upload(node.home().data_dir() / "private", id, kCopies, "3d4e5f6a-7b8c-4d9e-8f0a-");
    node.start();

    std::optional<HttpAnswer> created;
    std::atomic<bool> answered{false};
    // Reading 5,000 records takes a sanitizer build on a busy machine longer than one request
    // usually waits for its answer.
    std::thread creation([&] {
        created = exchange(node.port(),
                           build_request("POST", kPrivateFiles,
                                         {{"Authorization", "Bearer " + owner},
                                          {"Tus-Resumable", "1.0.0"},
                                          {"Upload-Length", "5"}}),
                           std::chrono::minutes(3));
        answered = true;
    });
    int answered_meanwhile = 0;
    int failed = 0;
    while (!answered) {
        const HttpAnswer downloaded = node.call("GET", download, owner);
        if (downloaded.status != 200) ++failed;
        if (!answered) ++answered_meanwhile;
    }
    creation.join();

    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->status, 201) << created->raw;
    EXPECT_EQ(failed, 0);
    // Reading 5,000 records takes far longer than a few downloads; one that waited behind the
    // creation would be answered only after it.
    EXPECT_GE(answered_meanwhile, 3) << "downloads waited for the creation's read of the store";
}

}  // namespace
}  // namespace vesk::testing
