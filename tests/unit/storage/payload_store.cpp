/*
 * Tests the ground the storage kinds share: opening the private and public stores, the id check
 * that stands before every path, listing upload records, and adding up sizes for quotas. Tests
 * mostly write files straight into a store's directories and then ask for the result. Two sums are
 * kept apart: admission_usage counts an upload at its declared length and decides whether new data
 * fits, while stored_size counts the bytes that are on disk.
 */
#include "storage/payload_store.hpp"

#include <chrono>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "storage/file_tree.hpp"
#include "storage/storage_id.hpp"
#include "storage/uploads.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::write_file;
using testing::write_file_of_size;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const char* const kSubdirectories[] = {"files", "records", "zuno-posts", "kesta-spaces",
                                       "mivo-envelopes"};

// The number becomes the first group as eight hex digits, so id_for(10) begins with 0000000a. The
// fixed width makes the ids sort as text in the same order as their numbers. The buffer holds 36
// characters and the closing NUL.
std::string id_for(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
    return text;
}

// Describes an upload that has been announced but has received nothing yet: not complete, and at
// offset 0.
UploadRecord record_of(std::string id, std::uint64_t length, std::int64_t created_at = 1) {
    return UploadRecord{.complete = false,
                        .created_at = created_at,
                        .id = std::move(id),
                        .length = length,
                        .metadata = "",
                        .offset = 0,
                        .updated_at = created_at,
                        .created_by = "ana",
                        .public_reservation_id = std::nullopt};
}

// Writes the record without going through create_upload, so a test can choose the id, time and
// length and is not held back by an admission check.
void store_record(const PayloadStore& store, const UploadRecord& record) {
    write_file(store.records_directory() / (record.id + ".json"), json::record_text(record));
}

// A snapshot of every path and file content below a directory.
std::set<std::pair<std::string, std::string>> tree_of(const fs::path& root) {
    // Paths are taken relative to the root and kept in a set, so two snapshots compare equal
    // whatever order the directories are read in.
    std::set<std::pair<std::string, std::string>> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        tree.emplace(entry.path().lexically_relative(root).string(),
                     entry.is_regular_file() ? testing::read_file(entry.path()) : "<dir>");
    return tree;
}

class PayloadStoreTest : public ::testing::Test {
  protected:
    PayloadStore open_private(std::uint64_t quota = 1'000'000) {
        auto stores = open_stores(directory.path() / "data", {.private_bytes = quota});
        EXPECT_TRUE(stores.has_value());
        return stores->private_store;
    }
    TemporaryDirectory directory;
};

TEST_F(PayloadStoreTest, OpenCreatesBothStoresAndASecondOpenChangesNothing) {
    // The parent folder "nested" does not exist yet, so opening has to create the whole path.
    const fs::path data = directory.path() / "nested" / "data";
    auto stores = open_stores(data, {.private_bytes = 10, .public_bytes = 20});
    ASSERT_TRUE(stores.has_value()) << stores.error().message();
    EXPECT_EQ(stores->private_store.root, data / "private");
    EXPECT_EQ(stores->private_store.quota_bytes, 10u);
    EXPECT_EQ(stores->public_store.root, data / "public");
    EXPECT_EQ(stores->public_store.quota_bytes, 20u);
    // Two store folders with five subdirectories each make 12 entries. Comparing whole sets also
    // catches a folder that should not have been created.
    std::set<std::string> expected;
    for (const char* store : {"private", "public"}) {
        expected.insert(store);
        for (const char* sub : kSubdirectories) expected.insert(std::string(store) + "/" + sub);
    }
    std::set<std::string> found;
    for (const auto& [path, content] : tree_of(data)) found.insert(path);
    EXPECT_EQ(found, expected);

    // Gives the second open something to lose: had it recreated or emptied a directory, the
    // snapshots would differ.
    write_file(data / "public" / "files" / "kept.data", "payload");
    const auto before = tree_of(data);
    ASSERT_TRUE(open_stores(data, {.private_bytes = 10, .public_bytes = 20}).has_value());
    EXPECT_EQ(tree_of(data), before);
}

