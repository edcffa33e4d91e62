/*
 * Checks that the figures a StoreIndex gives for a store are those found by walking its
 * directories. Two PayloadStore values share one root: `indexed` carries an index, `walked` has
 * none, and expect_figures_of_a_walk compares their answers. Files are changed directly on disk,
 * through the store's own functions, and while no index is running, with the index then started
 * again from its saved file. The tables of changes are ordered lists, as later entries use files
 * left by earlier ones. All tests run once for every watcher setup.
 */
#include "storage/store_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/envelopes.hpp"
#include "storage/file_tree.hpp"
#include "storage/payload_store.hpp"
#include "storage/posts.hpp"
#include "storage/upload_record.hpp"
#include "storage/uploads.hpp"
#include "support/completed_uploads.hpp"
#include "support/manual_clock.hpp"
#include "support/numbered_ids.hpp"
#include "support/saved_file_damage.hpp"
#include "support/storage_fixture.hpp"
#include "support/watcher_setups.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using testing::overwrite_in_place;
using testing::saved_file_damages;
using testing::SavedFileDamage;
using testing::TemporaryDirectory;
using testing::write_file;
using testing::write_file_of_size;

// The same n gives the same id, which is how separate table entries get at one another's files.
std::string id(int n) {
    return testing::numbered_id("7b7b7b7b-0000-4000-8000-", n);
}

// The text depends on nothing but the arguments, so a caller can produce a stored record's text
// again without reading the file. n goes into the id and, as 1000 + n, into the times.
std::string record_text(int n, std::uint64_t length, std::optional<std::string> reservation) {
    return json::record_text(UploadRecord{false, 1000 + n, id(n), length, "", 0, 1000 + n, "ana",
                                          std::move(reservation)});
}

// Appending grows the existing file in place, so its other names and the links to it see the new
// size too.
void append_bytes(const fs::path& path, std::size_t count) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << std::string(count, 'a');
}

// A change to the store's files, applied without telling the index. `outside` is a directory
// beyond the store, for targets of links and second names.
struct Mutation {
    const char* what;
    std::function<void(const PayloadStore&, const fs::path& outside)> apply;
};

