#include "storage/store_lock.hpp"

#include <chrono>

namespace vesk {

namespace {

// Long enough that taking the lock costs little beside the work done under it, short enough that
// a request arriving meanwhile hardly notices the wait.
constexpr std::chrono::milliseconds kBatchTime{5};
constexpr std::size_t kBatchSteps = 256;

// A poisoned lock is the step's failure, with the lock's message.
StorageStatus unless_poisoned(Result<StorageStatus> ran) {
    if (!ran) return storage_failure(StorageError::io(ran.error()));
    return *ran;
}

}  // namespace

StoreLock guarded_store_lock(Guarded<PayloadStores>& stores, Area area) {
    return {[&stores, area](const StoreStep& step) {
                return unless_poisoned(stores.read(
                    [&](const PayloadStores& both) { return step(store_of(both, area)); }));
            },
            [&stores, area](const StoreStep& step) {
                return unless_poisoned(stores.write(
                    [&](const PayloadStores& both) { return step(store_of(both, area)); }));
            }};
}

StoreLocks guarded_store_locks(Guarded<PayloadStores>& stores) {
    return {guarded_store_lock(stores, Area::Private), guarded_store_lock(stores, Area::Public)};
}

StorageResult<PayloadStore> current_store(const StoreLock& lock) {
    PayloadStore copy;
    auto looked = lock.look([&](const PayloadStore& store) -> StorageStatus {
        copy = store;
        return {};
    });
    if (!looked) return storage_failure(looked.error());
    return copy;
}

StorageStatus change_in_batches(
    const StoreLock& lock, std::size_t count,
    const std::function<StorageStatus(const PayloadStore&, std::size_t position)>& step) {
    std::size_t position = 0;
    while (position < count) {
        auto batch = lock.change([&](const PayloadStore& store) -> StorageStatus {
            const auto started = store.clock->monotonic();
            for (std::size_t steps = 0; position < count && steps < kBatchSteps; ++steps) {
                if (auto done = step(store, position); !done) return done;
                ++position;
                if (store.clock->monotonic() - started >= kBatchTime) break;
            }
            return {};
        });
        if (!batch) return batch;
        // A writer that queued during the batch may not get the lock when it is let go, since
        // this thread asks for it again at once; a reader waits behind queued writers, so a look
        // returns only once they all had their turn.
        auto store = current_store(lock);
        if (!store) return storage_failure(store.error());
        // The batch's changes are taken into the store's figures here, without the lock: left to
        // the next writer, a large removal would make it take in thousands of changes, or list
        // the whole store again once they overflowed the queue of notifications.
        prepare_store_figures(*store);
    }
    return {};
}

}  // namespace vesk
