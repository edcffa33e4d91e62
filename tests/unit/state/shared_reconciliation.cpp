/*
 * Checks that ids recorded through one shared object land in the list asked for, survive two
 * threads recording and saving at once, and reach the disk. Ids go in through record and come back
 * through snapshot, or through save followed by load_reconciliation. The concurrent test compares
 * both routes, which is meaningful only after its threads are joined.
 */
#include "state/shared_reconciliation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/fake_machine.hpp"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

TEST(SharedReconciliation, RecordsIntoTheNamedListByTheAddRule) {
    Reconciliation initial;
    initial.deleted_public_post_ids = {"p1"};
    SharedReconciliation shared(initial);
    EXPECT_TRUE(shared.record(ReconciliationList::CompletedEraseJobs, "job"));
    EXPECT_TRUE(shared.record(ReconciliationList::DeletedEnvelopes, "msg"));
    // The initial state already lists p1, so this add returns false and the snapshot below still
    // shows the id once.
    EXPECT_FALSE(shared.record(ReconciliationList::DeletedPublicPosts, "p1"));
    EXPECT_TRUE(shared.record(ReconciliationList::ReleasedPublicReservations, "res"));

    const Reconciliation now = shared.snapshot();
    EXPECT_THAT(now.completed_erase_job_ids, ElementsAre("job"));
    EXPECT_THAT(now.deleted_envelope_ids, ElementsAre("msg"));
    EXPECT_THAT(now.deleted_public_post_ids, ElementsAre("p1"));
    EXPECT_THAT(now.released_public_reservation_ids, ElementsAre("res"));
}

// The heartbeat and cleanup threads record and save concurrently; whichever saves last must
// still carry the other's ids.
TEST(SharedReconciliation, ConcurrentRecordsAndSavesLoseNothing) {
    TempDir data;
    SharedReconciliation shared;
    const auto worker = [&](ReconciliationList list, const char* prefix) {
        for (int i = 0; i < 40; ++i) {
            shared.record(list, std::string(prefix) + "-" + std::to_string(i));
            // A failed ASSERT returns from this lambda alone: that worker stops, while the other
            // thread carries on to its join.
            ASSERT_TRUE(shared.save(data.path()));
        }
    };
    std::thread heartbeat(worker, ReconciliationList::DeletedEnvelopes, "msg");
    std::thread cleanup(worker, ReconciliationList::ReleasedPublicReservations, "res");
    heartbeat.join();
    cleanup.join();

    const Reconciliation saved = load_reconciliation(data.path());
    EXPECT_EQ(saved, shared.snapshot());
    EXPECT_EQ(saved.deleted_envelope_ids.size(), 40u);
    EXPECT_EQ(saved.released_public_reservation_ids.size(), 40u);
    // One thread alone fills this list, in order of i, so msg-0 stays in front however the two
    // threads interleave.
    EXPECT_EQ(saved.deleted_envelope_ids.front(), "msg-0");
    EXPECT_THAT(saved.completed_erase_job_ids, IsEmpty());
}

TEST(SharedReconciliation, SaveReportsAFailure) {
    TempDir root;
    SharedReconciliation shared;
    // Nothing creates this directory, so save has nowhere to write and must return false.
    EXPECT_FALSE(shared.save(root.path() / "missing"));
}

}  // namespace
}  // namespace vesk