// Changes made behind the node's back, each followed by a comparison with a walk.
const Mutation kMutations[] = {
    {"a record and its data file added",
     [](const PayloadStore& store, const fs::path&) {
         // The declared length, 5000, differs from the 1200 bytes on disk, so a figure that mixes
         // up the two cannot agree with the walk by chance.
         write_file(store.records_directory() / (id(10) + ".json"), record_text(10, 5000, "r1"));
         write_file_of_size(store.files_directory() / (id(10) + ".data"), 1200);
     }},
    {"a record edited to the same size, its modification time restored",
     [](const PayloadStore& store, const fs::path&) {
         const fs::path path = store.records_directory() / (id(10) + ".json");
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         // 5000 and 9000 have equally many digits, as do "r1" and "r2" characters, so the two
         // texts are equally long. The assertion guards this, because a change in size would give
         // the edit away.
         const std::string old_text = record_text(10, 5000, "r1");
         const std::string new_text = record_text(10, 9000, "r2");
         ASSERT_EQ(old_text.size(), new_text.size());
         overwrite_in_place(path, new_text);
         // With the modification time put back, neither size nor that time shows the edit, yet the
         // declared length and the reservation have both changed.
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
     }},
    {"a data file appended to",
     [](const PayloadStore& store, const fs::path&) {
         append_bytes(store.files_directory() / (id(10) + ".data"), 300);
     }},
    {"a data file without a record added and truncated",
     [](const PayloadStore& store, const fs::path&) {
         const fs::path path = store.files_directory() / (id(11) + ".data");
         // The file grows and shrinks between two readings, so only its final 2500 bytes may
         // count. It stays without a record until two later entries name its id.
         write_file_of_size(path, 7000);
         fs::resize_file(path, 2500);
     }},
    {"a record renamed",
     [](const PayloadStore& store, const fs::path&) {
         // The record still names id 10 inside, so its file name no longer tells which upload it
         // belongs to.
         fs::rename(store.records_directory() / (id(10) + ".json"),
                    store.records_directory() / "renamed.json");
     }},
    {"a data file renamed away from its record",
     [](const PayloadStore& store, const fs::path&) {
         // The record for id 10 now has no data file, and the 1200 + 300 = 1500 bytes lie under id
         // 12, which has no record.
         fs::rename(store.files_directory() / (id(10) + ".data"),
                    store.files_directory() / (id(12) + ".data"));
     }},
    {"a record removed, its data file now counted by size",
     [](const PayloadStore& store, const fs::path&) {
         // A record for id 12 then comes and goes before the next reading. Its declared 40 bytes
         // must leave no trace, and the data file of 1500 bytes is again one without a record.
         fs::remove(store.records_directory() / "renamed.json");
         write_file(store.records_directory() / (id(12) + ".json"), record_text(12, 40, "r1"));
         fs::remove(store.records_directory() / (id(12) + ".json"));
     }},
    {"a record that no longer parses",
     [](const PayloadStore& store, const fs::path&) {
         // The record is whole first and then broken in place, with no reading in between, so
         // anything learnt from the first text has to be dropped.
         write_file(store.records_directory() / (id(13) + ".json"), record_text(13, 77, "r2"));
         overwrite_in_place(store.records_directory() / (id(13) + ".json"), "{broken");
     }},
    {"two records naming one id",
     [](const PayloadStore& store, const fs::path&) {
         // Both records name id 11, whose data file was left above. Removing the first must not
         // take the id away altogether: the second still declares 20 bytes for it.
         write_file(store.records_directory() / "first.json", record_text(11, 10, std::nullopt));
         write_file(store.records_directory() / "second.json", record_text(11, 20, std::nullopt));
         fs::remove(store.records_directory() / "first.json");
     }},
    {"a data file that is a link, its target growing",
     [](const PayloadStore& store, const fs::path& outside) {
         // One target is reached by two links in different folders, so a change in its size
         // concerns both.
         write_file_of_size(outside / "target.bin", 100);
         fs::create_symlink(outside / "target.bin", store.files_directory() / "linked.data");
         fs::create_symlink(outside / "target.bin", store.posts_directory() / "linked.post.json");
     }},
    {"the link's target grows",
     [](const PayloadStore&, const fs::path& outside) {
         // The target goes from 100 to 1000 bytes while nothing inside the store's own folders is
         // touched.
         append_bytes(outside / "target.bin", 900);
     }},
    {"a file with a second name outside the store, written there",
     [](const PayloadStore& store, const fs::path& outside) {
         // The file has one name inside the store and one outside. The next entry writes 4000
         // bytes through the outer name, so the envelope grows from 10 to 4010 bytes without its
         // own name being used.
         write_file_of_size(store.envelopes_directory() / "shared.envelope.json", 10);
         fs::create_hard_link(store.envelopes_directory() / "shared.envelope.json",
                              outside / "shared");
     }},
    {"the second name written",
     [](const PayloadStore&, const fs::path& outside) { append_bytes(outside / "shared", 4000); }},
    {"rooms added deep under the spaces",
     [](const PayloadStore& store, const fs::path&) {
         // Several levels of folders appear together with their content, so files may be there
         // before a watch on the new folders could be in place.
         write_file_of_size(store.spaces_directory() / id(1) / id(2) / "m.message.json", 333);
         write_file_of_size(store.spaces_directory() / id(1) / id(3) / "m.message.json", 444);
     }},
    {"a room removed and a message grown",
     [](const PayloadStore& store, const fs::path&) {
         // The 444 bytes of one room go and the other room's message grows from 333 to 343, so a
         // loss and a gain have to be taken in together.
         fs::remove_all(store.spaces_directory() / id(1) / id(3));
         append_bytes(store.spaces_directory() / id(1) / id(2) / "m.message.json", 10);
     }},
    {"a file beside the five folders",
     [](const PayloadStore& store, const fs::path&) {
         // No expected number is written down: what such a file counts for is whatever the walk
         // says.
         write_file_of_size(store.root / "notes.txt", 5000);
     }},
    {"a linked directory",
     [](const PayloadStore& store, const fs::path& outside) {
         // The folder's content lies outside the store and is reachable only through the link. The
         // next entry adds 360 bytes to these 640 without touching the link.
         write_file_of_size(outside / "linked" / "inside.bin", 640);
         fs::create_directory_symlink(outside / "linked", store.posts_directory() / "dir");
     }},
    {"the linked directory's content grows",
     [](const PayloadStore&, const fs::path& outside) {
         write_file_of_size(outside / "linked" / "more.bin", 360);
     }},
    {"the link removed", [](const PayloadStore& store,
                            const fs::path&) { fs::remove(store.posts_directory() / "dir"); }},
    {"the records folder replaced",
     [](const PayloadStore& store, const fs::path&) {
         // A watch stays with the directory it was set on, not with the path. After the rename the
         // path leads to a new folder, and the record for id 20 in it must be found.
         fs::rename(store.records_directory(), store.root / "old-records");
         fs::create_directory(store.records_directory());
         write_file(store.records_directory() / (id(20) + ".json"), record_text(20, 123, "r1"));
     }},
    {"the old records folder moved back",
     [](const PayloadStore& store, const fs::path&) {
         // The record for id 20 disappears with its folder, and the earlier records apply again
         // although none of those files was written to.
         fs::remove_all(store.records_directory());
         fs::rename(store.root / "old-records", store.records_directory());
     }},
    {"a directory in the files folder named like a data file",
     [](const PayloadStore& store, const fs::path&) {
         // The name fits the pattern of a data file but belongs to a directory, with 50 bytes in a
         // file inside it.
         fs::create_directory(store.files_directory() / "odd.data");
         write_file_of_size(store.files_directory() / "odd.data" / "inside", 50);
     }},
    {"that directory filled until its own size grows",
     [](const PayloadStore& store, const fs::path&) {
         const fs::path odd = store.files_directory() / "odd.data";
         struct stat before {
         }, after{};
         ASSERT_EQ(::stat(odd.c_str(), &before), 0);
         // 300 names of over 200 characters take more than 60,000 bytes, enough to make the
         // directory itself grow on many file systems. The files are empty, so they add no bytes
         // of their own. The assertion below stops the test where the directory's size stays the
         // same, as the case would then prove nothing.
         for (int n = 0; n < 300; ++n)
             write_file_of_size(odd / (std::string(200, 'n') + std::to_string(n)), 0);
         ASSERT_EQ(::stat(odd.c_str(), &after), 0);
         ASSERT_NE(before.st_size, after.st_size) << "the directory's own size must change";
     }},
    {"many changes at once, more than the kernel queues",
     [](const PayloadStore& store, const fs::path&) {
         // Linux merges a queued event with an identical one just before it, so the appends
         // alternate between two files to keep events apart. The 18,000 appends are meant to
         // overflow the queue, and the index must still arrive at the sizes after events were
         // lost: 2500 + 9000 = 11,500 bytes for id 11 and 1500 + 9000 = 10,500 for id 12.
         for (int n = 0; n < 9000; ++n) {
             append_bytes(store.files_directory() / (id(11) + ".data"), 1);
             append_bytes(store.files_directory() / (id(12) + ".data"), 1);
         }
     }},
    {"every record removed with its folder",
     [](const PayloadStore& store, const fs::path&) { fs::remove_all(store.records_directory()); }},
    {"the records folder back, empty",
     [](const PayloadStore& store, const fs::path&) {
         // In the entry before this one the folder was missing altogether. Here it is empty, and
         // the index has to notice that it is back.
         fs::create_directory(store.records_directory());
     }},
};