TEST_F(PayloadStoreTest, OpenFailsWithIoWhenTheDataDirectoryIsAFile) {
    // A plain file stands where the directory should be, so creating folders below it fails; the
    // failure has to come back as an error value and not as an exception.
    write_file(directory.path() / "data", "not a directory");
    auto stores = open_stores(directory.path() / "data", {1, 1});
    ASSERT_FALSE(stores.has_value());
    EXPECT_EQ(stores.error().kind(), StorageErrorKind::Io);
}

TEST(StorageIdTest, AcceptsOnlyHyphenatedUuids) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // Most of the refused texts are 36 bytes long like a real id, so a length check alone would
    // let them through. The one with the NUL needs its length given explicitly, since a string
    // built from a plain literal would end before the NUL.
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},    // 35 bytes
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},  // 37 bytes
        {"0f8fad5bd-9cb-469f-a165-70867728950e", false},   // hyphen misplaced
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"0f8fad5b/d9cb-469f-a165-70867728950e", false},
        {"../../../d9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-7086772895%2", false},
        {std::string("0f8fad5b-d9cb-469f-a165-70867728950\0", 36), false},
        {"{f8fad5b-d9cb-469f-a165-70867728950}", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_storage_id(c.text), c.accepted) << c.text;
}

TEST_F(PayloadStoreTest, AnIdThatIsNotAStorageIdNeverReachesAPath) {
    const PayloadStore store = open_private();
    // Each look-alike, joined naively, would name a readable, valid record somewhere.
    const std::string escapes[] = {
        "../" + std::string(33, 'a'),
        "..%2F" + std::string(31, 'a'),
        std::string("aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaa\0", 36),
        "aaaaaaaa/aaaa-aaaa-aaaa-aaaaaaaaaaaa",
    };
    for (const std::string& id : escapes) {
        ASSERT_EQ(id.size(), 36u);
        // The bait is a complete upload of 1 byte with a data file of that size, so nothing except
        // the id can be the reason it is not found.
        UploadRecord bait = record_of(id, 1);
        bait.complete = true;
        // What a C string of the joined path would name: everything before the NUL.
        const std::string as_c_string = id.substr(0, id.find('\0'));
        // For the id with the NUL, an appended suffix would be cut off along with the rest, so its
        // bait is stored under the bare text before the NUL.
        const std::string suffix = as_c_string.size() == id.size() ? ".json" : "";
        write_file(store.records_directory() / (as_c_string + suffix), json::record_text(bait));
        write_file_of_size(
            store.files_directory() / (as_c_string + (suffix.empty() ? "" : ".data")), 1);

        auto loaded = load_upload(store, id);
        // An impossible id is answered as an upload that does not exist: the call succeeds and the
        // inner optional is empty.
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->has_value()) << id;
        auto completed = completed_upload(store, id);
        ASSERT_TRUE(completed.has_value());
        EXPECT_FALSE(completed->has_value());
        EXPECT_FALSE(StorageId::parse(id).has_value());
    }
}

TEST(SystemClockTest, FollowsTheWallClock) {
    // The clock is read between two readings that are rounded down to milliseconds in the same
    // way, so equal values are possible and the comparisons allow them.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::int64_t now = system_clock().now_millis();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST_F(PayloadStoreTest, ListingSortsNewestFirstAndSkipsBrokenRecords) {
    const PayloadStore store = open_private();
    // Two records share the time 300, which brings out the tie rule: the larger id comes first, so
    // the order is 3, 2, 1.
    store_record(store, record_of(id_for(1), 5, 100));
    store_record(store, record_of(id_for(2), 5, 300));
    store_record(store, record_of(id_for(3), 5, 300));
    const fs::path records = store.records_directory();
    // The text from which several broken records are made. Its length of 7 would show in the usage
    // below if one of them were read after all.
    const std::string valid = json::record_text(record_of(id_for(9), 7, 50));
    write_file(records / (id_for(4) + ".json"), "{\"complete\":false,");
    write_file(records / (id_for(5) + ".json"),
               valid.substr(0, valid.size() - 1) + ",\"length\":7}");  // duplicated member
    write_file(records / (id_for(6) + ".json"),
               std::string(valid).replace(valid.find("\"length\":7"), 10, "\"length\":\"7\""));
    write_file(records / (id_for(7) + ".json"),
               std::string(valid).replace(valid.find("\"length\":7"), 10, "\"length\":-7"));
    write_file(records / (id_for(8) + ".json"), "{\"id\":\"x\"}");
    write_file(records / (id_for(9) + ".json.tmp"), valid);
    write_file(records / (id_for(9) + ".txt"), valid);
    // A folder whose name fits a record has to be skipped like the broken files.
    fs::create_directories(records / (id_for(10) + ".json"));

    auto listed = list_upload_records(store);
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> ids;
    for (const UploadRecord& record : *listed) ids.push_back(record.id);
    EXPECT_EQ(ids, (std::vector<std::string>{id_for(3), id_for(2), id_for(1)}));

    auto usage = admission_usage(store);
    ASSERT_TRUE(usage.has_value());
    // Three readable records of 5 bytes each; the broken ones add nothing here either.
    EXPECT_EQ(*usage, 15u);
}

