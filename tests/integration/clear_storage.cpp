// Clearing a store through the real binary: the answer counts the bytes it removed and nothing
// that stays on disk.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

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

}  // namespace
}  // namespace vesk::testing
