// Clearing a store through the real binary: the answer counts the bytes it removed and nothing
// that stays on disk.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"
#include "support/upload_copies.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Bytes of the regular files (links not followed) under `directory`.
std::uint64_t regular_file_bytes(const fs::path& directory) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
    return total;
}

TEST(ClearStorage, CountsOnlyTheBytesItDeleted) {
    RunningNode node;
    const std::string owner = node.owner_ticket();
    TusClient tus(node, owner);
    tus.upload(kPrivateFiles, patterned_bytes(3000));
    tus.upload(kPrivateFiles, patterned_bytes(700, 2));

    const fs::path store = node.home().data_dir() / "private";
    std::uint64_t removable = 0;
    for (const char* subdirectory :
         {"files", "records", "zuno-posts", "kesta-spaces", "mivo-envelopes"})
        removable += regular_file_bytes(store / subdirectory);
    ASSERT_GT(removable, 3700u);

    // Beside the five subdirectories, and behind a link: neither is removed by clearing.
    write_bytes(store / "notes.txt", 5000);
    const fs::path outside = node.home().root() / "outside.bin";
    write_bytes(outside, 7000);
    fs::create_symlink(outside, store / "files" / "linked.data");

    const HttpAnswer cleared = node.call("DELETE", "/v1/spaces/private/storage", owner);
    ASSERT_EQ(cleared.status, 200) << cleared.raw;
    const json::Json counts = json::Json::parse(cleared.body);
    EXPECT_EQ(counts["deletedBytes"], removable) << cleared.body;
    EXPECT_EQ(counts["deletedUploads"], 2);
    EXPECT_TRUE(fs::exists(store / "notes.txt"));
    EXPECT_EQ(fs::file_size(outside), 7000u);
    EXPECT_TRUE(fs::is_empty(store / "files"));
}

// The node state lock is held only while the cleared folders are moved aside: an upload creation
// made while a large store is being cleared is answered before the cleared files are gone.
TEST(ClearStorage, AnUploadCreationIsAnsweredWhileALargeStoreIsRemoved) {
    constexpr int kCopies = 20'000;
    RunningNode node;
    const std::string owner = node.owner_ticket();
    TusClient tus(node, owner);
    const fs::path data = node.home().data_dir();
    copy_upload(data / "private", id_of(tus.upload(kPrivateFiles, patterned_bytes(100))), kCopies,
                "2c3d4e5f-6a7b-4c8d-9e0f-");
    // The node takes in the copies before the clearing, as a running node would have; a sanitizer
    // build on a busy machine may take longer than one request waits.
    ASSERT_TRUE(
        test::eventually([&] { return node.call("GET", "/v1/status", owner).status == 200; },
                         std::chrono::minutes(2)));

    std::optional<HttpAnswer> cleared;
    // Counting and removing 20,000 uploads takes a sanitizer build on a busy machine far longer
    // than one request usually waits for its answer.
    std::thread clearing([&] {
        cleared = vesk::testing::exchange(node.port(),
                                          build_request("DELETE", "/v1/spaces/private/storage",
                                                        {{"Authorization", "Bearer " + owner}}),
                                          std::chrono::minutes(3));
    });
    // The clearing is under way once the records are no longer all there.
    const bool begun =
        test::eventually([&] { return entry_count(data / "private" / "records") <= kCopies; },
                         std::chrono::seconds(60));
    const HttpAnswer created = tus.create(kPrivateFiles, 5);
    const std::size_t files_left = regular_file_count(data);
    clearing.join();

    ASSERT_TRUE(begun);
    EXPECT_EQ(created.status, 201) << created.raw;
    EXPECT_GT(files_left, static_cast<std::size_t>(kCopies))
        << "the creation was answered only once the cleared files were gone";
    ASSERT_TRUE(cleared.has_value());
    ASSERT_EQ(cleared->status, 200) << cleared->raw;
    EXPECT_EQ(json::Json::parse(cleared->body)["deletedUploads"], kCopies + 1);
    EXPECT_EQ(entry_count(data / "private" / "records"), 1u);  // the creation's
}

}  // namespace
}  // namespace vesk::testing
