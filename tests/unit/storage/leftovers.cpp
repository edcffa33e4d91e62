/*
 * Sets up what interrupted writes, uploads and clearings leave behind, runs sweep_leftovers and
 * checks which paths survive and how many bytes it reports as freed. A path goes when its name has
 * a form the store's writes produce, it is old enough, and, for a data file, no record exists for
 * it. The sweep first reads the folders and then removes through the lock's change step, where it
 * judges each find again. The last test hooks into that step to alter the files between the two
 * phases.
 */
#include "storage/leftovers.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::set_modification_time;
using testing::write_file_of_size;

// The bound is inclusive: a path last modified at exactly this time is swept, and one at kCutoff +
// 1 stays.
constexpr std::int64_t kCutoff = 1'700'000'000'000;
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Stands for an upload that has a record, so its data file must stay however old it is.
constexpr const char* kRecordedId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class LeftoversTest : public testing::OneStoreTest<testing::StoreKind::Private> {
  protected:
    // Messages lie two levels below the spaces directory, so the sweep has to descend to find
    // their temporaries.
    fs::path room() const {
        return store.spaces_directory() / "0b5a3f60-1c1d-4e4e-9a9a-5e2f3c4d5e6f" /
               "7d9e8f70-2a2b-4c4c-8b8b-6f7a8b9c0d1e";
    }
};

TEST_F(LeftoversTest, WhatUnfinishedWritesLeaveGoesOnceOldEnough) {
    // A path to create, the modification time to give it, and whether the sweep should remove it.
    struct Case {
        fs::path path;
        std::int64_t modified;
        bool swept;
    };
    const std::string id = kId;
    const std::vector<Case> cases = {
        // Temporaries of replaced items, wherever items live.
        {store.records_directory() / (id + ".json.tmp"), kCutoff, true},
        {store.posts_directory() / (id + ".post.json.tmp"), kCutoff - 1, true},
        {store.envelopes_directory() / (id + ".envelope.json.tmp"), kCutoff, true},
        {room() / (id + ".message.json.tmp"), kCutoff, true},
        {store.envelopes_directory() / (std::string(kRecordedId) + ".envelope.json.tmp"),
         kCutoff + 1, false},
        // Received files' temporaries and data files without a record.
        {store.files_directory() / ("." + id + ".move.tmp"), kCutoff, true},
        {store.files_directory() / (id + ".data"), kCutoff, true},
        {store.files_directory() / (std::string(kRecordedId) + ".data"), kCutoff, false},
        // Files the node's writes never make are not the sweep's to judge.
        {store.posts_directory() / "notes.tmp", kCutoff, false},
        {store.posts_directory() / (id + ".post.json"), kCutoff, false},
        {store.records_directory() / "not-an-id.json.tmp", kCutoff, false},
        {store.files_directory() / (id + ".json.tmp"), kCutoff, false},
    };
    std::uint64_t expected_freed = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each file has its own size, so the total tells which ones were counted: the six swept
        // hold 1 + 2 + 3 + 4 + 6 + 7 = 23 bytes.
        write_file_of_size(cases[i].path, i + 1);
        // Must follow the write, which would otherwise set the time to now.
        set_modification_time(cases[i].path, cases[i].modified);
        if (cases[i].swept) expected_freed += i + 1;
    }

    // The id passed here spares its old data file. The envelope temporary with the same id is
    // spared by its age alone.
    auto freed = sweep_leftovers(testing::direct_lock(store), {kRecordedId}, kCutoff);
    ASSERT_TRUE(freed.has_value()) << freed.error().message();
    EXPECT_EQ(*freed, expected_freed);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.swept) << c.path;
}

