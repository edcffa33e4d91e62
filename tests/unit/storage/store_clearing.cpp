/*
 * Tests clearing a store in two steps: set_aside moves its content out of the five subdirectories
 * to a place beside the stores, and discard removes what was moved and reports how many posts,
 * uploads and bytes went. Most of the cases fill stores with known content and compare those
 * totals with the directories afterwards. One StoreClearing can take several stores before a
 * single discard. The failure cases fix what a refused or broken-off set_aside leaves behind, and
 * the last case leaves the removal to the destructor.
 */
#include "storage/store_clearing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/file_tree.hpp"
#include "storage/uploads.hpp"
#include "support/faulty_file_system.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::write_file_of_size;

// The subdirectories that must still exist after a clearing that broke off halfway. Two stores
// with these five each give the ten directories counted in the first test.
const char* const kSubdirectories[] = {"files", "records", "zuno-posts", "kesta-spaces",
                                       "mivo-envelopes"};

class StoreClearingTest : public testing::StoresTest<> {
  protected:
    // `uploads` uploads of 20 bytes, a broken record, two posts, a post temporary and a message.
    void fill(const PayloadStore& store, int uploads) {
        // An upload declares 50 bytes but gets only 20, so it is still unfinished when the store
        // is cleared and has to be counted as an upload all the same.
        for (int i = 0; i < uploads; ++i) {
            auto created = create_upload(testing::direct_lock(store), 50, "", "ana", std::nullopt);
            ASSERT_TRUE(created.has_value());
            write_file_of_size(store.files_directory() / (created->id + ".data"), 20);
        }
        // This file adds a byte to the store but is not an upload: the tests expect exactly
        // `uploads` of them, both from upload_record_count and from deleted_uploads.
        write_file(store.records_directory() / "broken.json", "{");
        write_file_of_size(store.posts_directory() / "a.post.json", 30);
        write_file_of_size(store.posts_directory() / "b.post.json", 30);
        // The temporary is not a post either, so a filled store accounts for two deleted posts,
        // not three.
        write_file_of_size(store.posts_directory() / "c.post.json.tmp", 5);
        write_file_of_size(store.spaces_directory() / "s" / "r" / "m.message.json", 9);
    }

    // What lies in the data directory besides the two stores.
    std::vector<fs::path> beside_the_stores() const {
        std::vector<fs::path> found;
        // Only the top level is listed, so content that was set aside shows up as one entry
        // however many files it holds.
        for (const auto& entry : fs::directory_iterator(directory.path() / "data"))
            if (entry.path().filename() != "private" && entry.path().filename() != "public")
                found.push_back(entry.path());
        return found;
    }
};

// The expected totals are sums over both stores: 2 + 2 posts and 1 + 2 uploads. The message and
// the broken record enter neither count.
TEST_F(StoreClearingTest, CountsWhatWentSummedOverTheStoresAndLeavesTenEmptyDirectories) {
    fill(stores.private_store, 1);
    fill(stores.public_store, 2);
    // The size has to be read before set_aside, because afterwards both stores measure zero.
    const std::uint64_t bytes = stored_size(stores.private_store.root).value() +
                                stored_size(stores.public_store.root).value();

    StoreClearing clearing;
    ASSERT_TRUE(clearing.set_aside(stores.private_store));
    ASSERT_TRUE(clearing.set_aside(stores.public_store));
    auto cleared = clearing.discard();
    ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
    EXPECT_EQ(cleared->deleted_posts, 4u);
    EXPECT_EQ(cleared->deleted_uploads, 3u);
    EXPECT_EQ(cleared->deleted_bytes, bytes);

    // The walk skips the entries directly under "data", which are the store roots, and demands
    // that all below them is an empty directory. A leftover file at any depth therefore fails the
    // test, and so does a subdirectory that was not put back, since the count would fall below 10.
    int directories = 0;
    for (const auto& entry : fs::recursive_directory_iterator(directory.path() / "data")) {
        if (entry.path().parent_path() == directory.path() / "data") continue;
        EXPECT_TRUE(entry.is_directory()) << entry.path();
        EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
        ++directories;
    }
    EXPECT_EQ(directories, 10);
    EXPECT_TRUE(beside_the_stores().empty());
}

