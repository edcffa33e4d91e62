#pragma once

// The periodic removal of uploads that were started and then abandoned.

#include <cstdint>
#include <memory>

#include "platform/named_thread.hpp"
#include "platform/result.hpp"
#include "state/shared_reconciliation.hpp"
#include "storage/store_lock.hpp"

namespace vesk {

struct NodeState;

struct CleanupSummary {
    std::uint64_t removed_uploads = 0;
    std::uint64_t freed_bytes = 0;
};

// Sweeps stale uploads from the private store and then the public one (a store whose sweep fails
// is skipped) and records the reservation ids the sweeps released, private store first. Each
// store is read without the node state lock and changed under it in short batches.
CleanupSummary sweep_stores(const StoreLocks& locks, SharedReconciliation& reconciliation);

// Starts "ostrel-vesk-cleanup": one sweep every cleanup period, the first one period after the
// start, each followed by a save of the reconciliation record. It sleeps on the node's stop
// signal, so the node can stop it at any time and then join it.
Result<NamedThread> start_cleanup_thread(std::shared_ptr<NodeState> state);

}  // namespace vesk