// Holds the two views of the store. Tests change files through `walked` when the index must find
// out by itself, and through `indexed` when the store's own functions are to keep it informed.
class StoreIndexTest : public ::testing::TestWithParam<testing::WatcherSetup> {
  protected:
    void SetUp() override {
        auto stores = open_stores(directory.path() / "data", {1ull << 40, 1ull << 40});
        ASSERT_TRUE(stores);
        // `walked` is copied from `indexed` once the root, the clock and the missing post cache
        // are set, so the index is the only difference between them. Clearing its pointer also
        // leaves `indexed` as the sole owner of the index, which restart relies on.
        indexed = stores->private_store;
        indexed.post_cache = nullptr;
        indexed.index = std::make_shared<StoreIndex>(indexed.root, GetParam().mode);
        // This clock runs an hour ahead, so files written a moment ago already look old to the
        // index.
        if (GetParam().settled_at_once) indexed.clock = &later;
        walked = indexed;
        walked.index = nullptr;
        fs::create_directory(outside());

        // The first content is created through `walked`, so the index is not told of it. One
        // upload declares 4096 bytes under r1 and receives 1000; the other declares 100 without a
        // reservation and receives none.
        auto first = create_upload(testing::direct_lock(walked), 4096, "", "ana", UploadReservation{"r1", 1ull << 40});
        auto second = create_upload(testing::direct_lock(walked), 100, "", "ana", std::nullopt);
        ASSERT_TRUE(first && second);
        append_bytes(walked.data_path(*StorageId::parse(first->id)), 1000);
        write_file_of_size(walked.posts_directory() / (id(1) + ".post.json"), 420);
        write_file_of_size(walked.envelopes_directory() / (id(1) + ".envelope.json"), 310);
    }

