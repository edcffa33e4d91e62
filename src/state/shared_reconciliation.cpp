/*
 * Guards one in-memory record with a mutex: ids are appended, copied out and written to disk only
 * under that lock. `record` changes memory alone, so an id reaches the file only with a later
 * `save`, which writes whatever has been recorded by then.
 */
#include "state/shared_reconciliation.hpp"

#include <utility>

namespace vesk {

namespace {

std::vector<std::string>& list_of(Reconciliation& record, ReconciliationList list) {
    switch (list) {
        case ReconciliationList::CompletedEraseJobs:
            return record.completed_erase_job_ids;
        case ReconciliationList::DeletedEnvelopes:
            return record.deleted_envelope_ids;
        case ReconciliationList::DeletedPublicPosts:
            return record.deleted_public_post_ids;
        case ReconciliationList::ReleasedPublicReservations:
            return record.released_public_reservation_ids;
    }
    // Reaching this point is undefined behaviour, so a new enumerator needs its own case above.
    std::unreachable();
}

}  // namespace

SharedReconciliation::SharedReconciliation(Reconciliation initial) : record_(std::move(initial)) {}

bool SharedReconciliation::record(ReconciliationList list, std::string_view id) {
    const std::lock_guard lock(mutex_);
    return record_id(list_of(record_, list), id);
}

Reconciliation SharedReconciliation::snapshot() const {
    const std::lock_guard lock(mutex_);
    return record_;
}

Status SharedReconciliation::save(const std::filesystem::path& data_dir) const {
    // Held through the file write, so `record` and `snapshot` wait for the disk meanwhile.
    const std::lock_guard lock(mutex_);
    return save_reconciliation(record_, data_dir);
}

}  // namespace vesk
