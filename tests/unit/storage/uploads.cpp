/*
 * Takes uploads through their whole life in a store on disk: creation, appended chunks,
 * completion, termination and the sweep of abandoned ones. An upload is a JSON record in the
 * records directory plus a ".data" file in the files directory, and the tests compare the two
 * after success, refusal and interruption. Fixture helpers create an upload, append at a given
 * offset and read the record back from disk, while tests of a bare error or a race call the
 * storage functions themselves. Time and disk behaviour are steered by pointing the store's clock
 * or file_system at a local fake before the call under test.
 */
#include "storage/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/body_reception.hpp"
#include "storage/file_tree.hpp"
#include "storage/storage_id.hpp"
#include "support/faulty_file_system.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_source.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using testing::read_file;
using testing::ScriptedSource;
using testing::set_modification_time;
using testing::write_file;
using testing::write_file_of_size;

// The byte at absolute position p is p % 251, so pieces made separately join up: pattern(0,
// 100'000) followed by pattern(100'000, 50'000) equals pattern(0, 150'000). As 251 divides no
// power of two, a block written 1024 bytes out of place differs from the expected one in each byte
// (1024 % 251 is 20).
std::string pattern(std::uint64_t from, std::uint64_t count) {
    std::string bytes(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((from + i) % 251);
    return bytes;
}

class UploadsTest : public testing::OneStoreTest<testing::StoreKind::Public> {
  protected:
    // A failed creation is recorded as a test failure and yields a default record, so the caller
    // runs on. The error text is streamed only when the expectation fails, so error() is not asked
    // of a successful result. Tests that expect a refusal call create_upload themselves.
    UploadRecord create(std::uint64_t length, std::string_view creator = "ana",
                        std::optional<UploadReservation> reservation = std::nullopt) {
        auto created = create_upload(testing::direct_lock(store), length, "", creator, reservation);
        EXPECT_TRUE(created.has_value()) << created.error().message();
        return created.value_or(UploadRecord{});
    }

    // Declares exactly as many bytes as the body holds, so the two cannot disagree; tests of a
    // short body go through append_from. Just the id is taken from the record, which may therefore
    // be an old copy, and the offset is always the caller's.
    StorageResult<UploadRecord> append(const UploadRecord& record, std::uint64_t offset,
                                       std::string bytes, std::string_view caller = "ana",
                                       bool owner = false) {
        ScriptedSource source(std::move(bytes));
        const std::uint64_t length = source_length(source);
        return append_from(source, record.id, offset, length, caller, owner);
    }

    // The record an append committed; an interrupted append counts as a failure here.
    StorageResult<UploadRecord> append_from(ByteSource& source, std::string_view id,
                                            std::uint64_t offset, std::uint64_t length,
                                            std::string_view caller = "ana", bool owner = false) {
        auto appended = append_upload_chunk(testing::direct_lock(store), writers, id, offset,
                                            length, source, {}, caller, owner);
        if (!appended) return storage_failure(appended.error());
        // An interrupted append still returns a record, so without this line a test would take a
        // partly written chunk for a whole one.
        if (appended->interrupted) return storage_failure(StorageError::invalid("interrupted"));
        return appended->record;
    }

    // Two layers are unwrapped: the outer result fails when the record cannot be read, the inner
    // optional is empty when there is none. Either case fails the test and gives a default record.
    UploadRecord stored(const std::string& id) {
        auto loaded = load_upload(store, id);
        EXPECT_TRUE(loaded.has_value() && loaded->has_value());
        return loaded.value_or(std::nullopt).value_or(UploadRecord{});
    }

    fs::path data_path(const std::string& id) { return store.files_directory() / (id + ".data"); }

    // Drains a copy, so the source handed to the append is still unread and its count of reads is
    // untouched. A read error ends the sum just as the end of the body does, leaving the bytes
    // delivered before it.
    static std::uint64_t source_length(const ScriptedSource& source) {
        ScriptedSource copy = source;
        std::uint64_t total = 0;
        char buffer[4096];
        while (true) {
            auto got = copy.read(buffer, sizeof buffer);
            if (!got || *got == 0) return total;
            total += *got;
        }
    }

    // Shared by each append a test makes through the fixture, including those of two racing
    // threads, which have to meet in the same object.
    UploadWriters writers;
};

TEST_F(UploadsTest, CreationWritesAnEmptyDataFileAndTheRecord) {
    // Read before the creation, so it is a lower bound for created_at that needs no fixed clock.
    const std::int64_t before = system_clock().now_millis();
    auto created =
        create_upload(testing::direct_lock(store), 42, "filename YS50eHQ=", "ana", UploadReservation{"r1", 100});
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(is_storage_id(created->id));
    // Index 14 is the first digit of the third group: eight digits, a dash, four digits and a dash
    // come before it.
    EXPECT_EQ(created->id[14], '4');  // version 4
    // Compares the id with its own lower-cased copy, which holds only if it has no upper-case
    // letter.
    EXPECT_EQ(created->id, [&] {
        std::string lower = created->id;
        for (char& c : lower) c = static_cast<char>(std::tolower(c));
        return lower;
    }());
    EXPECT_FALSE(created->complete);
    EXPECT_EQ(created->length, 42u);
    EXPECT_EQ(created->offset, 0u);
    EXPECT_GE(created->created_at, before);
    EXPECT_EQ(created->created_at, created->updated_at);
    EXPECT_EQ(created->created_by, "ana");
    EXPECT_EQ(created->public_reservation_id, "r1");
    // The record returned must equal the one read back from disk, not just carry the same id.
    EXPECT_EQ(stored(created->id), *created);
    EXPECT_EQ(fs::file_size(data_path(created->id)), 0u);
}

// With nothing to wait for, creation itself marks the upload complete and completed_upload finds
// it without any append. The empty chunk is then refused at the matching offset 0, whereas an
// unfinished upload accepts one.
TEST_F(UploadsTest, AZeroLengthUploadIsCompleteAtOnceAndRefusesChunks) {
    const UploadRecord record = create(0);
    EXPECT_TRUE(record.complete);
    auto completed = completed_upload(store, record.id);
    ASSERT_TRUE(completed.has_value() && completed->has_value());
    EXPECT_EQ((*completed)->data_path, data_path(record.id));
    EXPECT_EQ(append(record, 0, "").error(), StorageError::offset_mismatch(0));
}

// The limit is inclusive: 8192 characters pass and 8193 do not. A line feed and a carriage return
// are each refused on their own, with the same error as excess length.
TEST_F(UploadsTest, MetadataMustBeShortAndOnOneLine) {
    EXPECT_TRUE(create_upload(testing::direct_lock(store), 1, std::string(8192, 'm'), "ana", std::nullopt).has_value());
    for (const std::string& metadata :
         {std::string(8193, 'm'), std::string("filename a\nb"), std::string("filename a\rb")}) {
        EXPECT_EQ(create_upload(testing::direct_lock(store), 1, metadata, "ana", std::nullopt).error(),
                  StorageError::invalid("Upload metadata is invalid."));
    }
}

// Declared lengths count from creation, before a byte arrives. Under r1, 60 of 100 are taken: 41
// more would make 101 and is refused, 40 makes exactly 100 and is admitted, and after that even 1
// is too many. Bob's 500 under r2 and his 500 without a reservation do not weigh on r1.
TEST_F(UploadsTest, AReservationLimitsTheDeclaredLengthsCreatedUnderIt) {
    create(60, "ana", UploadReservation{"r1", 100});
    create(500, "bob", UploadReservation{"r2", 1000});
    create(500, "bob");
    EXPECT_EQ(create_upload(testing::direct_lock(store), 41, "", "ana", UploadReservation{"r1", 100}).error(),
              StorageError::full());
    EXPECT_TRUE(create_upload(testing::direct_lock(store), 40, "", "ana", UploadReservation{"r1", 100}).has_value());
    EXPECT_EQ(create_upload(testing::direct_lock(store), 1, "", "ana", UploadReservation{"r1", 100}).error(),
              StorageError::full());
}

// The quota also counts declared lengths, since the data files here are still empty: 70 + 31 is
// over 100, 70 + 30 just fits. The last length is the largest 64-bit value; added to the 100
// already admitted it would wrap round to 99 and seem to fit, so the check must not rely on a
// plain sum.
TEST_F(UploadsTest, CreationIsAdmittedAgainstTheStoreQuota) {
    store.quota_bytes = 100;
    create(70);
    EXPECT_EQ(create_upload(testing::direct_lock(store), 31, "", "ana", std::nullopt).error(), StorageError::full());
    EXPECT_TRUE(create_upload(testing::direct_lock(store), 30, "", "ana", std::nullopt).has_value());
    EXPECT_EQ(create_upload(testing::direct_lock(store), 18446744073709551615u, "", "ana", std::nullopt).error(),
              StorageError::full());
}

TEST_F(UploadsTest, ChunksFillTheUploadUntilComplete) {
    const UploadRecord record = create(150'000);
    auto first = append(record, 0, pattern(0, 100'000));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->offset, 100'000u);
    EXPECT_FALSE(first->complete);
    EXPECT_EQ(stored(record.id), *first);
    // An unfinished upload is an empty answer, not an error, which is why the result is
    // dereferenced here and the optional inside it is tested.
    EXPECT_FALSE(completed_upload(store, record.id)->has_value());

    auto last = append(record, 100'000, pattern(100'000, 50'000));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->offset, 150'000u);
    EXPECT_TRUE(last->complete);
    EXPECT_EQ(read_file(data_path(record.id)), pattern(0, 150'000));
    auto completed = completed_upload(store, record.id);
    ASSERT_TRUE(completed.has_value() && completed->has_value());
    EXPECT_EQ((*completed)->size, 150'000u);
    EXPECT_EQ((*completed)->record, *last);
    // Completion closes the upload for good: even an empty chunk at the exact end is refused, and
    // the error still names the offset held.
    EXPECT_EQ(append(record, 150'000, "").error(), StorageError::offset_mismatch(150'000));
}

// The bound is checked on the size of the requests the source received: however long the body, no
// single read may ask for more than kBodyBufferSize. The file is then compared whole, as joining
// many small reads must neither lose nor repeat bytes.
TEST_F(UploadsTest, TheBodyIsStreamedThroughOneBoundedBuffer) {
    const UploadRecord record = create(300'000);
    ScriptedSource source(pattern(0, 300'000), 1000);
    auto appended = append_from(source, record.id, 0, 300'000);
    ASSERT_TRUE(appended.has_value());
    EXPECT_LE(source.largest_request, kBodyBufferSize);
    EXPECT_EQ(read_file(data_path(record.id)), pattern(0, 300'000));
}

// Refusals name the offset the record holds, here 100, so a client learns where to resume.
TEST_F(UploadsTest, AWrongOffsetOrAnOversizedChunkIsRefusedBeforeReading) {
    const UploadRecord record = create(200);
    ASSERT_TRUE(append(record, 0, pattern(0, 100)).has_value());

    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
    };
    // The first case starts behind the stored offset and the second leaves a gap after it. The
    // third starts at the right place but would end at 201 in an upload of 200. None may touch the
    // body, so the count of reads stays 0.
    for (const Case c : {Case{0, 10}, Case{150, 10}, Case{100, 101}}) {
        ScriptedSource source(pattern(c.offset, c.length));
        auto refused = append_from(source, record.id, c.offset, c.length);
        EXPECT_EQ(refused.error(), StorageError::offset_mismatch(100));
        EXPECT_EQ(source.reads, 0);
    }
    EXPECT_EQ(fs::file_size(data_path(record.id)), 100u);

    // The same overrun on an upload with 5 bytes left: 15 + 10 is 25, past the declared 20, and
    // the chunk is refused whole instead of being cut to fit.
    const UploadRecord small = create(20);
    ASSERT_TRUE(append(small, 0, pattern(0, 15)).has_value());
    EXPECT_EQ(append(small, 15, pattern(15, 10)).error(), StorageError::offset_mismatch(15));
    EXPECT_EQ(fs::file_size(data_path(small.id)), 15u);
}

TEST_F(UploadsTest, AShortBodyLeavesTheRecordAtItsLastGoodOffset) {
    const UploadRecord record = create(100);
    ASSERT_TRUE(append(record, 0, pattern(0, 20)).has_value());
    // Kept to compare whole records later: a failed append may move neither the offset nor the
    // write time.
    const UploadRecord before = stored(record.id);

    // Forty bytes arrive where eighty were declared. The body ends without an error, so only the
    // count shows that it is short.
    ScriptedSource half(pattern(20, 40));
    auto cut = append_from(half, record.id, 20, 80);
    EXPECT_EQ(cut.error(), StorageError::invalid("Upload chunk is incomplete."));
    EXPECT_EQ(stored(record.id), before);

    ScriptedSource broken(pattern(20, 10), 1 << 20, "Connection reset by peer (os error 104)");
    // A body that fails to arrive is the client's doing, not the store's.
    auto failed = append_from(broken, record.id, 20, 80);
    EXPECT_EQ(failed.error(), StorageError::invalid("Upload chunk is incomplete."));
    EXPECT_EQ(stored(record.id), before);
    // The file may hold a tail the record does not know of, but never fewer bytes than the record
    // claims. A record ahead of its file would promise data that is not there.
    EXPECT_LE(stored(record.id).offset, fs::file_size(data_path(record.id)));

    // Resuming at 20 writes over whatever the two failed attempts left behind it, and the final
    // comparison shows that no stray byte survives.
    auto resumed = append(record, 20, pattern(20, 80));
    ASSERT_TRUE(resumed.has_value());
    EXPECT_TRUE(resumed->complete);
    EXPECT_EQ(read_file(data_path(record.id)), pattern(0, 100));
}

TEST_F(UploadsTest, AnEmptyChunkKeepsTheOffsetAndRefreshesTheWriteTime) {
    UploadRecord record = create(10);
    ASSERT_TRUE(append(record, 0, pattern(0, 4)).has_value());
    record = stored(record.id);
    // A write time of 1 is put on disk by hand, so the refreshed one is sure to be greater without
    // the test having to sleep. The sweep judges age by this field, so an empty chunk keeps an
    // unfinished upload from being swept.
    record.updated_at = 1;
    ASSERT_TRUE(write_atomically(real_file_system(),
                                 store.records_directory() / (record.id + ".json"),
                                 json::record_text(record)));
    auto refreshed = append(record, 4, "");
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(refreshed->offset, 4u);
    EXPECT_GT(refreshed->updated_at, 1);
}

// The creator's name is compared with the caller's unless the owner flag is set, and termination
// follows the same rule as appending.
TEST_F(UploadsTest, OnlyTheCreatorOrTheOwnerMayWrite) {
    const UploadRecord record = create(10, "ana");
    EXPECT_EQ(append(record, 0, "abc", "bob", false).error(), StorageError::forbidden());
    EXPECT_TRUE(append(record, 0, "abc", "bob", true).has_value());
    EXPECT_EQ(terminate_upload(store, record.id, "bob", false).error(), StorageError::forbidden());

    // A record with no creator matches no name, not even that of the caller who made it: an absent
    // creator must not be read as "anyone".
    UploadRecord anonymous = create(10);
    anonymous.created_by = std::nullopt;
    ASSERT_TRUE(write_atomically(real_file_system(),
                                 store.records_directory() / (anonymous.id + ".json"),
                                 json::record_text(anonymous)));
    EXPECT_EQ(append(anonymous, 0, "x", "ana", false).error(), StorageError::forbidden());
}

TEST_F(UploadsTest, MissingUploadsAreNotFoundAndBrokenRecordsAreIo) {
    ScriptedSource source("x");
    // One id is well formed but unknown, the other is shaped like a path out of the folder; both
    // get the same answer. The owner flag is set so that a refusal cannot be about rights.
    for (const std::string id : {"0f8fad5b-d9cb-469f-a165-70867728950e", "../records/x"}) {
        EXPECT_EQ(append_from(source, id, 0, 1, "ana", true).error(), StorageError::not_found());
        EXPECT_EQ(terminate_upload(store, id, "ana", true).error(), StorageError::not_found());
        EXPECT_FALSE(load_upload(store, id)->has_value());
    }
    // A record cut off in the middle of its JSON is reported as an Io error. Calling it not found
    // would hide that an upload exists and is damaged.
    const std::string broken = "0f8fad5b-d9cb-469f-a165-70867728950f";
    write_file(store.records_directory() / (broken + ".json"), "{\"complete\":tru");
    EXPECT_EQ(load_upload(store, broken).error().kind(), StorageErrorKind::Io);
    EXPECT_EQ(append_from(source, broken, 0, 1, "ana", true).error().kind(), StorageErrorKind::Io);
    EXPECT_EQ(completed_upload(store, broken).error().kind(), StorageErrorKind::Io);
}

// The record still says complete, but without its data file the upload is treated as not
// completed: an empty answer, not an error.
TEST_F(UploadsTest, CompletedUploadNeedsItsDataFile) {
    const UploadRecord record = create(3);
    ASSERT_TRUE(append(record, 0, "abc").has_value());
    fs::remove(data_path(record.id));
    auto completed = completed_upload(store, record.id);
    ASSERT_TRUE(completed.has_value());
    EXPECT_FALSE(completed->has_value());
}

TEST_F(UploadsTest, TerminationRemovesBothFilesAndReportsTheReservation) {
    const UploadRecord reserved = create(10, "ana", UploadReservation{"r9", 100});
    // The reservation id is handed back so that the caller can release it; an upload created
    // without one gives nullopt, as below.
    EXPECT_EQ(terminate_upload(store, reserved.id, "ana", false).value(), "r9");
    EXPECT_FALSE(fs::exists(data_path(reserved.id)));
    EXPECT_FALSE(load_upload(store, reserved.id)->has_value());

    const UploadRecord plain = create(10, "ana");
    // With the data file already gone, termination must still succeed and remove the record, so
    // that one cut short can be repeated.
    fs::remove(data_path(plain.id));
    EXPECT_EQ(terminate_upload(store, plain.id, "bob", true).value(), std::nullopt);
    EXPECT_FALSE(load_upload(store, plain.id)->has_value());
}

// Each case sits on or beside the cutoff, now - age, which is itself old enough to be removed.
// Uploads are timed by updated_at in their record, files without a record by their modification
// time.
TEST_F(UploadsTest, TheSweepRemovesAbandonedUploadsAndOldOrphans) {
    const std::int64_t now = 1'700'000'000'000;
    const std::int64_t age = kStaleUploadAgeMillis;
    // Rewrites the record and the data file behind the store's back. The offset in the record
    // stays as created, so the bytes freed below can match only if they are taken from the size of
    // the file.
    auto with_write_time = [&](UploadRecord record, std::int64_t updated_at, bool complete,
                               std::uint64_t bytes) {
        record.updated_at = updated_at;
        record.complete = complete;
        write_file_of_size(data_path(record.id), bytes);
        EXPECT_TRUE(write_atomically(real_file_system(),
                                     store.records_directory() / (record.id + ".json"),
                                     json::record_text(record)));
        return record;
    };
    const UploadRecord stale =
        with_write_time(create(100, "ana", UploadReservation{"r1", 1000}), now - age - 1, false, 7);
    const UploadRecord at_cutoff = with_write_time(create(100), now - age, false, 5);
    const UploadRecord fresh = with_write_time(create(100), now - age + 1, false, 3);
    // A write time of 0 is older than any cutoff, yet this upload must stay: a complete one that
    // has its data file does not expire.
    const UploadRecord done = with_write_time(create(4), 0, true, 4);
    // Complete, but its data file is gone: what a removal cut short between its steps leaves.
    const UploadRecord broken = with_write_time(create(4), now - age, true, 4);
    const UploadRecord young_broken = with_write_time(create(4), now - age + 1, true, 4);
    for (const UploadRecord& record : {broken, young_broken}) fs::remove(data_path(record.id));
    const fs::path old_orphan = store.files_directory() / "orphan.data";
    write_file_of_size(old_orphan, 11);
    set_modification_time(old_orphan, now - age);
    const fs::path new_orphan = store.files_directory() / "young.data";
    write_file_of_size(new_orphan, 13);
    set_modification_time(new_orphan, now - age + 1000);
    // Temporaries of received files left behind by a process that ended mid-receive.
    const fs::path old_temporary =
        store.files_directory() / ".0f8fad5b-d9cb-469f-a165-70867728950e.move.tmp";
    write_file_of_size(old_temporary, 17);
    set_modification_time(old_temporary, now - age);
    const fs::path young_temporary =
        store.files_directory() / ".7c9e6679-7425-40de-944b-e07fc1f90ae7.move.tmp";
    write_file_of_size(young_temporary, 19);
    set_modification_time(young_temporary, now - age + 1000);

    ManualClock clock(now);
    store.clock = &clock;
    auto report = sweep_stale_uploads(testing::direct_lock(store), age);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // Stale, at_cutoff and broken. Broken frees no bytes, as its file was gone already; orphan and
    // temporary add 11 and 17 to the freed bytes but are not counted as uploads.
    EXPECT_EQ(report->removed_uploads, 3u);
    EXPECT_EQ(report->freed_bytes, 7u + 5 + 11 + 17);
    EXPECT_EQ(report->released_reservation_ids, std::vector<std::string>{"r1"});
    for (const UploadRecord& gone : {stale, at_cutoff, broken}) {
        EXPECT_FALSE(fs::exists(data_path(gone.id)));
        EXPECT_FALSE(load_upload(store, gone.id)->has_value());
    }
    // Complete without data but one millisecond too young, so it is left for a later sweep.
    EXPECT_TRUE(load_upload(store, young_broken.id)->has_value());
    for (const UploadRecord& kept : {fresh, done}) {
        EXPECT_TRUE(fs::exists(data_path(kept.id)));
        EXPECT_TRUE(load_upload(store, kept.id)->has_value());
    }
    EXPECT_FALSE(fs::exists(old_orphan));
    EXPECT_TRUE(fs::exists(new_orphan));
    EXPECT_FALSE(fs::exists(old_temporary));
    EXPECT_TRUE(fs::exists(young_temporary));
}

// With the clock at -5 and the greatest age, the cutoff would be -2^63 - 4, just below what 64
// bits hold. Wrapped round, it would land in the far future and make the fresh upload look
// abandoned.
TEST_F(UploadsTest, TheSweepCutoffNeverOverflows) {
    const UploadRecord record = create(10);
    ManualClock clock(-5);
    store.clock = &clock;
    auto report =
        sweep_stale_uploads(testing::direct_lock(store), std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->removed_uploads, 0u);
    EXPECT_TRUE(load_upload(store, record.id)->has_value());

    // A records directory that cannot be listed must stop the sweep. Taken for an empty one, it
    // would make each data file look like an orphan.
    fs::remove_all(store.records_directory());
    EXPECT_EQ(sweep_stale_uploads(testing::direct_lock(store), 1).error().kind(),
              StorageErrorKind::Io);
}

// Two writers racing on one upload: each chunk is taken whole, or in part when the other writer
// stopped it, or refused with the offset the record holds; the record always agrees with the data
// file.
TEST_F(UploadsTest, ConcurrentAppendersNeverLeaveFileAndRecordDisagreeing) {
    constexpr std::uint64_t kLength = 96 * 1024;
    constexpr std::uint64_t kChunk = 1024;
    const UploadRecord record = create(kLength);
    // Counted across both threads and checked after they are joined, so no expectation runs inside
    // the loop.
    std::atomic<int> unexpected_failures = 0;
    auto writer = [&](std::string caller) {
        for (int attempt = 0; attempt < 2000; ++attempt) {
            auto current = load_upload(store, record.id);
            if (!current || !*current) {
                ++unexpected_failures;
                return;
            }
            if ((*current)->complete) return;
            const std::uint64_t offset = (*current)->offset;
            // An interrupted append can leave the offset off the 1024 grid, so the last chunk may
            // be shorter; the minimum keeps it within the declared length.
            const std::uint64_t size = std::min(kChunk, kLength - offset);
            // The bytes depend on the position alone, not on the writer, so the finished file can
            // be compared whatever way the two shared the work.
            ScriptedSource source(pattern(offset, size), 300);
            auto appended = append_upload_chunk(testing::direct_lock(store), writers, record.id,
                                                offset, size, source, {}, caller, true);
            if (appended) {
                const std::uint64_t reached = appended->record.offset;
                // No append may reach past its own chunk, and one that was not interrupted must
                // end exactly at its end: from 2048 with 1024 bytes, at 3072. An interrupted one
                // may stop earlier. Losing the race shows as an offset mismatch, which is expected
                // and simply leads to another attempt.
                if (reached > offset + size || (!appended->interrupted && reached != offset + size))
                    ++unexpected_failures;
            } else if (appended.error().kind() != StorageErrorKind::OffsetMismatch) {
                ++unexpected_failures;
            }
        }
    };
    std::thread first(writer, "ana");
    std::thread second(writer, "bob");
    first.join();
    second.join();

    EXPECT_EQ(unexpected_failures.load(), 0);
    const UploadRecord final_record = stored(record.id);
    // Also catches writers that used up their 2000 attempts without finishing the 96 chunks.
    EXPECT_TRUE(final_record.complete);
    EXPECT_EQ(final_record.offset, kLength);
    EXPECT_EQ(read_file(data_path(record.id)), pattern(0, kLength));
}

// A clearing between a creation's write of its record and the lock sets the records folder aside
// with the record's temporary in it: the upload is created all the same, in the folders now in
// place.
TEST_F(UploadsTest, ACreationOutlivesAClearingThatTakesItsStagedRecord) {
    testing::FaultyFileSystem disk;
    store.file_system = &disk;
    bool cleared = false;
    disk.before_each(testing::FileCall::Sync, [&] {
        // The flag is set before the clearing starts, so a flush made by the clearing itself comes
        // back here and returns at once instead of clearing again.
        if (std::exchange(cleared, true)) return;
        ASSERT_TRUE(testing::clear(store).has_value());
    });
    const UploadRecord created = create(7);
    // Without this the test could pass with no flush, and so no clearing, having taken place.
    ASSERT_TRUE(cleared);
    EXPECT_EQ(stored(created.id), created);
    EXPECT_TRUE(fs::exists(data_path(created.id)));
    for (const auto& entry : fs::directory_iterator(store.records_directory()))
        EXPECT_EQ(entry.path().filename(), created.id + ".json");
}

// A flush can wait on the disk's journal for far longer than a request should wait for the node
// state lock: every flush a creation and an append make, of the data and of the record, is made
// without it.
TEST(UploadFlushes, NoneIsMadeUnderTheNodeStateLock) {
    using namespace std::chrono_literals;
    testing::TemporaryDirectory directory;
    auto opened = open_stores(directory.path() / "data", {1'000'000, 1'000'000});
    ASSERT_TRUE(opened.has_value());
    testing::FaultyFileSystem disk;
    // Set before the stores move into the guard, since from then on they are reached through the
    // lock.
    opened->public_store.file_system = &disk;
    Guarded<PayloadStores> state(std::move(*opened));
    const StoreLock lock = guarded_store_lock(state, Area::Public);

    // Each flush asks another thread to take the lock; a flush made under it would keep that
    // thread waiting until the flush's caller lets go, so it is given ten seconds.
    std::vector<std::future<Result<void>>> others;
    int flushes = 0;
    int under_the_lock = 0;
    disk.before_each(testing::FileCall::Sync, [&] {
        ++flushes;
        // The future is stored rather than dropped: the destructor of one made by std::async waits
        // for its task, which would hang here if the lock were held. The async policy is named
        // because a deferred task would never report ready. On leaving the test the futures go
        // before the guarded state, so no task outlives it.
        others.push_back(std::async(std::launch::async, [&] {
            return state.write([](PayloadStores&) {});
        }));
        if (others.back().wait_for(10s) != std::future_status::ready) ++under_the_lock;
    });

    auto created = create_upload(lock, 4, "", "ana", std::nullopt);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    ScriptedSource body("abcd");
    UploadWriters writers;
    auto appended =
        append_upload_chunk(lock, writers, created->id, 0, 4, body, {}, "ana", false);
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
    EXPECT_TRUE(appended->record.complete);

    // The creation's record and its folder; the append's data, record and folder.
    EXPECT_EQ(flushes, 5);
    // Meaningful only together with the count above, which proves that the hook saw the flushes at
    // all.
    EXPECT_EQ(under_the_lock, 0);
}

}  // namespace
}  // namespace vesk
