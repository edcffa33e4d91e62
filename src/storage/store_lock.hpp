#pragma once

// How an operation that runs for long reaches the node state lock: it reads what it needs without
// the lock and takes it only for short steps, so that uploads and downloads are let in between.
// Each step checks again under the lock what was read without it.

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/guarded.hpp"
#include "storage/area.hpp"
#include "storage/payload_store.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

// One step, run on one store.
using StoreStep = std::function<StorageStatus(const PayloadStore&)>;

// `look` runs a step in read mode, `change` in write mode. A lock that cannot be taken is the
// step's failure. As the node state lock does, a look waits behind every change already waiting.
struct StoreLock {
    std::function<StorageStatus(const StoreStep&)> look;
    std::function<StorageStatus(const StoreStep&)> change;
};

// The locks of both stores, for a job that changes both.
struct StoreLocks {
    StoreLock private_store;
    StoreLock public_store;
};

// The lock of the store of `area` in `stores`; a poisoned lock fails every step with `Io`.
StoreLock guarded_store_lock(Guarded<PayloadStores>& stores, Area area);
StoreLocks guarded_store_locks(Guarded<PayloadStores>& stores);

// A copy of the store as it is now, taken in read mode, through which files are read without the
// lock.
StorageResult<PayloadStore> current_store(const StoreLock& lock);

// Runs `step` for the positions 0 to `count` - 1 in order, in write mode, as many in one hold of
// the lock as fit in a few milliseconds. The first failure ends the run.
StorageStatus change_in_batches(
    const StoreLock& lock, std::size_t count,
    const std::function<StorageStatus(const PayloadStore&, std::size_t position)>& step);

// The same over `items`.
template <class Item, class Step>
StorageStatus change_each(const StoreLock& lock, const std::vector<Item>& items, Step&& step) {
    return change_in_batches(lock, items.size(),
                             [&](const PayloadStore& store, std::size_t position) {
                                 return step(store, items[position]);
                             });
}

}  // namespace vesk
