#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/result.hpp"
#include "state/reconciliation.hpp"

namespace vesk {

enum class ReconciliationList {
    CompletedEraseJobs,
    DeletedEnvelopes,
    DeletedPublicPosts,
    ReleasedPublicReservations,
};

// The one reconciliation record of a running node, shared by the heartbeat thread (job results)
// and the cleanup thread (released reservations). Because both record into and save this same
// copy under one lock, a save by either thread carries the other's ids too, and two saves never
// write the temporary file at the same time.
//
// The lock is a leaf: nothing else is locked while it is held, so callers may use this object
// while holding the configuration or node state lock.
class SharedReconciliation {
  public:
    explicit SharedReconciliation(Reconciliation initial = {});

    SharedReconciliation(const SharedReconciliation&) = delete;
    SharedReconciliation& operator=(const SharedReconciliation&) = delete;

    // The add rule of `record_id` on one list; tells whether the id was appended.
    bool record(ReconciliationList list, std::string_view id);

    // A copy of the four lists, for a heartbeat report.
    Reconciliation snapshot() const;

    // Writes the current lists to `data_dir`.
    Status save(const std::filesystem::path& data_dir) const;

  private:
    mutable std::mutex mutex_;
    Reconciliation record_;
};

}  // namespace vesk