TEST_F(PayloadStoreTest, ListingFailsOnlyWhenTheRecordsDirectoryCannotBeOpened) {
    const PayloadStore store = open_private();
    // A single bad record is skipped, but a missing directory has to fail. An empty list would
    // otherwise look like a store without uploads.
    fs::remove_all(store.records_directory());
    auto listed = list_upload_records(store);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), StorageErrorKind::Io);
    EXPECT_EQ(listed.error().message(), "No such file or directory (os error 2)");
}

TEST_F(PayloadStoreTest, UsageCountsDeclaredLengthsOrphansAndPayloadTrees) {
    const PayloadStore store = open_private();
    // Only 10 of 1000 bytes have arrived, yet the upload counts in full, because the room for the
    // rest is already promised.
    UploadRecord receiving = record_of(id_for(1), 1000);
    receiving.offset = 10;
    store_record(store, receiving);
    write_file_of_size(store.files_directory() / (id_for(1) + ".data"), 10);  // counted as 1000
    write_file_of_size(store.files_directory() / (id_for(2) + ".data"), 33);  // orphan
    write_file_of_size(store.files_directory() / ("." + id_for(3) + ".move.tmp"), 500);
    write_file_of_size(store.files_directory() / "notes.txt", 500);
    write_file_of_size(store.posts_directory() / "p.post.json", 7);
    write_file_of_size(store.envelopes_directory() / "e.envelope.json", 11);
    write_file_of_size(store.spaces_directory() / "s" / "r" / "m.message.json", 13);

    auto usage = admission_usage(store);
    ASSERT_TRUE(usage.has_value()) << usage.error().message();
    // The sum is 1064. The temporary of a receive and the unrelated notes.txt are left out, and
    // the 10 bytes on disk are not added to the 1000 declared.
    EXPECT_EQ(*usage, 1000u + 33 + 7 + 11 + 13);

    // Here everything on disk counts at its actual size, including both 500 byte files and the
    // record's own text, while the declared 1000 plays no part.
    auto stored = stored_size(store.root);
    ASSERT_TRUE(stored.has_value());
    const auto record_bytes = fs::file_size(store.records_directory() / (id_for(1) + ".json"));
    EXPECT_EQ(*stored, 10u + 33 + 500 + 500 + 7 + 11 + 13 + record_bytes);
}

TEST_F(PayloadStoreTest, AdmissionAcceptsExactlyTheQuotaAndRefusesOneByteMore) {
    PayloadStore store = open_private(100);
    // A declared 60 and a post of 15 make 75, so 25 more reach the quota of 100 exactly and 26
    // would make 101.
    store_record(store, record_of(id_for(1), 60));
    write_file_of_size(store.posts_directory() / "p.post.json", 15);
    EXPECT_TRUE(check_admission(store, 25).has_value());
    auto refused = check_admission(store, 26);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StorageError::full());
}

