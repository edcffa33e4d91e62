/*
 * Runs each short step of a longer operation on the area's store and keeps a poisoned lock apart
 * from an ordinary storage error. A caller looks at `poisoned()` before the operation's own
 * result.
 */
#include "server/handlers/step_lock.hpp"

namespace vesk {

StoreLock StepLock::lock() {
    // Both functions capture `this`, so the StepLock must outlive the StoreLock it hands out.
    return {[this](const StoreStep& step) { return run(step, false); },
            [this](const StoreStep& step) { return run(step, true); }};
}

StorageStatus StepLock::run(const StoreStep& step, bool exclusive) {
    auto ran = exclusive ? write_store(context_, area_, step) : read_store(context_, area_, step);
    if (ran) return {};
    if (const StorageError* error = ran.error().storage_error()) return storage_failure(*error);
    // The operation sees a plain io error and can stop on it, while the real cause stays here for
    // the handler.
    poisoned_ = ran.error();
    return storage_failure(StorageError::io(ran.error().message()));
}

}  // namespace vesk