    fs::path outside() const { return directory.path() / "outside"; }

    // Where the index is saved between runs, beside the store, as the node keeps it.
    fs::path saved_index() const { return directory.path() / "data" / "private.index.cache"; }
    // Unlike the index made in SetUp, this one is given the path of the saved file, so tests about
    // restarts have to put it in place first.
    std::shared_ptr<StoreIndex> started_index() const {
        return std::make_shared<StoreIndex>(indexed.root, GetParam().mode, saved_index());
    }
    // The index goes as a stopping node's does, saving what it knows (by the test's clock, so
    // that files count as settled as they do for the figures); `while_stopped` changes what it
    // cannot see; then a new index starts from the saved file.
    void restart(const std::function<void()>& while_stopped) {
        (void)indexed.index->save(*indexed.clock);
        // This drops the last reference, so the old index is gone before the files change and
        // cannot observe what `while_stopped` does. The new one is made only afterwards and has to
        // find the changes by comparing its saved state with the disk.
        indexed.index.reset();
        while_stopped();
        indexed.index = started_index();
    }

    // Asks both views for the same figures and expects equal answers. Where a figure may be
    // unavailable, such as the record count without a records folder, the index must fail exactly
    // when the walk does, so presence is compared before the value.
    void expect_figures_of_a_walk(const std::string& after) {
        SCOPED_TRACE(after);
        // First, so that no other figure has brought the index up to date before it.
        const StoreFigures figures = store_figures(indexed);
        ASSERT_TRUE(figures.stored_size);
        EXPECT_EQ(*figures.stored_size, stored_size(walked.root).value());
        auto walked_count = upload_record_count(walked);
        ASSERT_EQ(figures.upload_record_count.has_value(), walked_count.has_value());
        if (walked_count) {
            EXPECT_EQ(*figures.upload_record_count, *walked_count);
        }

        auto admission = admission_usage(indexed);
        auto walked_admission = admission_usage(walked);
        ASSERT_EQ(admission.has_value(), walked_admission.has_value());
        if (admission) {
            EXPECT_EQ(*admission, *walked_admission);
        }

        // used_bytes is checked against the walked size as well, so two ways of asking the index
        // for the total must agree with one measurement.
        auto used = used_bytes(indexed);
        ASSERT_TRUE(used);
        EXPECT_EQ(*used, stored_size(walked.root).value());

        // Here the count is held against the number of records actually listed, a second source
        // beside the walked count used above.
        auto count = upload_record_count(indexed);
        auto listed = list_upload_records(walked);
        ASSERT_EQ(count.has_value(), listed.has_value());
        if (count) {
            EXPECT_EQ(*count, listed->size());
        }

        // In the tests that apply the table of changes nothing is charged to r3, so it stands for
        // a reservation without uploads. The removal test charges its uploads to it.
        for (const char* reservation : {"r1", "r2", "r3"}) {
            auto reserved = reserved_upload_bytes(indexed, reservation);
            auto walked_reserved = reserved_upload_bytes(walked, reservation);
            ASSERT_EQ(reserved.has_value(), walked_reserved.has_value());
            if (reserved) {
                EXPECT_EQ(*reserved, *walked_reserved) << reservation;
            }
        }
    }

    // Members are destroyed in reverse order, so the stores and the index go before the directory
    // they refer to and before this clock, to which both stores may hold a pointer.
    ManualClock later{system_clock().now_millis() + 3'600'000};
    TemporaryDirectory directory;
    PayloadStore indexed;
    PayloadStore walked;
};

// Each change is followed by two comparisons. The first shows that it was noticed, the second that
// using the index again neither loses it nor applies it twice.
TEST_P(StoreIndexTest, EveryFigureIsThatOfAWalkAfterEachChangeBehindItsBack) {
    expect_figures_of_a_walk("first use");
    expect_figures_of_a_walk("second use");
    for (const Mutation& mutation : kMutations) {
        // Going through `walked` matters: it has no index, so no store function can pass word of
        // the change.
        mutation.apply(walked, outside());
        // A failed ASSERT inside the lambda returns from the lambda only. Without this check the
        // later entries would run on files that were not set up.
        if (HasFatalFailure()) return;
        expect_figures_of_a_walk(mutation.what);
        expect_figures_of_a_walk(std::string(mutation.what) + ", used again");
    }
}

