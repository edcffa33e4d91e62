#include "heartbeat/cleanup.hpp"

#include <exception>
#include <string>
#include <vector>

#include "platform/allocator.hpp"
#include "platform/log.hpp"
#include "platform/numbers.hpp"
#include "state/node_state.hpp"
#include "storage/payload_store.hpp"
#include "storage/uploads.hpp"

namespace vesk {

namespace {

constexpr std::string_view kThreadName = "ostrel-vesk-cleanup";
// The thread only walks directories; a small stack is plenty.
constexpr std::size_t kStackSize = 1024 * 1024;

void run_sweep(NodeState& state) {
    auto snapshot = state.config.snapshot();
    if (!snapshot) return;
    // A poisoned lock skips the sweep.
    if (!state.stores.poisoned()) {
        const CleanupSummary summary =
            sweep_stores(guarded_store_locks(state.stores), state.reconciliation);
        if (summary.removed_uploads > 0)
            log::success("Cleanup removed " + std::to_string(summary.removed_uploads) +
                         " stale upload(s) (" + std::to_string(summary.freed_bytes) + " bytes).");
    }
    // Saved even after a skipped or empty sweep; a failed save is repeated by the next one.
    (void)state.reconciliation.save(snapshot->data_dir);
}

// The stores as they are now; their kept figures and posts are shared, not copied.
std::vector<PayloadStore> current_stores(NodeState& state) {
    auto stores = state.stores.snapshot();
    if (!stores) return {};
    return {stores->private_store, stores->public_store};
}

void run_cleanup(NodeState& state) {
    // Read once at the start, in the background, so that the first requests find it ready.
    for (const PayloadStore& store : current_stores(state)) prepare_store(store);
    // The read leaves behind what it passed through (file contents, names, tables outgrown);
    // nothing else is about to reuse that much.
    release_free_memory();
    while (!state.stop.wait_for(state.settings.cleanup_period)) {
        if (state.config.poisoned()) return;
        run_sweep(state);
        for (const PayloadStore& store : current_stores(state)) save_store_caches(store);
    }
}

}  // namespace

CleanupSummary sweep_stores(const StoreLocks& locks, SharedReconciliation& reconciliation) {
    CleanupSummary summary;
    for (const StoreLock* lock : {&locks.private_store, &locks.public_store}) {
        auto swept = sweep_stale_uploads(*lock, kStaleUploadAgeMillis);
        if (!swept) continue;
        summary.removed_uploads = saturating_add(summary.removed_uploads, swept->removed_uploads);
        summary.freed_bytes = saturating_add(summary.freed_bytes, swept->freed_bytes);
        for (const std::string& id : swept->released_reservation_ids)
            reconciliation.record(ReconciliationList::ReleasedPublicReservations, id);
    }
    return summary;
}

Result<NamedThread> start_cleanup_thread(std::shared_ptr<NodeState> state) {
    auto thread = NamedThread::start(kThreadName, kStackSize, [state = std::move(state)] {
        // Nothing may leave a thread's top; an unexpected failure ends the sweeps, not the node.
        try {
            run_cleanup(*state);
        } catch (const std::exception& error) {
            log::warning(std::string("Upload cleanup stopped: ") + error.what());
        } catch (...) {
            log::warning("Upload cleanup stopped.");
        }
    });
    if (!thread) return fail("cleanup thread could not start");
    return thread;
}

}  // namespace vesk