TEST_F(LeftoversTest, FoldersAreNeverRemovedAndMissingOnesArePassedOver) {
    // A folder whose name and age both fit a leftover, so being a folder is all that can save it.
    const fs::path folder = store.records_directory() / (std::string(kId) + ".json.tmp");
    fs::create_directories(folder);
    set_modification_time(folder, kCutoff);
    // The missing directory must neither fail the sweep nor keep it from finishing.
    fs::remove_all(store.envelopes_directory());

    auto freed = sweep_leftovers(testing::direct_lock(store), {}, kCutoff);
    ASSERT_TRUE(freed.has_value()) << freed.error().message();
    EXPECT_EQ(*freed, 0u);
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(LeftoversTest, WhatAClearingSetAsideAndNeverRemovedGoesOnceOldEnough) {
    const fs::path beside = store.root.parent_path();
    // Cleared content lies beside the store's root, in a hidden folder named after it: for a root
    // called "s", ".s.cleared-" and a suffix.
    const std::string prefix = "." + store.root.filename().string() + ".cleared-";
    struct Case {
        fs::path folder;
        std::int64_t modified;
        bool swept;
    };
    const std::vector<Case> cases = {
        {beside / (prefix + "1"), kCutoff, true},
        {beside / (prefix + "2"), kCutoff + 1, false},
        // Another store's, or a folder of another name, is not this store's to judge.
        {beside / ".another.cleared-3", kCutoff, false},
        {beside / ("x" + prefix + "4"), kCutoff, false},
    };
    for (const Case& c : cases) {
        write_file_of_size(c.folder / "records" / (std::string(kId) + ".json"), 10);
        // The folder's own time decides, and creating the records folder inside it changes that
        // time, so it is set last.
        set_modification_time(c.folder, c.modified);
    }

    auto freed = sweep_leftovers(testing::direct_lock(store), {}, kCutoff);
    ASSERT_TRUE(freed.has_value()) << freed.error().message();
    // One folder is swept and its file holds 10 bytes; the check is a lower bound and leaves room
    // for a higher count.
    EXPECT_GE(*freed, 10u);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.folder), !c.swept) << c.folder;
}

// The folders are read without the node state lock; what changed before the removal comes, under
// the lock, is judged again: written since, given a record, or already gone.
TEST_F(LeftoversTest, ALeftoverThatChangedSinceTheReadIsJudgedAgain) {
    const fs::path rewritten = store.records_directory() / (std::string(kId) + ".json.tmp");
    const fs::path recorded = store.files_directory() / (std::string(kRecordedId) + ".data");
    const fs::path gone = store.files_directory() / ("." + std::string(kId) + ".move.tmp");
    for (const fs::path& path : {rewritten, recorded, gone}) {
        write_file_of_size(path, 3);
        set_modification_time(path, kCutoff);
    }
    // Takes from each of the three paths the reason to sweep it: the first becomes too new, the
    // second gets a record and the third disappears.
    const auto meanwhile = [&] {
        set_modification_time(rewritten, kCutoff + 1);
        auto created = create_upload(testing::direct_lock(store), 3, "", "ana", std::nullopt);
        ASSERT_TRUE(created.has_value());
        // create_upload chooses its own id, so its record is renamed to make it belong to the old
        // data file.
        fs::rename(store.records_directory() / (created->id + ".json"),
                   store.records_directory() / (std::string(kRecordedId) + ".json"));
        fs::remove(gone);
    };
    StoreLock lock = testing::direct_lock(store);
    bool changed = false;
    // The original change is captured before the member is replaced, so the wrapper does not call
    // itself. The exchange lets only the first call run the alterations, just before the step that
    // removes.
    lock.change = [inner = lock.change, &changed, &meanwhile](const StoreStep& step) {
        if (!std::exchange(changed, true)) meanwhile();
        return inner(step);
    };

    // No recorded ids are passed, so the new record has to be found in the store itself.
    auto freed = sweep_leftovers(lock, {}, kCutoff);
    ASSERT_TRUE(freed.has_value()) << freed.error().message();
    // Proves that the sweep had found something and reached the change step; without this, a sweep
    // that found nothing would pass as well.
    EXPECT_TRUE(changed);
    EXPECT_EQ(*freed, 0u);
    EXPECT_TRUE(fs::exists(rewritten));
    EXPECT_TRUE(fs::exists(recorded));
}

}  // namespace
}  // namespace vesk