TEST_P(StoreIndexTest, TheStoresOwnWritesAreCountedAtOnce) {
    // Figures read between the writes of an upload's life, as the node reads them between
    // requests.
    expect_figures_of_a_walk("before");
    // The calls go through `indexed` this time. Only the arriving bytes are appended straight to
    // the data file, until the upload holds all 2048 it declared.
    auto created = create_upload(testing::direct_lock(indexed), 2048, "", "ana", UploadReservation{"r2", 1ull << 40});
    ASSERT_TRUE(created);
    expect_figures_of_a_walk("created");
    append_bytes(indexed.data_path(*StorageId::parse(created->id)), 2048);
    expect_figures_of_a_walk("bytes arrived");
    ASSERT_TRUE(terminate_upload(indexed, created->id, "ana", true));
    expect_figures_of_a_walk("terminated");
    ASSERT_TRUE(testing::clear(indexed));
    expect_figures_of_a_walk("cleared");
}

// One way of removing uploads charged to a reservation, with whatever it needs created first.
struct Removal {
    // `upload` makes a completed upload of the given size charged to r3 and returns its id, so an
    // entry can create just the uploads it is going to remove.
    const char* what;
    std::function<void(const PayloadStore&, const std::function<std::string(std::size_t)>& upload)>
        remove;
};

// The size has to be the upload's real one, so callers pass the same number to both, as in
// photo_of(upload(10), 10).
Attachment photo_of(const std::string& upload_id, std::uint64_t size) {
    return {upload_id, "image", "image/png", "a.png", size, std::nullopt, std::nullopt};
}

const Removal kRemovals[] = {
    {"an empty upload terminated",
     [](const PayloadStore& store, const auto& upload) {
         ASSERT_TRUE(terminate_upload(store, upload(0), "ana", false));
     }},
    {"a post deleted that held a photo beside an empty upload",
     [](const PayloadStore& store, const auto& upload) {
         Post post;
         // The post names r3, the reservation under which its uploads were made. Deleting it
         // removes an upload that counts 10 bytes and one that counts none in a single step.
         post.attachments = {photo_of(upload(10), 10), photo_of(upload(0), 0)};
         post.author = "ana";
         post.id = id(40);
         post.public_reservation_id = "r3";
         ASSERT_TRUE(create_post(store, post, "ana", std::nullopt));
         ASSERT_TRUE(delete_post(store, post.id, "ana", false));
     }},
    {"an envelope deleted by its recipient",
     [](const PayloadStore& store, const auto& upload) {
         Envelope envelope;
         // The same mixture with 0 and 7 bytes, but removed through the recipient's deletion and
         // not the author's.
         envelope.attachments = {{upload(0), "a/b", "empty", 0}, {upload(7), "a/b", "seven", 7}};
         envelope.id = id(41);
         envelope.recipient = "bo";
         envelope.sender = "ana";
         ASSERT_TRUE(create_envelope(store, envelope, "ana", "r3"));
         ASSERT_EQ(delete_envelope_for(store, envelope.id, "bo"), true);
     }},
    {"a stale upload swept beside an empty one",
     [](const PayloadStore& store, const auto& upload) {
         upload(0);
         // This upload declares 50 bytes and receives none, so it is unfinished when the sweep
         // runs, unlike the completed empty one.
         ASSERT_TRUE(create_upload(testing::direct_lock(store), 50, "", "ana", UploadReservation{"r3", 1ull << 40}));
         ASSERT_TRUE(sweep_stale_uploads(testing::direct_lock(store), 0));
     }},
    {"a record removed behind the node's back",
     [](const PayloadStore& store, const auto& upload) {
         // Only the record goes, and without any store function, so the index has to find out from
         // the disk.
         fs::remove(store.record_path(*StorageId::parse(upload(0))));
     }},
    {"the store cleared with several empty uploads in it",
     [](const PayloadStore& store, const auto& upload) {
         // The sum for r3 is 0 + 0 + 5 = 5 with these three uploads, while four records including
         // the kept one are charged to it. Clearing must bring both to nothing.
         upload(0);
         upload(0);
         upload(5);
         ASSERT_TRUE(testing::clear(store));
     }},
};