// Setting aside is what happens under the node state lock: the store is clear at once, and what
// is written into it before the content is discarded stays and is not counted.
TEST_F(StoreClearingTest, TheStoreIsClearOnceSetAsideAndLaterWritesStay) {
    const PayloadStore& store = stores.private_store;
    fill(store, 3);
    StoreClearing clearing;
    ASSERT_TRUE(clearing.set_aside(store));
    // Both figures are read before discard, so they show that moving alone empties the store, with
    // the removal still to come.
    EXPECT_EQ(stored_size(store.root).value(), 0u);
    EXPECT_EQ(upload_record_count(store).value(), 0u);

    // This upload arrives between the two steps. It must be missing from the total, which stays 3
    // and not 4, and must still load after discard.
    auto later = create_upload(testing::direct_lock(store), 7, "", "bo", std::nullopt);
    ASSERT_TRUE(later.has_value());
    auto cleared = clearing.discard();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->deleted_uploads, 3u);
    EXPECT_TRUE(load_upload(store, later->id).value().has_value());
    EXPECT_TRUE(beside_the_stores().empty());
}

// A subdirectory that is absent when set_aside runs is no error: there is nothing to move, and it
// exists again once the clearing is over.
TEST_F(StoreClearingTest, MissingDirectoriesAreCreatedAgain) {
    const PayloadStore& store = stores.private_store;
    fs::remove_all(store.posts_directory());
    StoreClearing clearing;
    ASSERT_TRUE(clearing.set_aside(store));
    ASSERT_TRUE(clearing.discard());
    EXPECT_TRUE(fs::is_directory(store.posts_directory()));
}

// A plain file takes the place of the records folder, so listing it fails. Posts move ahead of
// records, so finding the problem only at the records' turn would already have emptied the posts
// folder. That a.post.json is still in place and discard counts 0 posts shows that the listing
// comes before the first move.
TEST_F(StoreClearingTest, AnUnlistableRecordsFolderFailsBeforeAnythingMoves) {
    const PayloadStore& store = stores.private_store;
    fill(store, 1);
    fs::remove_all(store.records_directory());
    write_file(store.records_directory(), "not a folder");
    StoreClearing clearing;
    EXPECT_EQ(clearing.set_aside(store).error().kind(), StorageErrorKind::Io);
    EXPECT_EQ(clearing.discard().value().deleted_posts, 0u);
    EXPECT_TRUE(fs::exists(store.posts_directory() / "a.post.json"));
}

// A move that fails stops the clearing: what moved before it is still counted and removed, what
// comes after it keeps its content.
TEST_F(StoreClearingTest, AFailedMoveLeavesTheDirectoriesNotYetMoved) {
    testing::FaultyFileSystem faulty;
    PayloadStore store = stores.private_store;
    // The faulty file system is put in before fill, so renames made while filling are counted too.
    // renames_before takes them out of the sum: had filling made 2, the failing call would be
    // number 6, the fourth one of the clearing itself.
    store.file_system = &faulty;
    fill(store, 2);
    const int renames_before = faulty.calls(testing::FileCall::Rename);
    // Posts, spaces and envelopes move; the records are next.
    faulty.fail(testing::FileCall::Rename, renames_before + 4, testing::Fault::IoError);

    StoreClearing clearing;
    EXPECT_EQ(clearing.set_aside(store).error().kind(), StorageErrorKind::Io);
    auto cleared = clearing.discard();
    ASSERT_TRUE(cleared.has_value());
    // Both posts had moved and are counted, while the records stayed, so no upload is reported as
    // deleted although fill created two.
    EXPECT_EQ(cleared->deleted_posts, 2u);
    EXPECT_EQ(cleared->deleted_uploads, 0u);
    EXPECT_TRUE(fs::is_empty(store.posts_directory()));
    EXPECT_EQ(upload_record_count(store).value(), 2u);
    EXPECT_TRUE(beside_the_stores().empty());
    // The directories that moved have been replaced by empty ones and the others were left alone,
    // so all five exist either way.
    for (const char* subdirectory : kSubdirectories)
        EXPECT_TRUE(fs::is_directory(store.root / subdirectory)) << subdirectory;
}

// The inner scope ends the StoreClearing's life without a discard. One entry lies beside the
// stores until then and none after, so the destructor must remove what was set aside.
TEST_F(StoreClearingTest, WhatIsNeverDiscardedIsRemovedAllTheSame) {
    fill(stores.private_store, 1);
    {
        StoreClearing clearing;
        ASSERT_TRUE(clearing.set_aside(stores.private_store));
        EXPECT_EQ(beside_the_stores().size(), 1u);
    }
    EXPECT_TRUE(beside_the_stores().empty());
}

}  // namespace
}  // namespace vesk