TEST_F(PayloadStoreTest, SumsSaturateInsteadOfWrapping) {
    PayloadStore store = open_private(kMax);
    // The two lengths add up to 4 past the end of the range; a wrapped sum would report an almost
    // empty store.
    store_record(store, record_of(id_for(1), kMax - 5));
    store_record(store, record_of(id_for(2), 10));
    auto usage = admission_usage(store);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(*usage, kMax);
    EXPECT_TRUE(check_admission(store, kMax).has_value());  // saturated sum equals the quota

    store.quota_bytes = 1000;
    // Leaves only the record of 10 bytes, so now it is the addition of the new size that
    // overflows. Wrapped, it would fit easily into the quota of 1000.
    fs::remove(store.records_directory() / (id_for(1) + ".json"));
    EXPECT_EQ(check_admission(store, kMax - 5).error(), StorageError::full());  // wraps to 4
}

TEST_F(PayloadStoreTest, AdmissionFailsWithIoWhenFilesCannotBeWalked) {
    const PayloadStore store = open_private();
    fs::remove_all(store.files_directory());
    auto usage = admission_usage(store);
    ASSERT_FALSE(usage.has_value());
    EXPECT_EQ(usage.error().kind(), StorageErrorKind::Io);
    // Even a request for 0 bytes fails: a usage that cannot be determined is not taken as zero.
    EXPECT_EQ(check_admission(store, 0).error().kind(), StorageErrorKind::Io);
}

TEST_F(PayloadStoreTest, StoredSizeFollowsLinksAndTreatsOtherKindsAsEmpty) {
    const fs::path root = directory.path() / "tree";
    write_file_of_size(root / "a", 3);
    write_file_of_size(root / "sub" / "b", 4);
    write_file_of_size(directory.path() / "outside", 100);
    fs::create_symlink(directory.path() / "outside", root / "link-to-file");
    // This link leads back to the root, so a walk that follows links has to recognise where it has
    // been, or it would never end or would count files twice.
    fs::create_directory_symlink(root, root / "sub" / "loop");
    fs::create_symlink(directory.path() / "missing", root / "dangling");

    // Both plain files and the target of the file link count; the loop and the dangling link add
    // 0. A path that does not exist has size 0 and is not an error.
    EXPECT_EQ(stored_size(root).value(), 3u + 4 + 100);
    EXPECT_EQ(stored_size(root / "a").value(), 3u);
    EXPECT_EQ(stored_size(directory.path() / "absent").value(), 0u);
    EXPECT_EQ(removable_size(root).value(), 3u + 4);  // removing a link frees nothing it points at
}

TEST_F(PayloadStoreTest, QuotasChangeOnlyWhenBothStoresFit) {
    auto opened = open_stores(directory.path() / "data", {.private_bytes = 400, .public_bytes = 500});
    ASSERT_TRUE(opened.has_value());
    // A copy, because set_quotas changes the quotas in the object it is given. The private store
    // then holds 100 bytes and the public one 200.
    PayloadStores stores = *opened;
    write_file_of_size(stores.private_store.files_directory() / "x.data", 100);
    write_file_of_size(stores.public_store.posts_directory() / "p.post.json", 200);

    struct Case {
        std::uint64_t private_quota;
        std::uint64_t public_quota;
    };
    // Too small for the private store, for the public store, and for both. In the first two cases
    // the other quota would fit, yet it stays at its old value too, so both have to be checked
    // before either is changed.
    for (const Case c : {Case{99, 1000}, Case{1000, 199}, Case{99, 199}}) {
        auto refused = set_quotas(stores, {c.private_quota, c.public_quota});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  StorageError::invalid("Space quota cannot be smaller than stored data."));
        EXPECT_EQ(stores.private_store.quota_bytes, 400u);
        EXPECT_EQ(stores.public_store.quota_bytes, 500u);
    }
    // A quota equal to the stored size is accepted; one byte less was refused above.
    ASSERT_TRUE(set_quotas(stores, {.private_bytes = 100, .public_bytes = 200}).has_value());
    EXPECT_EQ(stores.private_store.quota_bytes, 100u);
    EXPECT_EQ(stores.public_store.quota_bytes, 200u);
}

}  // namespace
}  // namespace vesk