// An index that forgot a reservation as soon as its sum reached zero would still meet removals for
// it afterwards. So one empty upload is kept through each removal and is taken away last.
TEST_P(StoreIndexTest, EmptyUploadsUnderOneReservationGoByEveryKindOfRemoval) {
    // Empty uploads charge their reservation nothing, so its sum falls to zero while some remain.
    const auto upload = [this](std::size_t size) {
        return testing::completed_upload_of(indexed, "ana", size, "r3");
    };
    for (const Removal& removal : kRemovals) {
        SCOPED_TRACE(removal.what);
        // This upload may itself be gone after a removal that clears the whole store, which is why
        // the result of terminating it later is ignored.
        const std::string kept = upload(0);
        expect_figures_of_a_walk("an empty upload kept");
        removal.remove(indexed, upload);
        if (HasFatalFailure()) return;
        expect_figures_of_a_walk("removed");
        (void)terminate_upload(indexed, kept, "ana", false);
        expect_figures_of_a_walk("the kept one terminated");
    }
}

// The index exists from SetUp on but is first asked here, after another record was written. With
// the root removed, used space is a plain 0, while admission usage and the record count have no
// value to give.
TEST_P(StoreIndexTest, AnIndexBuiltLateAgreesAndAMissingStoreIsNoStore) {
    write_file(indexed.records_directory() / (id(30) + ".json"), record_text(30, 1, "r1"));
    expect_figures_of_a_walk("built after the content");
    fs::remove_all(indexed.root);
    auto used = used_bytes(indexed);
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, 0u);
    EXPECT_FALSE(admission_usage(indexed));
    EXPECT_FALSE(upload_record_count(indexed));
}

// Applies the same changes as the test on a running index, but while no index exists. There are no
// events to rely on, so the saved state must be checked against the files.
TEST_P(StoreIndexTest, EveryFigureIsThatOfAWalkAfterRestartsWithChangesMadeWhileStopped) {
    indexed.index = started_index();
    expect_figures_of_a_walk("first run");
    restart([] {});
    // restart ignores the result of saving, so this is what proves that a file was written.
    // Without it, an index built afresh at every start would pass the whole test.
    ASSERT_TRUE(fs::is_regular_file(saved_index()));
    expect_figures_of_a_walk("restarted without changes");
    for (const Mutation& mutation : kMutations) {
        restart([&] { mutation.apply(walked, outside()); });
        if (HasFatalFailure()) return;
        expect_figures_of_a_walk(std::string(mutation.what) + ", while stopped");
        expect_figures_of_a_walk(std::string(mutation.what) + ", used again");
    }
}

// Damage done to the saved file while the node is stopped.
const std::vector<SavedFileDamage> kDamages =
    saved_file_damages({"a declared length changed", [](const fs::path& saved) {
                            // The record of 4096 bytes said to be of 8192.
                            testing::change_saved_number(saved, 4096, 8192);
                        }});

// A damaged file may cost time but must not alter a figure. With a length of 8192 in place of 4096
// the file can still look plausible, and believing it would give figures that differ from the
// walk's.
TEST_P(StoreIndexTest, ASavedIndexThatIsNotWholeIsNotTrusted) {
    for (const SavedFileDamage& damage : kDamages) {
        SCOPED_TRACE(damage.what);
        // Every round begins without a saved file, so the damage of the round before has no
        // influence on its first run.
        fs::remove_all(saved_index());
        indexed.index = started_index();
        expect_figures_of_a_walk("first run");
        // restart saves first and calls this afterwards, so the damage hits a freshly written file
        // just before the next index reads it.
        restart([&] { damage.apply(saved_index()); });
        if (HasFatalFailure()) return;
        expect_figures_of_a_walk("restarted");
        // The second restart has no damage: the index that recovered must save a file from which
        // the following one can start with correct figures.
        restart([] {});
        expect_figures_of_a_walk("restarted after saving again");
    }
}

// The setups supply the watcher mode and whether files count as settled at once. The figures
// expected are the same for all of them.
INSTANTIATE_TEST_SUITE_P(Modes, StoreIndexTest, testing::watcher_setups(),
                         testing::watcher_setup_name);

}  // namespace
}  // namespace vesk
