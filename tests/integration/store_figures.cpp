// The figures a running node gives (the status answer and the usage its quota check admits
// against) compared with a walk of its data directory, after its own writes and after changes
// made behind its back.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "storage/file_tree.hpp"
#include "storage/payload_store.hpp"
#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPrivateQuota = 1'000'000;

void write_bytes(const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
}

void append_bytes(const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(size, 'y');
}

// Rewrites the file in place with `from` replaced by `to` (of the same length), and puts its
// modification time back: only the change time and the content tell.
void edit_keeping_size_and_time(const fs::path& path, const std::string& from,
                                const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string content = read_file(path);
    const auto at = content.find(from);
    ASSERT_NE(at, std::string::npos) << content;
    content.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class StoreFigures : public ::testing::Test {
  protected:
    StoreFigures() : node(NodeOptions{.private_quota_bytes = kPrivateQuota}), tus(node, owner) {}

    void SetUp() override {
        auto stores = open_stores(node.home().data_dir(), {});
        ASSERT_TRUE(stores);
        for (PayloadStore* store : {&stores->private_store, &stores->public_store}) {
            store->index = nullptr;
            store->post_cache = nullptr;
        }
        walked = *stores;
    }

    void expect_status_of_a_walk(const std::string& after) {
        SCOPED_TRACE(after);
        const HttpAnswer answer = node.call("GET", "/v1/status", owner);
        ASSERT_EQ(answer.status, 200) << answer.raw;
        const json::Json status = json::Json::parse(answer.body);
        const std::uint64_t private_used = stored_size(walked.private_store.root).value();
        const std::uint64_t public_used = stored_size(walked.public_store.root).value();
        const std::size_t uploads = list_upload_records(walked.private_store).value().size() +
                                    list_upload_records(walked.public_store).value().size();
        EXPECT_EQ(status["spaces"]["private"]["usedBytes"], private_used) << answer.body;
        EXPECT_EQ(status["spaces"]["public"]["usedBytes"], public_used) << answer.body;
        EXPECT_EQ(status["usedBytes"], private_used + public_used) << answer.body;
        EXPECT_EQ(status["uploadCount"], uploads) << answer.body;
    }

    // The node admits exactly what the walk leaves of the quota, and not a byte more.
    void expect_admission_of_a_walk(const std::string& after) {
        SCOPED_TRACE(after);
        const std::uint64_t usage = admission_usage(walked.private_store).value();
        ASSERT_LT(usage, kPrivateQuota);
        const std::uint64_t left = kPrivateQuota - usage;
        EXPECT_EQ(tus.create(kPrivateFiles, left + 1).status, 413);
        const HttpAnswer admitted = tus.create(kPrivateFiles, left);
        ASSERT_EQ(admitted.status, 201) << admitted.raw;
        EXPECT_EQ(tus.remove(admitted.header("location").value_or("")).status, 204);
    }

    void expect_figures_of_a_walk(const std::string& after) {
        expect_status_of_a_walk(after);
        expect_admission_of_a_walk(after);
        expect_status_of_a_walk(after + ", after the admission check");
    }

    fs::path files() const { return walked.private_store.files_directory(); }
    fs::path records() const { return walked.private_store.records_directory(); }

    RunningNode node;
    std::string owner = node.owner_ticket();
    TusClient tus;
    PayloadStores walked;
};

TEST_F(StoreFigures, MatchAWalkAfterTheNodesWritesAndChangesBehindItsBack) {
    expect_figures_of_a_walk("an empty store");
    tus.upload(kPrivateFiles, patterned_bytes(3000));
    const std::string partial = tus.create_location(kPrivateFiles, 5000);
    ASSERT_EQ(tus.patch(partial, 0, patterned_bytes(1000)).status, 204);
    expect_figures_of_a_walk("uploads through the node");

    const std::string id = id_of(partial);
    const std::string added = "0d0d0d0d-0000-4000-8000-000000000001";
    write_bytes(files() / (added + ".data"), 4321);
    expect_figures_of_a_walk("a data file without a record added");
    edit_keeping_size_and_time(records() / (id + ".json"), "\"length\":5000", "\"length\":9000");
    expect_figures_of_a_walk("a record's length edited, same size, same modification time");
    fs::resize_file(files() / (added + ".data"), 21);
    expect_figures_of_a_walk("a data file truncated");
    append_bytes(files() / (id + ".data"), 2000);
    expect_figures_of_a_walk("a data file appended to");
    fs::rename(records() / (id + ".json"), records() / "renamed.json");
    expect_figures_of_a_walk("a record renamed");
    fs::remove(records() / "renamed.json");
    expect_figures_of_a_walk("a record removed");
    fs::rename(files() / (id + ".data"), files() / (added + ".data"));
    expect_figures_of_a_walk("a data file renamed over another");
    write_bytes(walked.public_store.posts_directory() / "note.post.json", 999);
    expect_status_of_a_walk("a file in the other store");
}

}  // namespace
}  // namespace vesk::testing
