/*
 * Checks that a sweep over the private and public stores removes half-written uploads more than a
 * day old and leaves younger ones alone. Both stores take the time from one manual clock, so a
 * test makes its uploads, moves the clock and sweeps without waiting. The outcome is read in two
 * places: the counts in the returned summary, and the released reservation ids in the shared
 * reconciliation record.
 */
#include "heartbeat/cleanup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "storage/uploads.hpp"
#include "support/completed_uploads.hpp"
#include "support/manual_clock.hpp"
#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ManualClock;

class CleanupTest : public testing::StoresTest<> {
  protected:
    void SetUp() override {
        StoresTest::SetUp();
        stores.private_store.clock = &clock;
        stores.public_store.clock = &clock;
    }

    // Leaves the upload unfinished. The half is rounded down: 4 of 8 bytes are written, but 3 of
    // 7.
    std::string reserved_upload(const PayloadStore& store, std::uint64_t length,
                                const std::string& reservation) {
        auto created = create_upload(testing::direct_lock(store), length, "", "ana", UploadReservation{reservation, 100});
        EXPECT_TRUE(created.has_value());
        // Half written, so that the sweep frees real bytes.
        testing::StringSource half(std::string(length / 2, 'h'));
        UploadWriters writers;
        auto appended = append_upload_chunk(testing::direct_lock(store), writers, created->id, 0,
                                            length / 2, half, {}, "ana", false);
        EXPECT_TRUE(appended.has_value());
        return created->id;
    }

    // The extra millisecond puts earlier uploads beyond the day, not right on it.
    void a_day_passes() { clock.advance(std::chrono::hours(24) + std::chrono::milliseconds(1)); }

    ManualClock clock;
    SharedReconciliation reconciliation;
};

TEST_F(CleanupTest, SweepsBothStoresAndRecordsReleasedReservationsPrivateFirst) {
    reserved_upload(stores.public_store, 8, "public-res");
    reserved_upload(stores.private_store, 6, "private-res");
    a_day_passes();
    const std::string fresh = reserved_upload(stores.private_store, 3, "fresh-res");

    const CleanupSummary summary = sweep_stores(testing::direct_locks(stores), reconciliation);

    EXPECT_EQ(summary.removed_uploads, 2u);
    // Bytes written count, not lengths declared: 4 of 8 in the public store and 3 of 6 in the
    // private one.
    EXPECT_EQ(summary.freed_bytes, 7u);
    // The public upload was made first, so this order comes from the sweep and not from the order
    // of creation.
    EXPECT_THAT(reconciliation.snapshot().released_public_reservation_ids,
                ElementsAre("private-res", "public-res"));
    EXPECT_TRUE(load_upload(stores.private_store, fresh).value().has_value());
}

TEST_F(CleanupTest, UploadsYoungerThanADayStay) {
    reserved_upload(stores.public_store, 7, "public-res");
    clock.advance(std::chrono::hours(24) - std::chrono::milliseconds(1));
    const CleanupSummary summary = sweep_stores(testing::direct_locks(stores), reconciliation);
    EXPECT_EQ(summary.removed_uploads, 0u);
    EXPECT_THAT(reconciliation.snapshot().released_public_reservation_ids, IsEmpty());
}

TEST_F(CleanupTest, AStoreThatCannotBeSweptIsSkippedAndTheOtherStillCounts) {
    reserved_upload(stores.public_store, 7, "public-res");
    const fs::path records = stores.private_store.records_directory();
    fs::remove_all(records);
    // With a plain file at this path the records cannot be listed, so the sweep of this store
    // fails.
    testing::write_file(records, "not a directory");
    a_day_passes();

    const CleanupSummary summary = sweep_stores(testing::direct_locks(stores), reconciliation);

    EXPECT_EQ(summary.removed_uploads, 1u);
    EXPECT_THAT(reconciliation.snapshot().released_public_reservation_ids,
                ElementsAre("public-res"));
}

}  // namespace
}  // namespace vesk
