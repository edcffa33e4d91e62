// The figures a running node gives (the status answer and the usage its quota check admits
// against) compared with a walk of its data directory, and its pages and state of posts with a
// fresh read, after its own writes and after changes made behind its back.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "storage/file_tree.hpp"
#include "storage/payload_store.hpp"
#include "storage/posts.hpp"
#include "support/eventually.hpp"
#include "support/node_fixture.hpp"
#include "support/numbered_ids.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// Compares two views of one data directory: the HTTP answers of a running node and the results of
// the storage functions called directly on the same files. The fixture opens the stores a second
// time with their index and post cache taken away, so the expected values come from the files
// themselves. Each check asks the node and then the files, with nothing changed in between. The
// first test changes files while the node runs; the other two change them between stop() and
// start(), where the caches saved on disk are cut short or damaged as well. The changes build on
// each other, so their order matters.
constexpr std::uint64_t kPrivateQuota = 1'000'000;

// Creates the file or replaces its content. The stream is a temporary, so the bytes are flushed
// and the file is closed before the function returns and a check can look at it.
void write_bytes(const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
}

// Grows the file in place: it stays the same file under the same name, with more bytes.
void append_bytes(const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(size, 'y');
}

// Rewrites the file in place with `from` replaced by `to` (of the same length), and puts its
// modification time back: only the change time and the content tell.
void edit_keeping_size_and_time(const fs::path& path, const std::string& from,
                                const std::string& to) {
    // A replacement of another length would change the file's size and give the edit away. These
    // assertions only leave this helper; a caller that must not go on has to look at
    // HasFatalFailure(), as the restart loops do.
    ASSERT_EQ(from.size(), to.size());
    struct stat before {};
    // The times have to be taken before the rewrite below, which sets a new modification time.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string content = read_file(path);
    // Only the first occurrence is replaced. Text that is not found fails the test with the
    // content shown, for instance if the record were written with a space after the colon.
    const auto at = content.find(from);
    ASSERT_NE(at, std::string::npos) << content;
    content.replace(at, from.size(), to);
    // Truncating and rewriting keeps the same inode, which a rename over the file would not. The
    // file is closed at the end of this statement, so no late flush can undo the times set next.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class StoreFigures : public ::testing::Test {
  protected:
    // The few thousand bytes the tests store stay far below this quota, so the admission check has
    // room to work with.
    StoreFigures() : node(NodeOptions{.private_quota_bytes = kPrivateQuota}), tus(node, owner) {}

    void SetUp() override {
        auto stores = open_stores(node.home().data_dir(), {});
        ASSERT_TRUE(stores);
        for (PayloadStore* store : {&stores->private_store, &stores->public_store}) {
            // Both pointers are cleared before the stores are copied into `walked`; otherwise the
            // expected figures could come from the same kind of cache that is being tested.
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
        // Uploads are counted from the records of both stores and not from data files, so the
        // count and the used bytes are checked independently of each other.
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
        // Both values are unsigned, so a usage above the quota would wrap the subtraction to a
        // huge number. With a usage of 8,000, `left` is 992,000: creating 992,001 bytes must give
        // 413 and creating 992,000 must give 201.
        ASSERT_LT(usage, kPrivateQuota);
        const std::uint64_t left = kPrivateQuota - usage;
        // The refused size is tried first. Once the other upload has taken all that is left, this
        // one would be refused whatever the node had counted.
        EXPECT_EQ(tus.create(kPrivateFiles, left + 1).status, 413);
        const HttpAnswer admitted = tus.create(kPrivateFiles, left);
        ASSERT_EQ(admitted.status, 201) << admitted.raw;
        // Gives the reserved space back, so that the next check does not start with a full quota.
        EXPECT_EQ(tus.remove(admitted.header("location").value_or("")).status, 204);
    }

    void expect_figures_of_a_walk(const std::string& after) {
        expect_status_of_a_walk(after);
        expect_admission_of_a_walk(after);
        // The admission check has itself created and removed an upload, and the node's figures
        // must still agree after that.
        expect_status_of_a_walk(after + ", after the admission check");
    }

    fs::path files() const { return walked.private_store.files_directory(); }
    fs::path records() const { return walked.private_store.records_directory(); }
    // What the node saves of its private store's index between runs.
    fs::path saved_index() { return node.home().data_dir() / "private.index.cache"; }

    fs::path posts() const { return walked.private_store.posts_directory(); }
    // What the node saves of its private store's posts between runs.
    fs::path saved_posts() { return node.home().data_dir() / "private.posts.cache"; }

    // Whether every entry of `folder` last changed more than a second ago: a node that looks at
    // them now can vouch for them in the file it saves, so that only their identity tells a later
    // change.
    static bool settled(const fs::path& folder) {
        // The limit is 1.1 seconds back, a little over the full second: an entry changed at 10.5 s
        // counts as settled from 11.6 s on.
        const auto limit = std::chrono::system_clock::now() - std::chrono::milliseconds(1100);
        // Looks at direct entries only, and an empty folder counts as settled.
        for (const auto& entry : fs::directory_iterator(folder)) {
            struct stat info {};
            // An entry that vanishes between the listing and this call gives false, and the caller
            // polls again.
            if (::lstat(entry.path().c_str(), &info) != 0) return false;
            // The change time is used because edit_keeping_size_and_time puts the modification
            // time back, which would make a fresh edit look old.
            const auto changed = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(info.st_ctim.tv_sec) +
                    std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
            if (changed > limit) return false;
        }
        return true;
    }

    // The first page of the private posts and their state, each as a fresh read gives it.
    void expect_posts_of_a_fresh_read(const std::string& after) {
        SCOPED_TRACE(after);
        const HttpAnswer answer = node.call("GET", "/v1/spaces/private/zuno/posts?limit=50", owner);
        ASSERT_EQ(answer.status, 200) << answer.raw;
        // Both sides become ordered pairs of id and time, so a wrong order or a stale time fails
        // just as a missing post does.
        std::vector<std::pair<std::string, std::int64_t>> listed, fresh;
        const json::Json page_answer = json::Json::parse(answer.body);
        // The loop needs `page_answer` as a named object: iterating over a member of a temporary
        // document would leave the reference dangling.
        for (const json::Json& post : page_answer["posts"])
            listed.emplace_back(post["id"].get<std::string>(),
                                post["createdAt"].get<std::int64_t>());
        // The limit has to match the one in the query above, or the two pages could differ for
        // that reason alone.
        const PostPage page =
            list_posts(walked.private_store, 50, std::nullopt, std::nullopt).value();
        for (const Post& post : page.posts) fresh.emplace_back(post.id, post.created_at);
        EXPECT_EQ(listed, fresh) << answer.body;

        const HttpAnswer state = node.call("GET", "/v1/zuno/state", owner);
        ASSERT_EQ(state.status, 200) << state.raw;
        // Taken by value, because the parsed document is a temporary that is gone after this
        // statement.
        const json::Json counted = json::Json::parse(state.body)["spaces"]["private"];
        const PostState expected = post_state(walked.private_store).value();
        EXPECT_EQ(counted["postCount"], expected.post_count) << state.body;
        EXPECT_EQ(counted["stateHash"], expected.state_hash) << state.body;
    }

    // Members are initialised in the order they are declared: the ticket comes from the running
    // node, and the client takes both. Moving `owner` below `tus` would hand the client a string
    // not yet constructed.
    RunningNode node;
    std::string owner = node.owner_ticket();
    TusClient tus;
    PayloadStores walked;
};

TEST_F(StoreFigures, MatchAWalkAfterTheNodesWritesAndChangesBehindItsBack) {
    expect_figures_of_a_walk("an empty store");
    tus.upload(kPrivateFiles, patterned_bytes(3000));
    // Leaves an unfinished upload, 1000 of 5000 bytes, so that the declared length and the bytes
    // received differ.
    const std::string partial = tus.create_location(kPrivateFiles, 5000);
    ASSERT_EQ(tus.patch(partial, 0, patterned_bytes(1000)).status, 204);
    expect_figures_of_a_walk("uploads through the node");

    const std::string id = id_of(partial);
    const std::string added = "0d0d0d0d-0000-4000-8000-000000000001";
    write_bytes(files() / (added + ".data"), 4321);
    expect_figures_of_a_walk("a data file without a record added");
    // No file changes size here; only the declared length goes from 5000 to 9000.
    edit_keeping_size_and_time(records() / (id + ".json"), "\"length\":5000", "\"length\":9000");
    expect_figures_of_a_walk("a record's length edited, same size, same modification time");
    fs::resize_file(files() / (added + ".data"), 21);
    expect_figures_of_a_walk("a data file truncated");
    append_bytes(files() / (id + ".data"), 2000);
    expect_figures_of_a_walk("a data file appended to");
    // The rename changes the folder, while the record's content, size and modification time stay
    // the same.
    fs::rename(records() / (id + ".json"), records() / "renamed.json");
    expect_figures_of_a_walk("a record renamed");
    fs::remove(records() / "renamed.json");
    expect_figures_of_a_walk("a record removed");
    // The 21-byte file disappears and the upload's data takes over its name, in a single step.
    fs::rename(files() / (id + ".data"), files() / (added + ".data"));
    expect_figures_of_a_walk("a data file renamed over another");
    write_bytes(walked.public_store.posts_directory() / "note.post.json", 999);
    // Only the status is compared, since the admission check deals with the private store alone.
    expect_status_of_a_walk("a file in the other store");
}

TEST_F(StoreFigures, MatchAWalkAfterRestartsWithChangesMadeWhileStopped) {
    tus.upload(kPrivateFiles, patterned_bytes(3000));
    const std::string partial = tus.create_location(kPrivateFiles, 5000);
    ASSERT_EQ(tus.patch(partial, 0, patterned_bytes(1000)).status, 204);
    const std::string id = id_of(partial);
    const std::string added = "0d0d0d0d-0000-4000-8000-000000000002";
    expect_figures_of_a_walk("before the first stop");

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    // The third change copies the record that the fourth removes, and the last two remove and
    // rewrite the copy, so the entries cannot be reordered freely.
    const std::vector<Change> changes{
        {"nothing", [] {}},
        {"a record's length edited, same size, same modification time",
         [&] {
             edit_keeping_size_and_time(records() / (id + ".json"), "\"length\":5000",
                                        "\"length\":9000");
         }},
        {"a data file grown", [&] { append_bytes(files() / (id + ".data"), 2000); }},
        {"a record added with its data file",
         [&] {
             std::string record = read_file(records() / (id + ".json"));
             // Replaces each occurrence of the id. The search starts over every time and ends
             // because the new id does not contain the old one.
             for (auto at = record.find(id); at != std::string::npos; at = record.find(id))
                 record.replace(at, id.size(), added);
             std::ofstream(records() / (added + ".json"), std::ios::binary) << record;
             write_bytes(files() / (added + ".data"), 700);
         }},
        {"a record removed", [&] { fs::remove(records() / (id + ".json")); }},
        {"the saved index cut short",
         [&] {
             // The store changes along with the saved index, so figures taken from the old index
             // would disagree with the walk.
             fs::remove(records() / (added + ".json"));
             fs::resize_file(saved_index(), fs::file_size(saved_index()) / 2);
         }},
        {"the saved index damaged",
         [&] {
             write_bytes(records() / (added + ".json"), 10);
             std::string bytes = read_file(saved_index());
             ASSERT_FALSE(bytes.empty());
             // Flips one bit in the middle and leaves the length alone, so the file's size does
             // not show the damage.
             bytes[bytes.size() / 2] ^= 0x01;
             std::ofstream(saved_index(), std::ios::binary | std::ios::trunc) << bytes;
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        // The wait comes before the stop, so that the index the node saves can cover entries that
        // have settled.
        ASSERT_TRUE(test::eventually([&] { return settled(records()); }));
        node.stop();
        // Without a saved index the restart would show nothing about reading one, and the last two
        // changes would have no file to spoil.
        ASSERT_TRUE(fs::is_regular_file(saved_index()));
        change.make();
        // A failed assertion inside a change only ends that lambda or helper, so the loop has to
        // stop here by itself.
        if (HasFatalFailure()) return;
        node.start();
        expect_figures_of_a_walk("restarted");
    }
}

std::string post_id(int n) {
    return numbered_id("6c6c6c6c-0000-4000-8000-", n);
}

// Puts a post straight into the folder, past the node. The file name follows from `n`, so writing
// the same number again replaces the file; that is how post 3 comes back after it was spoilt.
void write_post(const fs::path& folder, int n, std::int64_t created_at) {
    Post post;
    post.author = "ana";
    post.body = "post " + std::to_string(n);
    post.created_at = created_at;
    post.id = post_id(n);
    std::ofstream(folder / (post.id + ".post.json"), std::ios::binary | std::ios::trunc)
        << json::record_text(post);
}

TEST_F(StoreFigures, PostsMatchAFreshReadAfterRestartsWithChangesMadeWhileStopped) {
    for (int n = 1; n <= 3; ++n) write_post(posts(), n, 1000 * n);
    const auto file_of = [&](int n) { return posts() / (post_id(n) + ".post.json"); };
    expect_posts_of_a_fresh_read("before the first stop");

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    // Traced through, the readable posts are 1, 2, 3, then 1, 3, 4 after the third change, 1 and 4
    // after the fourth, and 1, 3, 4 again from the fifth on.
    const std::vector<Change> changes{
        {"nothing", [] {}},
        {"a post's time edited, same size, same modification time",
         [&] {
             // Moves post 1 from the oldest of the three to the newest, so the order of the page
             // is tested along with the time.
             edit_keeping_size_and_time(file_of(1), "\"createdAt\":1000", "\"createdAt\":9000");
         }},
        {"a post added and another removed",
         [&] {
             write_post(posts(), 4, 4000);
             fs::remove(file_of(2));
         }},
        {"a post that no longer parses", [&] { write_bytes(file_of(3), 10); }},
        {"the saved posts cut short",
         [&] {
             // Post 3 becomes readable again while the saved file is cut, so a list taken from the
             // old save would lack it.
             write_post(posts(), 3, 3000);
             fs::resize_file(saved_posts(), fs::file_size(saved_posts()) / 2);
         }},
        {"the saved posts damaged",
         [&] {
             // At 7000 post 4 still lies between post 3 at 3000 and post 1 at 9000: the order
             // stays and only the listed time shows whether the node noticed.
             edit_keeping_size_and_time(file_of(4), "\"createdAt\":4000", "\"createdAt\":7000");
             std::string bytes = read_file(saved_posts());
             ASSERT_FALSE(bytes.empty());
             bytes[bytes.size() / 2] ^= 0x01;
             std::ofstream(saved_posts(), std::ios::binary | std::ios::trunc) << bytes;
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        ASSERT_TRUE(test::eventually([&] { return settled(posts()); }));
        node.stop();
        ASSERT_TRUE(fs::is_regular_file(saved_posts()));
        change.make();
        if (HasFatalFailure()) return;
        node.start();
        expect_posts_of_a_fresh_read("restarted");
    }
}

}  // namespace
}  // namespace vesk::testing
