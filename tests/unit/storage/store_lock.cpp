/*
 * Runs `change_in_batches` over a store lock built from a `Guarded<PayloadStores>` and an area,
 * and records what the step callback is handed. The status the callback returns decides whether
 * the run goes on. Two tests also call `write` on the guarded stores directly, once from a second
 * thread to compete for the lock and once to poison it. Every test makes its own guard, so a
 * poisoned one does not reach the others.
 */
#include "storage/store_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "support/storage_fixture.hpp"

namespace vesk {
namespace {

class StoreLockTest : public testing::StoresTest<> {
  protected:
    Guarded<PayloadStores> guarded() { return Guarded<PayloadStores>(stores); }
};

TEST_F(StoreLockTest, EveryPositionIsChangedOnceInOrderOnTheStoreOfItsArea) {
    Guarded<PayloadStores> node_state = guarded();
    std::vector<std::size_t> seen;
    auto ran = change_in_batches(guarded_store_lock(node_state, Area::Public), 1000,
                                 [&](const PayloadStore& store, std::size_t position) {
                                     EXPECT_EQ(store.root, stores.public_store.root);
                                     seen.push_back(position);
                                     return StorageStatus{};
                                 });
    ASSERT_TRUE(ran.has_value());
    ASSERT_EQ(seen.size(), 1000u);
    // With the size fixed at 1000, equal index and value rule out a skipped, repeated or reordered
    // position.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(StoreLockTest, TheFirstFailureEndsTheRun) {
    Guarded<PayloadStores> node_state = guarded();
    std::size_t steps = 0;
    auto ran = change_in_batches(guarded_store_lock(node_state, Area::Private), 1000,
                                 [&](const PayloadStore&, std::size_t position) -> StorageStatus {
                                     ++steps;
                                     if (position == 600)
                                         return storage_failure(StorageError::io("broken"));
                                     return {};
                                 });
    EXPECT_EQ(ran.error(), StorageError::io("broken"));
    // Positions start at 0, so a failure at 600 means 601 calls and none after it.
    EXPECT_EQ(steps, 601u);
}

// A change that asks for the lock while a long run holds it gets it before the run ends.
TEST_F(StoreLockTest, AWriterWaitingDuringABatchGoesBeforeTheNextOne) {
    Guarded<PayloadStores> node_state = guarded();
    constexpr std::size_t kPositions = 1'000'000;
    std::atomic<std::size_t> position_now{0};
    std::optional<std::size_t> let_in_at;
    std::thread writer;
    auto ran = change_in_batches(guarded_store_lock(node_state, Area::Private), kPositions,
                                 [&](const PayloadStore&, std::size_t position) {
                                     position_now = position;
                                     // Started from inside the first step, while the run holds the
                                     // lock, and just once: assigning over a joinable thread would
                                     // end the process.
                                     if (position == 0)
                                         writer = std::thread([&] {
                                             (void)node_state.write([&](PayloadStores&) {
                                                 let_in_at = position_now.load();
                                             });
                                         });
                                     return StorageStatus{};
                                 });
    // Joining first lets `let_in_at`, which is not atomic, be read below without a race.
    writer.join();
    ASSERT_TRUE(ran.has_value());
    ASSERT_TRUE(let_in_at.has_value());
    // A writer let in only after the run would read 999,999, the last position stored, and fail
    // here.
    EXPECT_LT(*let_in_at, kPositions - 1);
}

TEST_F(StoreLockTest, APoisonedLockFailsEveryStepWithItsMessage) {
    Guarded<PayloadStores> node_state = guarded();
    // The exception poisons the lock on its way out of `write` and still reaches the caller.
    EXPECT_THROW((void)node_state.write([](PayloadStores&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    const StoreLock lock = guarded_store_lock(node_state, Area::Private);
    EXPECT_EQ(current_store(lock).error(), StorageError::io(kPoisonedLockMessage));
    EXPECT_EQ(
        change_in_batches(lock, 1, [](const PayloadStore&, std::size_t) { return StorageStatus{}; })
            .error(),
        StorageError::io(kPoisonedLockMessage));
}

}  // namespace
}  // namespace vesk
